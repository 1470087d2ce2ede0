// Feeds arbitrary bytes to the Snappy framing reader until it reports an error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/stream.h"
#include "tunnel/wire/snappy_stream.h"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto [a, b] = ph::net::MakeMemoryStreamPair(io.get_executor());
  auto body = [&, a = a, b = b]() -> asio::awaitable<void> {
    (void)co_await a->Write(std::span<const uint8_t>(data, size));
    (void)co_await a->Close();
    auto reader = ph::wire::GetSnappyReader(b);
    std::vector<uint8_t> buffer(4096);
    // There is no count limit here: the loop ends only when ReadSome reports an error. Closing `a`
    // after the write makes the input finite, so the reader has to turn its end into an error too.
    // The decoded bytes are discarded.
    for (;;) {
      ph::Result<size_t> n = co_await reader->ReadSome(buffer);
      if (!n.ok()) break;
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return 0;
}
