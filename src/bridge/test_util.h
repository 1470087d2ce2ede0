#pragma once

// Helpers for the bridge tests: a bounded event loop, small TCP services on loopback, WebSocket
// and raw clients, random payloads.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/peer.h"
#include "bridge/tcp2ws.h"
#include "http/server.h"
#include "net/acceptor.h"
#include "net/stream.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/websocket_conn.h"

namespace ph::bridge::testing {

namespace asio = boost::asio;

// ASSERT_* cannot be used in a coroutine (it returns); this fails the test and co_returns.
#define CO_ASSERT_OK(result)                                      \
  if (!(result).ok()) {                                           \
    ADD_FAILURE() << #result << ": " << (result).error().message; \
    co_return;                                                    \
  }

// Every test's whole run is bounded by this.
inline constexpr std::chrono::seconds kTestTimeout{30};

// Runs body(executor) on a fresh one-thread loop; fails the test when it has not finished within
// kTestTimeout. Rethrows what the body threw.
template <typename F>
void RunBounded(F body) {
  asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run_for(kTestTimeout);
  if (!finished) {
    ADD_FAILURE() << "the test did not finish within " << kTestTimeout.count() << " s";
    io.stop();
    return;
  }
  if (failure) std::rethrow_exception(failure);
}

// Polls `condition` on the loop until it holds or `limit` has passed; for state that no event
// announces (a pair leaving a server's set after both ends closed).
inline asio::awaitable<bool> WaitUntil(std::function<bool()> condition,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(net::kUseTuple);
  }
  co_return true;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string RandomPayload(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Reads exactly `size` bytes, or fewer when the stream ends first.
inline asio::awaitable<std::string> ReadBytes(net::Stream& stream, size_t size) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  while (out.size() < size) {
    Result<size_t> n = co_await stream.ReadSome(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Writes `data` in pieces of 8 KiB; false when a write failed.
inline asio::awaitable<bool> WriteInPieces(net::Stream& stream, const std::string& data) {
  for (size_t done = 0; done < data.size(); done += 8 * 1024) {
    std::string_view piece = std::string_view(data).substr(done, 8 * 1024);
    Result<size_t> written = co_await stream.Write(AsBytes(piece));
    if (!written.ok()) co_return false;
  }
  co_return true;
}

// Writes `data` in pieces of 8 KiB while reading back as many bytes: what came back.
inline asio::awaitable<std::string> WriteAndReadBack(net::Stream& stream, std::string data) {
  using namespace asio::experimental::awaitable_operators;
  auto writer = [](net::Stream& s, const std::string& d) -> asio::awaitable<void> {
    (void)co_await WriteInPieces(s, d);
  };
  std::string back = co_await (writer(stream, data) && ReadBytes(stream, data.size()));
  co_return back;
}

// Writes `data` in pieces of 8 KiB, then ends the sending side (CloseWrite), while reading until
// the stream ends: what came back, and whether it ended with an orderly EOF.
inline asio::awaitable<std::pair<std::string, bool>> HalfCloseAndReadToEnd(net::Stream& stream,
                                                                           std::string data) {
  using namespace asio::experimental::awaitable_operators;
  auto writer = [](net::Stream& s, const std::string& d) -> asio::awaitable<void> {
    if (!co_await WriteInPieces(s, d)) co_return;
    Status ended = co_await s.CloseWrite();
    EXPECT_TRUE(ended.ok()) << ended.error().message;
  };
  auto reader = [](net::Stream& s) -> asio::awaitable<std::pair<std::string, bool>> {
    std::string out;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      Result<size_t> n = co_await s.ReadSome(buf);
      if (!n.ok()) co_return std::make_pair(std::move(out), net::IsEof(n.error()));
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  std::pair<std::string, bool> back = co_await (writer(stream, data) && reader(stream));
  co_return back;
}

// True when the next read ends the stream (EOF or an error) instead of yielding bytes.
inline asio::awaitable<bool> SeesEnd(net::Stream& stream) {
  uint8_t byte;
  Result<size_t> n = co_await stream.ReadSome(std::span<uint8_t>(&byte, 1));
  co_return !n.ok();
}

inline asio::awaitable<Result<std::shared_ptr<net::TcpStream>>> DialLoopback(
    std::string_view address) {
  Result<std::pair<std::string, uint16_t>> hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  transport::TcpDialOptions defaults;  // a local: GCC 12 miscompiles braced temporaries in co_await
  co_return co_await transport::DialTcp(ex, hp->first, hp->second, defaults);
}

// A WebSocket to `address` + `path` with the default Origin.
inline asio::awaitable<Result<std::shared_ptr<net::Stream>>> DialWs(
    std::string address, std::string path = "/ws",
    transport::WsCloseReply close_reply = transport::WsCloseReply::kAtOnce) {
  Result<std::shared_ptr<net::TcpStream>> tcp = co_await DialLoopback(address);
  if (!tcp.ok()) co_return tcp.error();
  transport::WsClientOptions options;
  options.close_reply = close_reply;
  Result<std::shared_ptr<transport::WebSocketStream>> ws =
      co_await transport::WebSocketClientHandshake(*tcp, address, path, std::move(options));
  if (!ws.ok()) co_return ws.error();
  co_return std::shared_ptr<net::Stream>(*ws);
}

// Reads one frame below a WebSocketStream: its header and its payload, unmasked. `buffered` holds
// bytes read past the previous frame.
inline asio::awaitable<Result<std::pair<transport::WsFrameHeader, std::string>>> ReadRawFrame(
    net::Stream& stream, std::string& buffered) {
  for (;;) {
    Result<std::optional<transport::WsParsedHeader>> parsed =
        transport::ParseWsFrameHeader(AsBytes(buffered));
    if (!parsed.ok()) co_return parsed.error();
    if (*parsed && buffered.size() >= (*parsed)->size + (*parsed)->header.payload_length) {
      const transport::WsFrameHeader header = (*parsed)->header;
      std::string payload = buffered.substr((*parsed)->size, header.payload_length);
      buffered.erase(0, (*parsed)->size + header.payload_length);
      if (header.masked) {
        transport::MaskWsPayload(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()),
            header.mask, 0);
      }
      co_return std::make_pair(header, std::move(payload));
    }
    uint8_t buf[16 * 1024];
    Result<size_t> n = co_await stream.ReadSome(buf);
    if (!n.ok()) co_return n.error();
    buffered.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A TCP service on 127.0.0.1 that runs `handler` for every connection, counting them.
class TcpService {
 public:
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<net::Stream>)>;

  TcpService(asio::any_io_executor ex, Handler handler) : tasks_(ex) {
    Result<asio::ip::tcp::acceptor> listener = http::ListenTcp(ex, "127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    address_ = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    auto accepted = accepted_;
    net::SpawnAcceptLoop(tasks_, net::MakeTcpAcceptor(std::move(*listener)),
                         [handler, accepted, finished = finished_](std::shared_ptr<net::Stream> s) {
                           accepted->fetch_add(1);
                           return Counted(handler, std::move(s), finished);
                         });
  }

  const std::string& address() const { return address_; }
  size_t accepted() const { return accepted_->load(); }
  // Connections whose handler has returned.
  size_t finished() const { return finished_->load(); }
  asio::awaitable<void> Close() { co_await tasks_.Close(); }

 private:
  static asio::awaitable<void> Counted(Handler handler, std::shared_ptr<net::Stream> stream,
                                       std::shared_ptr<std::atomic<size_t>> finished) {
    co_await handler(std::move(stream));
    finished->fetch_add(1);
  }

  net::TaskGroup tasks_;
  std::shared_ptr<std::atomic<size_t>> accepted_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> finished_ = std::make_shared<std::atomic<size_t>>(0);
  std::string address_;
};

// Sends back everything it reads, until the client ends.
inline asio::awaitable<void> Echo(std::shared_ptr<net::Stream> stream) {
  (void)co_await CopyStream(*stream, *stream);
  (void)co_await stream->Close();
}

// The TCP-to-WebSocket bridge served as the gateway serves it, by an HTTP server; here one on a
// loopback listener of the test's own.
class ServedBridge {
 public:
  ServedBridge(asio::any_io_executor ex, std::string tcp_address)
      : bridge_(NewTcp2WsHandler(ex, std::move(tcp_address))), server_(ex, bridge_->handler()) {
    Result<asio::ip::tcp::acceptor> listener = http::ListenTcp(ex, "127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    address_ = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    EXPECT_TRUE(server_.Serve(std::move(*listener)).ok());
  }

  Tcp2WsHandler& bridge() { return *bridge_; }
  const std::string& address() const { return address_; }
  // Closes the bridge, as the gateway does, then the server.
  asio::awaitable<void> Close() {
    co_await bridge_->Close();
    co_await server_.Close();
  }

 private:
  std::shared_ptr<Tcp2WsHandler> bridge_;
  http::Server server_;
  std::string address_;
};

// What the service side of a pair received, once the bridge ended its side.
struct Held {
  explicit Held(asio::any_io_executor ex) : ended(ex) {}
  std::string received;
  net::Event ended;
};

// Reads until the bridge ends its side, then reports and closes.
inline asio::awaitable<void> HoldUntilEnd(std::shared_ptr<Held> held,
                                          std::shared_ptr<net::Stream> s) {
  std::array<uint8_t, 1024> buf;
  for (;;) {
    Result<size_t> n = co_await s->ReadSome(buf);
    if (!n.ok()) break;
    held->received.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  held->ended.Set();
  (void)co_await s->Close();
}

// Sends `greeting`, ends its sending side at once, and holds on reading (see HoldUntilEnd).
inline asio::awaitable<void> GreetAndHalfClose(std::string greeting, std::shared_ptr<Held> held,
                                               std::shared_ptr<net::Stream> stream) {
  Result<size_t> written = co_await stream->Write(AsBytes(greeting));
  EXPECT_TRUE(written.ok());
  EXPECT_TRUE((co_await stream->CloseWrite()).ok());
  co_await HoldUntilEnd(held, stream);
}

// A loopback address nobody listens on.
inline std::string ClosedAddress(asio::any_io_executor ex) {
  Result<asio::ip::tcp::acceptor> listener = http::ListenTcp(ex, "127.0.0.1", 0);
  EXPECT_TRUE(listener.ok());
  return "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
}  // the listener closes here

}  // namespace ph::bridge::testing
