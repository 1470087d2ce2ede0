// Feeds arbitrary bytes to a WebSocket stream as frames from its peer (the first byte picks the
// role) and reads until the stream ends.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/stream.h"
#include "tunnel/transport/websocket_conn.h"

namespace asio = boost::asio;
namespace transport = ph::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)transport::ParseWsFrameHeader(std::span<const uint8_t>(data, size));
  asio::io_context io;
  auto [a, b] =
      ph::net::MakeMemoryStreamPair(io.get_executor(), {}, {.fail = nullptr, .max_read = 9});
  auto role = data[0] & 1 ? transport::WebSocketRole::kServer : transport::WebSocketRole::kClient;
  // Half the input arrives as bytes read with the handshake, the rest from the stream.
  size_t split = (size - 1) / 2;
  std::string buffered(reinterpret_cast<const char*>(data + 1), split);
  auto ws = std::make_shared<transport::WebSocketStream>(b, role, buffered);
  auto body = [&, a = a, ws]() -> asio::awaitable<void> {
    (void)co_await a->Write(std::span<const uint8_t>(data + 1 + split, size - 1 - split));
    (void)co_await a->Close();
    std::array<uint8_t, 1024> buf;
    for (int i = 0; i < 10000; ++i) {
      if (!(co_await ws->ReadSome(buf)).ok()) break;
    }
    (void)co_await ws->Close();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return 0;
}
