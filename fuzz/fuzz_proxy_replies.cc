// Feeds arbitrary bytes to the SOCKS5 reply parsers and, as a proxy's answer, to the HTTP
// CONNECT and SOCKS5 handshakes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/stream.h"
#include "tunnel/transport/proxy_dial.h"

namespace asio = boost::asio;
namespace transport = ph::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parsers take fixed-size spans, which don't check the pointer's length themselves; four
  // bytes cover the furthest one read.
  if (size >= 4) {
    (void)transport::ParseSocks5MethodReply(std::span<const uint8_t, 2>(data, 2), data[2] & 1);
    (void)transport::ParseSocks5AuthReply(std::span<const uint8_t, 2>(data + 2, 2));
    (void)transport::ParseSocks5ConnectReplyHead(std::span<const uint8_t, 4>(data, 4));
  }
  asio::io_context io;
  transport::ProxyUrl proxy{"http", "127.0.0.1", 3128, "user", "secret"};
  // Each run gets its own stream pair, because the previous one has been written to and closed.
  // `body` is local, so io.run() must finish its coroutine before the lambda returns.
  auto run = [&](bool socks) {
    auto [a, b] = ph::net::MakeMemoryStreamPair(io.get_executor());
    auto body = [&, a = a, b = b, socks]() -> asio::awaitable<void> {
      (void)co_await a->Write(std::span<const uint8_t>(data, size));
      (void)co_await a->Close();
      if (socks) {
        (void)co_await transport::Socks5Handshake(*b, "example.test", 443, proxy);
      } else {
        (void)co_await transport::HttpConnectHandshake(*b, "example.test:443", proxy);
      }
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    // An io_context that ran out of work stays stopped; without the restart the SOCKS5 run would
    // return at once and test nothing.
    io.restart();
  };
  run(false);
  run(true);
  return 0;
}
