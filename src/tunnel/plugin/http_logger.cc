/*
 * Builds a log line and picks its level in Format, then passes both to the logger in Write.
 */
#include "tunnel/plugin/http_logger.h"

namespace ph::plugin {
namespace {
// Messages that only matter when debugging.
constexpr std::string_view kQuietList[] = {"http: TLS handshake error from"};
}  // namespace

std::pair<log::Level, std::string> HTTPLogger::Format(std::string_view prefix,
                                                      std::string_view message) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = message.find_first_not_of(kSpace);
  size_t e = message.find_last_not_of(kSpace);
  // A message of blanks only gives an empty text. Otherwise both ends are kept: for "  ab\n", b is
  // 2 and e is 3, so 2 characters remain.
  std::string_view text = b == std::string_view::npos ? "" : message.substr(b, e - b + 1);
  std::string line = "[HANDLER:" + std::string(prefix) + "] " + std::string(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  for (std::string_view quiet : kQuietList) {
    if (line.find(quiet) != std::string::npos) return {log::Level::kDebug, line};
  }
  return {log::Level::kInfo, line};
}

void HTTPLogger::Write(std::string_view message) const {
  auto [level, line] = Format(prefix_, message);
  // The line goes in as an argument, so braces in it are not read as format fields.
  logger_.Log(level, "{}", line);
}

}  // namespace ph::plugin
