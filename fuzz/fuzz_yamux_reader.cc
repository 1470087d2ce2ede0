// Feeds arbitrary bytes to a yamux session as what its peer sent, accepting and draining every
// stream the bytes open, until the session ends.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/stream.h"
#include "tunnel/transport/yamux.h"

namespace asio = boost::asio;
namespace transport = ph::transport;

namespace {

asio::awaitable<void> Drain(std::shared_ptr<transport::MuxStream> stream) {
  std::array<uint8_t, 4096> buf;
  for (int i = 0; i < 1000; ++i) {
    if (!(co_await stream->ReadSome(buf)).ok()) break;
  }
  (void)co_await stream->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 12) {
    auto header = transport::DecodeHeader(std::span<const uint8_t, 12>(data, 12));
    if (header.ok() &&
        transport::EncodeHeader(*header) !=
            transport::HeaderBytes{data[0], data[1], data[2], data[3], data[4], data[5], data[6],
                                   data[7], data[8], data[9], data[10], data[11]}) {
      __builtin_trap();  // a header that decodes must encode to the same bytes
    }
  }
  asio::io_context io;
  auto [a, b] = ph::net::MakeMemoryStreamPair(io.get_executor());
  transport::MuxConfig config;
  config.enable_keep_alive = false;
  auto session = transport::MuxSession::Server(b, config, io.get_executor());
  if (!session.ok()) return 0;
  auto body = [&, a = a, s = *session]() -> asio::awaitable<void> {
    (void)co_await a->Write(std::span<const uint8_t>(data, size));
    (void)co_await a->Close();
    for (int i = 0; i < 64; ++i) {
      auto stream = co_await s->AcceptStream();
      if (!stream.ok()) break;
      asio::co_spawn(co_await asio::this_coro::executor, Drain(*stream), asio::detached);
    }
    (void)co_await s->Close();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return 0;
}
