/*
 * Converts between texts such as "1h30m" and signed 64-bit nanosecond counts. Parsing adds up an
 * unsigned magnitude one number-and-unit pair at a time and applies the sign last. Formatting
 * works from the magnitude too, but fills a fixed buffer from its end towards the front, so the
 * smallest unit is written first and w marks where the text begins. The environment reader sits on
 * the parser and turns a failure into the caller's fallback.
 */
#include "net/duration.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace ph {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

Error Invalid(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

// Leaves *out untouched on an unknown unit. Both UTF-8 spellings of the micro sign, U+00B5 and the
// Greek letter U+03BC, count as microseconds; matching is case-sensitive.
bool UnitOf(std::string_view u, uint64_t* out) {
  // clang-format off
  if (u == "ns") *out = kNanosecond;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") *out = kMicrosecond;
  else if (u == "ms") *out = kMillisecond;
  else if (u == "s") *out = kSecond;
  else if (u == "m") *out = kMinute;
  else if (u == "h") *out = kHour;
  else return false;
  // clang-format on
  return true;
}

// Writes v into the end of buf (filling backwards from *w) with `prec` fractional digits,
// dropping trailing zeros and the dot when nothing remains.
void FormatFraction(char* buf, int* w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  // *v now holds the integer part for FormatInt. With prec 9, 1500000000 skips eight zeros, writes
  // "5" and ".", and leaves 1.
  if (print) buf[--*w] = '.';
}

void FormatInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::chrono::milliseconds DurationFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  Result<Duration> parsed = ParseDuration(text);
  if (!parsed.ok() || parsed->count() < 0) return fallback;
  // Truncates towards zero: "1500us" gives 1 ms and "999us" gives 0 ms, not the fallback.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(text);
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Up to this bound whole * 10 + 9 still fits in int64. Past it the loop only skips the
      // remaining digits, as the text is rejected afterwards.
      if (whole > (std::numeric_limits<int64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    bool had_int = i > 0;
    if (overflow) return Invalid(text);
    s.remove_prefix(i);
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac <= (std::numeric_limits<int64_t>::max() - 9) / 10) {  // extra digits are dropped
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!had_int && !had_frac) return Invalid(text);
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // Reached at the end of the text ("1") or at a second dot ("1.5.2").
    if (i == 0) return Error("time: missing unit in duration \"" + std::string(text) + "\"");
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, &unit)) {
      return Error("time: unknown unit \"" + std::string(u) + "\" in duration \"" +
                   std::string(text) + "\"");
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Dividing first avoids a wrapped product: for hours the limit is 2562047, so "2562048h" fails
    // here.
    if (whole > kMax / unit) return Invalid(text);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5s" this adds 5 * (1e9 / 10) = 500000000; parts below one nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Invalid(text);
    }
    // Both terms are at most kMax, so the uint64 sum cannot wrap before the check.
    total += v;
    if (total > kMax) return Invalid(text);
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return Duration(neg ? -signed_total : signed_total);
}

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 directly would overflow; n + 1 is negated instead and the 1 added
  // back as unsigned, giving 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);

  if (u < kSecond) {
    int prec = 0;
    const char* unit;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      unit = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string_view us(unit);
    w -= static_cast<int>(us.size());
    us.copy(buf + w, us.size());
    FormatFraction(buf, &w, &u, prec);
    FormatInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    FormatFraction(buf, &w, &u, 9);
    FormatInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace ph
