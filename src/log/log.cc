/*
 * Keeps one process-wide spdlog logger and, apart from it, an atomic level that decides which
 * lines get written. Logger tests Enabled before formatting, then calls Write, which does no level
 * check itself. Until Init swaps in another logger under the mutex, lines go to coloured stderr.
 */
#include "log/log.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace ph::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kWarn)};
std::mutex g_mu;

std::shared_ptr<spdlog::logger>& ProcessLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>(
        "porthop", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S.%e %^[%L]%$ %v");
    // spdlog lets every level through, leaving g_level as the one filter.
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return logger;
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kOff:
      return spdlog::level::off;
  }
  return spdlog::level::warn;
}

}  // namespace

Level ParseLevel(std::string_view name) {
  if (name == "trace") return Level::kTrace;
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "error") return Level::kError;
  return Level::kWarn;
}

void Init(const Options& options) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (options.way == "console") {
    if (options.disable_color) {
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    }
  } else {
    // Rotates at midnight; a negative max_days becomes 0, which spdlog takes as no limit on kept
    // files.
    sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(
        options.file, 0, 0, false, static_cast<uint16_t>(std::max(options.max_days, 0)));
  }
  auto logger = std::make_shared<spdlog::logger>("porthop", sink);
  logger->set_pattern("%Y/%m/%d %H:%M:%S.%e %^[%L]%$ %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  {
    std::lock_guard lock(g_mu);
    ProcessLogger() = logger;
  }
  SetLevel(options.level);
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

// With the default kWarn (3), kInfo (2) is dropped and kError (4) passes.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void Write(Level level, std::string_view line) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mu);
    // Copying the pointer keeps this logger alive if Init replaces it, and lets the write run
    // outside the lock.
    logger = ProcessLogger();
  }
  // The "{}" keeps braces in the line from being read as format fields.
  logger->log(ToSpd(level), "{}", line);
}

void Logger::AppendPrefix(std::string prefix) {
  // Must come before the move below, which gives prefix away; "a" then "b" renders "[a] [b] ".
  rendered_ += "[" + prefix + "] ";
  prefixes_.push_back(std::move(prefix));
}

void Logger::ResetPrefixes() {
  prefixes_.clear();
  rendered_.clear();
}

}  // namespace ph::log
