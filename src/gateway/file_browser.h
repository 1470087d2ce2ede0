#pragma once

// The file browser: publishes one directory of this machine read-only, with directory listings,
// for endpoints whose local address has the scheme "file".

#include <cstddef>
#include <string>

#include "gateway/location.h"
#include "http/server.h"

namespace ph::gateway {

// 64 KiB: the piece a file is read and sent in; a response never holds more of a file at once.
inline constexpr size_t kFilePieceBytes = 64 * 1024;

// A static file server rooted at `directory`, for GET and HEAD (other methods: 405).
//
// The request path is used whole: percent-decoded once and looked up below the root, so with a
// prefix of /files a request for /files/a.txt reads files/a.txt inside the directory. A path with
// a ".." segment, a malformed escape (400) or an escaped NUL (400) is refused, and so is any path
// that leads out of the root's real path through a symbolic link; links that stay inside are
// followed. Only regular files and directories are served; anything else, or nothing, is 404.
//
// Files: streamed in pieces of kFilePieceBytes with Content-Length and Last-Modified, a content
// type by extension or else from their first 512 bytes, one byte range ("Range", 206 or 416,
// "If-Range") and the date conditions ("If-Modified-Since" 304, "If-Unmodified-Since" 412).
// Directories: their "index.html" when it is a regular file, else a listing sorted by name with
// a "/" after each directory; a directory path without a trailing "/" is redirected (301) to the
// path with one, query kept.
//
// Every response carries "porthop-agent-wan-ip" and "porthop-agent-lan-ip" with `addresses`
// (looked up once by the caller). The filesystem is used from a small pool of threads of its
// own, so a slow disk or network mount never holds up the event loop.
http::Handler NewHandlerWithMiddleware(std::string directory, AgentAddresses addresses);

}  // namespace ph::gateway
