// Throughput of the tunnel stream wrappers and of Join. See bench/README.md.

#include <benchmark/benchmark.h>
#include <snappy.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/stream.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/join.h"
#include "tunnel/wire/snappy_stream.h"

// POSIX leaves this variable for the program to declare; BM_SocatLoopback passes it to
// posix_spawnp so that socat inherits the benchmark's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace ph;

// kTransfer is a whole multiple of this (8 MiB / 16 KiB = 512 writes); otherwise PushThrough would
// send more than kTransfer per iteration and its byte count would drift.
constexpr size_t kWriteSize = 16 * 1024;

std::vector<uint8_t> Compressible(size_t n) {
  const std::string text =
      "GET /api/v1/items?page=2 HTTP/1.1\r\nHost: app.example\r\nAccept: application/json\r\n";
  std::vector<uint8_t> out(n);
  // The 80-byte text repeats, and each further block of 977 bytes raises it by one more, so
  // matches are plentiful without the data being one plain cycle. Byte 977 is text[17], '?', plus
  // 1, which gives '@'.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(text[i % text.size()] + i / 977);
  return out;
}

std::vector<uint8_t> Random(size_t n) {
  // The fixed seed gives the same bytes on each run, so results can be compared.
  std::mt19937_64 rng(7);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Sink that accepts everything.
class Discard final : public net::Writer {
 public:
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    co_return data.size();
  }
};

// Source that never ends: returns a fixed pattern.
class Endless final : public net::Reader {
 public:
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    // This fill is part of the time that BM_DecryptRead reports.
    std::memset(buffer.data(), 0x5a, buffer.size());
    co_return buffer.size();
  }
};

// Runs `body` (a coroutine that contains the benchmark loop) to completion.
template <typename F>
void RunLoop(F body) {
  asio::io_context io;
  // A coroutine lambda reaches its captures through the closure object, so `body` must stay alive
  // until run() returns; holding it as a parameter ensures that.
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

void BM_EncryptWrite(benchmark::State& state) {
  auto data = Random(kWriteSize);
  RunLoop([&]() -> asio::awaitable<void> {
    // Built before the loop, because timing starts with the first iteration and set-up should stay
    // out of it.
    auto writer = wire::crypto::NewWriter(std::make_shared<Discard>(), "token");
    for (auto _ : state) (void)co_await (*writer)->Write(data);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_EncryptWrite);

void BM_DecryptRead(benchmark::State& state) {
  std::vector<uint8_t> buffer(kWriteSize);
  RunLoop([&]() -> asio::awaitable<void> {
    // The source's bytes are taken as ciphertext, so what comes out means nothing; the work of
    // producing it is what counts.
    auto reader = wire::crypto::NewReader(std::make_shared<Endless>(), "token");
    for (auto _ : state) (void)co_await reader->ReadSome(buffer);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_DecryptRead);

void SnappyWrite(benchmark::State& state, const std::vector<uint8_t>& data) {
  RunLoop([&]() -> asio::awaitable<void> {
    auto writer = wire::GetSnappyWriter(std::make_shared<Discard>());
    for (auto _ : state) (void)co_await writer->Write(data);
  });
  // Counts the bytes before compression, so the compressible and the random run are measured on
  // the same scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
void BM_SnappyFramedWriteCompressible(benchmark::State& state) {
  SnappyWrite(state, Compressible(kWriteSize));
}
void BM_SnappyFramedWriteIncompressible(benchmark::State& state) {
  SnappyWrite(state, Random(kWriteSize));
}
BENCHMARK(BM_SnappyFramedWriteCompressible);
BENCHMARK(BM_SnappyFramedWriteIncompressible);

// Block compression alone, to show what the framing adds.
void RawCompress(benchmark::State& state, const std::vector<uint8_t>& data) {
  // RawCompress doesn't check the room in its output, so the buffer has the worst-case size for
  // this input.
  std::vector<char> out(snappy::MaxCompressedLength(data.size()));
  for (auto _ : state) {
    size_t n = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(data.data()), data.size(), out.data(), &n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
void BM_SnappyRawCompressCompressible(benchmark::State& state) {
  RawCompress(state, Compressible(kWriteSize));
}
void BM_SnappyRawCompressIncompressible(benchmark::State& state) {
  RawCompress(state, Random(kWriteSize));
}
BENCHMARK(BM_SnappyRawCompressCompressible);
BENCHMARK(BM_SnappyRawCompressIncompressible);

void BM_SnappyFramedRead(benchmark::State& state) {
  // A framed stream of compressible data, replayed from memory.
  std::string framed;
  // Untimed preparation. The writes are all awaited before the first read, so this relies on the
  // pair buffering the whole framed stream.
  RunLoop([&]() -> asio::awaitable<void> {
    auto data = Compressible(kWriteSize);
    auto [a, b] = net::MakeMemoryStreamPair(co_await asio::this_coro::executor);
    auto writer = wire::GetSnappyWriter(a);
    // 64 writes of 16 KiB make 1 MiB of plain data for each replay.
    for (int i = 0; i < 64; ++i) (void)co_await writer->Write(data);
    (void)co_await a->Close();
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await b->ReadSome(buf);
      if (!n.ok()) break;
      framed.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  });
  std::vector<uint8_t> buffer(kWriteSize);
  int64_t bytes = 0;
  for (auto _ : state) {
    // A stream can be read through once, so each iteration makes a new loop, pair and reader; that
    // set-up and the copy into the pair are within the measured time.
    RunLoop([&]() -> asio::awaitable<void> {
      auto [a, b] = net::MakeMemoryStreamPair(co_await asio::this_coro::executor);
      (void)co_await a->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));
      (void)co_await a->Close();
      auto reader = wire::GetSnappyReader(b);
      for (;;) {
        auto n = co_await reader->ReadSome(buffer);
        if (!n.ok()) break;
        bytes += static_cast<int64_t>(*n);
      }
    });
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SnappyFramedRead);

// ---------------------------------------------------------------------------------------------
// Relays over loopback TCP: client -> relay -> sink. Each iteration pushes kTransfer bytes and
// waits until the sink has them all. The relay runs on its own thread (one core), like socat.

constexpr size_t kTransfer = 8 << 20;

// Takes one connection after another and drains it, until closing the acceptor makes the accept
// fail. Both references must outlive the coroutine. `received` needs no lock, since its reader in
// PushThrough runs on the same single-threaded io_context.
asio::awaitable<void> Sink(asio::ip::tcp::acceptor& acceptor, size_t& received) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
    if (ec) co_return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), net::kUseTuple);
      if (rec) break;
      received += n;
    }
  }
}

// Pushes data through `relay_port` to the sink, kTransfer bytes per iteration.
void PushThrough(benchmark::State& state, asio::io_context& io, asio::ip::tcp::acceptor& sink,
                 uint16_t relay_port) {
  size_t received = 0;
  asio::co_spawn(io, Sink(sink, received), asio::detached);
  auto data = Random(kWriteSize);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket client(io);
        // A relay in another process may not be listening yet, so the connect is tried up to 201
        // times, 10 ms apart, about two seconds in all.
        for (int attempt = 0;; ++attempt) {
          auto [ec] = co_await client.async_connect(
              {asio::ip::make_address("127.0.0.1"), relay_port}, net::kUseTuple);
          if (!ec) break;
          // A closed socket is opened afresh by the next async_connect.
          client.close();
          if (attempt == 200) {
            state.SkipWithError("relay not reachable");
            // Ends Sink's pending accept; without this, io.run() would never return.
            sink.close();
            co_return;
          }
          asio::steady_timer t(io, std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        // Cumulative, because `received` is never reset: the third iteration waits for 24 MiB.
        size_t target = 0;
        for (auto _ : state) {
          target += kTransfer;
          for (size_t sent = 0; sent < kTransfer; sent += data.size()) {
            co_await asio::async_write(client, asio::buffer(data), asio::use_awaitable);
          }
          // The writes finish before the relay has passed everything on. Waiting on a timer,
          // rather than spinning, gives the thread back to Sink so that `received` can grow; an
          // iteration may run over by about one 50 µs sleep.
          while (received < target) {
            asio::steady_timer t(io, std::chrono::microseconds(50));
            co_await t.async_wait(asio::use_awaitable);
          }
        }
        // Closing the client lets the relay end its side, which ends Sink's read loop; closing the
        // acceptor then ends its accept loop, and io.run() runs out of work.
        client.close();
        sink.close();
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_JoinLoopback(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t sink_port = sink.local_endpoint().port();

  // The relay gets an io_context of its own so that its thread does nothing but relay, while
  // client and sink share the calling thread.
  asio::io_context relay_io;
  asio::ip::tcp::acceptor front(relay_io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t relay_port = front.local_endpoint().port();
  asio::co_spawn(
      relay_io,
      [&]() -> asio::awaitable<void> {
        // One connection is enough: when Join returns, relay_io has no work left and the relay
        // thread finishes.
        auto in = co_await front.async_accept(asio::use_awaitable);
        asio::ip::tcp::socket out(relay_io);
        co_await out.async_connect({asio::ip::make_address("127.0.0.1"), sink_port},
                                   asio::use_awaitable);
        (void)co_await wire::Join(std::make_shared<net::TcpStream>(std::move(in)),
                                  std::make_shared<net::TcpStream>(std::move(out)));
      },
      asio::detached);
  // Started after co_spawn, because run() on a context without work returns at once.
  std::thread relay([&] { relay_io.run(); });
  PushThrough(state, io, sink, relay_port);
  relay.join();
}
// Wall-clock time, since the relay's work is on another thread and the caller's CPU time would
// miss it.
BENCHMARK(BM_JoinLoopback)->UseRealTime()->MinTime(2.0);

void BM_SocatLoopback(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t sink_port = sink.local_endpoint().port();
  // A free port for socat to listen on.
  uint16_t relay_port = 0;
  {
    // Port 0 lets the kernel pick a free port; leaving the block closes the probe, so that socat
    // can bind that port.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    relay_port = probe.local_endpoint().port();
  }
  // Without the fork option socat serves a single connection and then exits, which the waitpid
  // below depends on. Both strings are named because argv points into them.
  std::string listen = "TCP-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1,reuseaddr";
  std::string connect = "TCP:127.0.0.1:" + std::to_string(sink_port);
  // socat with its default buffer size.
  char* argv[] = {const_cast<char*>("socat"), listen.data(), connect.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) {
    state.SkipWithError("socat not found");
    // After SkipWithError this loop makes no iterations.
    for (auto _ : state) {
    }
    return;
  }
  PushThrough(state, io, sink, relay_port);
  int status = 0;
  waitpid(pid, &status, 0);  // socat exits when the client closes
}
BENCHMARK(BM_SocatLoopback)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
