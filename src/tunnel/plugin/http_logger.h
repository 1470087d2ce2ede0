#pragma once

#include <string>
#include <string_view>

#include "log/log.h"

namespace ph::plugin {

// Error-log writer for the process's HTTP servers: each message becomes one line
// "[HANDLER:<prefix>] <text>", at debug level when it is a failed TLS handshake of an outside
// client (noise on a public port), else at info level.
class HTTPLogger {
 public:
  HTTPLogger(std::string prefix, log::Logger logger)
      : prefix_(std::move(prefix)), logger_(std::move(logger)) {}

  void Write(std::string_view message) const;
  // The line and level Write would log (pure; for tests).
  static std::pair<log::Level, std::string> Format(std::string_view prefix,
                                                   std::string_view message);

 private:
  std::string prefix_;
  log::Logger logger_;
};

}  // namespace ph::plugin
