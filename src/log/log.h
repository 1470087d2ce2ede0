#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ph::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

// Level from its name: "trace", "debug", "info", "error"; any other name means warn.
Level ParseLevel(std::string_view name);

struct Options {
  std::string way = "console";  // "console" or "file"
  std::string file;             // the log file when way is "file"
  Level level = Level::kWarn;
  int max_days = 3;  // daily files kept
  bool disable_color = false;
};

// Sets up the process-wide log: console (coloured unless disabled) or a daily file kept
// `max_days` days. Call once at start, before tasks log; later calls replace the sinks.
void Init(const Options& options);
void SetLevel(Level level);
bool Enabled(Level level);
// Writes one line at `level` through the process-wide log.
void Write(Level level, std::string_view line);

// A logger with prefixes, each rendered "[" + prefix + "] " before every line it writes. Copies
// are independent. Cheap to copy; safe to use from any thread.
class Logger {
 public:
  Logger() = default;

  void AppendPrefix(std::string prefix);
  void ResetPrefixes();
  // An independent copy with the same prefixes.
  Logger Spawn() const { return *this; }
  const std::string& rendered_prefix() const { return rendered_; }

  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Trace(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kTrace, f, std::forward<Args>(args)...);
  }

  // A line below the process level is dropped before it is formatted.
  template <typename... Args>
  void Log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, rendered_ + fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::vector<std::string> prefixes_;
  std::string rendered_;
};

}  // namespace ph::log
