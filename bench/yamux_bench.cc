// Throughput of one yamux stream over loopback TCP: a client stream writes, the server stream
// reads, both sessions on one thread.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTHOP_BENCH=ON
//       -DPORTHOP_TESTS=OFF
//   ninja -C build-bench -j2 yamux_bench && build-bench/bench/yamux_bench

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "net/stream.h"
#include "tunnel/transport/yamux.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace ph;

constexpr size_t kTransferPerIteration = 8 << 20;

// Runs `body` until it completes; the sessions' own tasks keep the loop busy afterwards, so the
// loop is driven one handler at a time rather than run until it has no work.
template <typename F>
void Run(asio::io_context& io, F body) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Send(std::shared_ptr<transport::MuxStream> stream, size_t total,
                           size_t write_size) {
  std::vector<uint8_t> buf(write_size, 'x');
  for (size_t done = 0; done < total; done += write_size) {
    Result<size_t> written = co_await stream->Write(buf);
    if (!written.ok()) co_return;
  }
}

asio::awaitable<void> Receive(std::shared_ptr<transport::MuxStream> stream, size_t total) {
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t done = 0; done < total;) {
    Result<size_t> n = co_await stream->ReadSome(buf);
    if (!n.ok()) co_return;
    done += *n;
  }
}

void BM_YamuxStreamLoopback(benchmark::State& state) {
  const auto write_size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  std::shared_ptr<transport::MuxSession> client, server;
  std::shared_ptr<transport::MuxStream> out, in;
  Run(io, [&]() -> asio::awaitable<void> {
    auto ex = io.get_executor();
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket dialer(ex);
    asio::ip::tcp::socket accepted =
        co_await (acceptor.async_accept(asio::use_awaitable) &&
                  dialer.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
    accepted.set_option(asio::ip::tcp::no_delay(true));
    dialer.set_option(asio::ip::tcp::no_delay(true));
    transport::MuxConfig config;
    client = *transport::MuxSession::Client(std::make_shared<net::TcpStream>(std::move(dialer)),
                                            config, ex);
    server = *transport::MuxSession::Server(std::make_shared<net::TcpStream>(std::move(accepted)),
                                            config, ex);
    out = *co_await client->OpenStream();
    in = *co_await server->AcceptStream();
  });
  // The sessions' tasks keep running between iterations; each iteration runs until its
  // transfer is done.
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await (Send(out, kTransferPerIteration, write_size) &&
                    Receive(in, kTransferPerIteration));
          done = true;
        },
        [](std::exception_ptr) {});
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferPerIteration));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await client->Close();
        co_await server->WaitClosed();
      },
      [](std::exception_ptr) {});
  io.restart();
  io.run();
}
BENCHMARK(BM_YamuxStreamLoopback)->Arg(16 * 1024)->Arg(256 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
