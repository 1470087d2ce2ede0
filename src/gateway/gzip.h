#pragma once

// Response compression of the gateway.

#include "http/server.h"

namespace ph::gateway {

// Responses shorter than this are sent as they are.
inline constexpr size_t kGzipMinBytes = 1400;

// Every response gets "Vary: Accept-Encoding". When the request's Accept-Encoding allows gzip,
// the body is gzip-compressed at the default level (Content-Encoding gzip, no Content-Length),
// except when the response already names an encoding, is shorter than kGzipMinBytes, has no body
// (HEAD, 1xx, 204, 304), is a byte range (206), or is an event stream (text/event-stream, whose
// events must not wait for a buffer to fill). A body of unknown length is held back until
// kGzipMinBytes have been written or it ends; each later write is compressed and flushed at once,
// so streamed bodies keep streaming.
http::Handler MiddlewareGzip(http::Handler next);

// True when an Accept-Encoding value admits gzip (named, or "*", with a q-value above 0).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace ph::gateway
