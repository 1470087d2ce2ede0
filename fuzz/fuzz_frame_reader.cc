// Feeds arbitrary bytes to the frame reader until it reports an error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/stream.h"
#include "tunnel/wire/codec.h"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto [a, b] = ph::net::MakeMemoryStreamPair(io.get_executor());
  auto body = [&, a = a, b = b]() -> asio::awaitable<void> {
    (void)co_await a->Write(std::span<const uint8_t>(data, size));
    (void)co_await a->Close();
    for (int i = 0; i < 1000; ++i) {
      ph::Result<ph::wire::Message> m = co_await ph::wire::ReadMsg(*b);
      if (!m.ok()) break;
      (void)ph::wire::Pack(*m);  // whatever was accepted must encode again
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return 0;
}
