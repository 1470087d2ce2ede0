// Parses arbitrary bytes as request and response heads, and reads them as a stream would arrive.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/head.h"
#include "net/stream.h"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto end = ph::http::FindHeadEnd(text)) {
    // The end offset may equal `size`, when the head fills the input, but never exceed it.
    if (*end > size) __builtin_trap();
  }
  // Both parsers have the same signature, so one loop holds them to the same rules; a refused
  // input is fine and is skipped.
  for (auto parse : {ph::http::ParseRequestHead, ph::http::ParseResponseHead}) {
    ph::Result<ph::http::HttpHead> head = parse(text);
    if (!head.ok()) continue;
    for (const auto& [name, value] : head->headers) {
      // Names are tokens; values never carry a line break.
      if (name.empty() || value.find('\n') != std::string::npos) __builtin_trap();
      (void)ph::http::HeaderHasToken(value, "upgrade");
    }
  }
  asio::io_context io;
  auto [a, b] =
      ph::net::MakeMemoryStreamPair(io.get_executor(), {}, {.fail = nullptr, .max_read = 7});
  // The coroutine uses the captures stored in this closure, so `body` has to live until io.run()
  // returns.
  auto body = [&, a = a, b = b]() -> asio::awaitable<void> {
    (void)co_await a->Write(std::span<const uint8_t>(data, size));
    (void)co_await a->Close();
    // Kept outside the loop so that bytes read beyond one head are there for the next call. The
    // flag passed alternates, starting with true.
    std::string buffered;
    for (int i = 0; i < 100; ++i) {
      ph::Result<std::string> head = co_await ph::http::ReadHttpHead(*b, buffered, i % 2 == 0);
      if (!head.ok()) break;
      if (head->size() > ph::http::kMaxHttpHeadBytes + 1024) __builtin_trap();
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return 0;
}
