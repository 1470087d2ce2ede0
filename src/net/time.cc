/*
 * Converts a time held as Unix seconds plus nanoseconds to and from the system clock and text. The
 * nanoseconds count forward from the second, also before 1970, so negative values are rounded down
 * and not toward zero. Parsing checks the fixed-width part by position, then walks the optional
 * fraction and the zone, and yields UTC.
 */
#include "net/time.h"

#include <ctime>

#include <fmt/format.h>

namespace ph {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Takes exactly `n` digits, with no sign or space, and writes `out` only on success. The length
// check lets callers ask for positions past the end.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Stored unchecked: `nanos` must be 0 to 999999999, which the padding in ToRFC3339 relies on.
Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Division truncates toward zero: -1.5 s gives -1 and -500000000, corrected here to -2 and
  // 500000000.
  if (r < 0) {
    r += 1000000000;
    s--;
  }
  return FromUnix(s, static_cast<int32_t>(r));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_)));
}

std::string Time::ToRFC3339() const {
  int64_t day_count = seconds_ / 86400;
  int64_t rem = seconds_ % 86400;
  // Second -1 gives day 0 and remainder -1, corrected to day -1 and 86399, which prints as
  // 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    day_count--;
  }
  year_month_day ymd{sys_days{days{day_count}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (nanos_ != 0) {
    // Padding keeps the leading zeros: 5000000 becomes 005000000 and then .005.
    std::string frac = fmt::format("{:09d}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  Error bad("parsing time \"" + std::string(s) + "\": not in RFC 3339 form");
  int y, mo, d, h, mi, se;
  // The shortest form, ending in Z, has 20 characters; testing that before s[4] keeps the fixed
  // positions in bounds.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return bad;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad;
  year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // Rejects days the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return bad;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. For .5 this leaves 5 with scale 1, and eight
      // multiplications below make it 500000000.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        scale++;
      }
      pos++;
    }
    if (pos == start) return bad;
    for (; scale < 9; scale++) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  // The offset is subtracted to reach UTC: 12:00+02:00 has offset 7200 and gives 10:00Z.
  int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + se;
  return FromUnix(secs - offset, static_cast<int32_t>(nanos));
}

// The zone and the day and month names follow the process's time zone and locale; the nanoseconds
// are left out.
std::string Time::ToRFC1123Local() const {
  std::time_t t = static_cast<std::time_t>(seconds_);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace ph
