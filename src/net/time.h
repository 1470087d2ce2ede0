#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph {

// A wall-clock instant with nanosecond precision and a year range wide enough for the zero time
// (0001-01-01T00:00:00Z), which stands for "not set" in every record.
class Time {
 public:
  Time() = default;  // the zero time
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  std::chrono::system_clock::time_point ToSystem() const;

  bool After(const Time& o) const { return *this > o; }
  auto operator<=>(const Time&) const = default;

  // RFC 3339 text in UTC with the fraction trimmed ("2026-01-02T03:04:05.5Z").
  std::string ToRFC3339() const;
  // Accepts RFC 3339 with optional fraction and "Z" or a numeric offset.
  static Result<Time> ParseRFC3339(std::string_view text);
  // RFC 1123 form in the local time zone: "Mon, 02 Jan 2006 15:04:05 UTC".
  std::string ToRFC1123Local() const;

  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kZeroSeconds = -62135596800;

 private:
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
};

}  // namespace ph
