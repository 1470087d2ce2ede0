#pragma once

// The HTTP side of the local console: a handler over Console and a request log.

#include <functional>
#include <memory>
#include <string_view>

#include "devstack/console/console.h"
#include "http/server.h"

namespace ph::devstack {

// 1 MiB: the largest request body the console reads (records and reports are small).
inline constexpr size_t kMaxRequestBodyBytes = 1 << 20;

// Answers every request from `console`: a configured fault first (after its delay), otherwise
// the console's answer; download files are streamed.
http::Handler ConsoleHandler(std::shared_ptr<Console> console);

// Hands `sink` one line per request: "METHOD PATH STATUS" (never the query or a header).
http::Middleware RequestLog(std::function<void(std::string_view)> sink);

}  // namespace ph::devstack
