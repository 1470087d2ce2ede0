#pragma once

// `porthop bind`: the client side of a published TCP service. Listens on a local port and carries
// every connection made to it over a WebSocket to the service's public URL.

#include "bridge/ws2tcp.h"

namespace ph::cli {

// The `bind` handler for the URL and flags in `options`; runs until accepting fails or the process
// is stopped. Returns the exit status: 1 after "error: %s" (not a URL) or "error on starting local
// tcp-websocket bridge server, error:%s" on standard error.
int RunBind(bridge::Ws2TcpOptions options);

}  // namespace ph::cli
