/*
 * Runs joins between stream pairs and plays the outer peers itself, then checks the stream
 * adapters and the buffer pool that joins rely on. A join finishes only after both directions end,
 * so each one is spawned on the test's executor while the test body writes, reads and finally
 * closes an outer end. Flags and counters are shared by reference with the spawned coroutine, and
 * become meaningful once it has had time to run.
 */
#include "tunnel/wire/join.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "tunnel/wire/buffer_pool.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/snappy_stream.h"
#include "tunnel/wire/stream_pair.h"
#include "tunnel/wire/test_util.h"

namespace ph::wire {
namespace {

namespace asio = boost::asio;
using testing::AsBytes;
using testing::ReadAll;
using testing::RunCo;

TEST(JoinTest, CopiesBothWaysCountsAndClosesBothSides) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // client <-> [x  join  y] <-> server
    auto [client, x] = net::MakeMemoryStreamPair(ex);
    auto [y, server] = net::MakeMemoryStreamPair(ex);
    JoinCounts counts;
    bool joined = false;
    // The init-captures give the spawned coroutine its own shared pointers to the streams, while
    // counts and joined refer to this coroutine's frame.
    asio::co_spawn(
        ex,
        [&, x = x, y = y]() -> asio::awaitable<void> {
          counts = co_await Join(x, y);
          joined = true;
        },
        asio::detached);
    // Larger than the default 16 KiB copy buffer, so one read of that size could not carry the
    // request.
    const std::string request(40000, 'r');
    const std::string response = "ok";
    (void)co_await client->Write(AsBytes(request));
    (void)co_await server->Write(AsBytes(response));
    std::vector<uint8_t> got(request.size());
    // The request is read in full before the client closes, because the end of one direction
    // closes both streams and could cut off bytes still on their way.
    CO_ASSERT_TRUE((co_await net::ReadFull(*server, got)).ok());
    (void)co_await client->Close();  // ends one direction; the join must close both
    EXPECT_EQ(co_await ReadAll(*server), "");
    std::string reply = co_await ReadAll(*client);
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    // Each wait hands the executor to the join so that it can finish. The loop ends as soon as the
    // flag is set, or after 100 waits.
    for (int i = 0; i < 100 && !joined; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(joined);
    // The counts are named by destination: x is first and y second, so the 40,000 request bytes
    // count as into_second and the 2 response bytes as into_first.
    EXPECT_EQ(counts.into_second, static_cast<int64_t>(request.size()));
    EXPECT_EQ(counts.into_first, static_cast<int64_t>(response.size()));
    Result<size_t> w = co_await server->Write(AsBytes("late"));
    EXPECT_FALSE(w.ok()) << "the server side was closed by the join";
  });
}

using StreamPair = std::pair<std::shared_ptr<net::Stream>, std::shared_ptr<net::Stream>>;

// Two ends of a loopback TCP connection made through `acceptor`.
asio::awaitable<StreamPair> ConnectedTcp(asio::ip::tcp::acceptor& acceptor) {
  asio::ip::tcp::socket s(acceptor.get_executor());
  // The connect can complete before accept is called, because the kernel finishes the handshake
  // for a listening socket. The first stream of the result is the connecting side, the second the
  // accepted one.
  co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return StreamPair(std::make_shared<net::TcpStream>(std::move(s)),
                       std::make_shared<net::TcpStream>(std::move(accepted)));
}

// The work-connection pipeline over loopback TCP: encryption and compression on both sides of a
// join, with a large transfer each way.
TEST(JoinTest, PipelineOverLoopbackTcp) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Port 0 lets the system choose a free port, which ConnectedTcp reads back from the acceptor.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto [near, far] = co_await ConnectedTcp(acceptor);
    auto near_enc = WithEncryption(near, "tok");
    auto far_enc = WithEncryption(far, "tok");
    CO_ASSERT_TRUE(near_enc.ok() && far_enc.ok());
    // Compression wraps encryption, so written bytes are compressed first and then encrypted;
    // ciphertext would hardly shrink. The raw TCP stream is passed along to supply the addresses.
    auto near_pipe = WrapReadWriteCloserToConn(WithCompression(*near_enc), near);
    auto far_pipe = WrapReadWriteCloserToConn(WithCompression(*far_enc), far);
    EXPECT_EQ(near_pipe->RemoteAddress(), far->LocalAddress());

    auto [local_app, local_end] = net::MakeMemoryStreamPair(ex);
    bool joined = false;
    asio::co_spawn(
        ex,
        [&, le = local_end, fp = far_pipe]() -> asio::awaitable<void> {
          (void)co_await Join(fp, le);
          joined = true;
        },
        asio::detached);
    std::string payload(300000, '\0');
    // The values run 0, 2, 4, 7, 9 and so on, cut to a byte, and repeat only every 768 bytes, so
    // lost or shifted blocks show up as a mismatch.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 / 3);
    CO_ASSERT_TRUE((co_await near_pipe->Write(AsBytes(payload))).ok());
    std::string got(payload.size(), '\0');
    std::span<uint8_t> got_bytes(reinterpret_cast<uint8_t*>(got.data()), got.size());
    CO_ASSERT_TRUE((co_await net::ReadFull(*local_app, got_bytes)).ok());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 300,000-byte strings.
    EXPECT_TRUE(got == payload);
    CO_ASSERT_TRUE((co_await local_app->Write(AsBytes(payload))).ok());
    CO_ASSERT_TRUE((co_await net::ReadFull(*near_pipe, got_bytes)).ok());
    EXPECT_TRUE(got == payload);
    (void)co_await near_pipe->Close();
    EXPECT_EQ(co_await ReadAll(*local_app), "");
  });
}

// An idle join holds no copy buffer: it takes one when its source has bytes and gives it back
// once the source is drained.
TEST(JoinTest, IdleJoinHoldsNoBuffer) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto [client, x] = co_await ConnectedTcp(acceptor);
    auto [y, server] = co_await ConnectedTcp(acceptor);
    // Idle buffers in the pool, so a join that took one would show as a drop in the count.
    for (int i = 0; i < 2; ++i) PutBuf(GetBuf(kJoinBufferSize));
    // The pool test below places 16,384 and 100,000 bytes in one class, so this count also
    // reflects the 64 KiB bulk buffers.
    const size_t idle = IdleBuffers(BufferClass(kJoinBufferSize));
    CO_ASSERT_TRUE(idle >= 2);
    bool joined = false;
    asio::co_spawn(
        ex,
        [&, x = x, y = y]() -> asio::awaitable<void> {
          (void)co_await Join(x, y);
          joined = true;
        },
        asio::detached);
    // Gives the executor 50 ms, enough for the join to handle pending bytes and go back to waiting
    // before the pool is counted.
    auto settle = [&ex]() -> asio::awaitable<void> {
      asio::steady_timer timer(ex, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    };
    co_await settle();
    EXPECT_EQ(IdleBuffers(BufferClass(kJoinBufferSize)), idle) << "no buffer while idle";

    std::string got(5, '\0');
    std::span<uint8_t> got_bytes(reinterpret_cast<uint8_t*>(got.data()), got.size());
    CO_ASSERT_TRUE((co_await client->Write(AsBytes("hello"))).ok());
    CO_ASSERT_TRUE((co_await net::ReadFull(*server, got_bytes)).ok());
    EXPECT_EQ(got, "hello");
    CO_ASSERT_TRUE((co_await server->Write(AsBytes("world"))).ok());
    CO_ASSERT_TRUE((co_await net::ReadFull(*client, got_bytes)).ok());
    EXPECT_EQ(got, "world");
    // In CopyBuffered a 5-byte read does not fill the 16 KiB buffer, so the buffer returns to the
    // pool right after the write, before the next wait.
    co_await settle();
    EXPECT_EQ(IdleBuffers(BufferClass(kJoinBufferSize)), idle) << "buffers back once drained";

    (void)co_await client->Close();
    EXPECT_EQ(co_await ReadAll(*server), "");
    co_await settle();
    EXPECT_TRUE(joined);
  });
}

TEST(StreamPairTest, ClosesOnceAndAdaptsAddressesAndDeadlines) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    int closes = 0;
    // Reads and writes both go to the same stream; the callback counts how often closing reaches
    // it.
    auto pair = std::make_shared<ReadWriteCloser>(a, a, [&closes, a = a]() {
      ++closes;
      return a->Close();
    });
    CO_ASSERT_TRUE((co_await pair->Close()).ok());
    CO_ASSERT_TRUE((co_await pair->Close()).ok());
    EXPECT_EQ(closes, 1);

    // Without a backing stream the adapter reports a placeholder address and refuses deadlines
    // with an error.
    auto bare = WrapReadWriteCloserToConn(pair, nullptr);
    EXPECT_EQ(bare->LocalAddress().ToString(), ":0");
    EXPECT_EQ(bare->RemoteAddress().network, "tcp");
    Status s = bare->SetReadDeadline(net::Clock::now());
    CO_ASSERT_TRUE(!s.ok());
    EXPECT_EQ(s.error().message, kErrDeadlineNotSupported);
    // With a backing stream, addresses and deadlines come from b, even though the pair itself runs
    // over a.
    auto backed = WrapReadWriteCloserToConn(pair, b);
    EXPECT_TRUE(backed->SetDeadline(net::Clock::now()).ok());
    EXPECT_EQ(backed->LocalAddress(), b->LocalAddress());
  });
}

TEST(BufferPoolTest, ClassesAndReuse) {
  // Each class starts at a lower bound of 1,024, 2,048, 5,120 or 16,384, and smaller sizes share
  // the lowest class. The checks take both sides of each bound: 16,383 still belongs with 5,120.
  EXPECT_EQ(BufferClass(100000), BufferClass(16384));
  EXPECT_EQ(BufferClass(16383), BufferClass(5120));
  EXPECT_EQ(BufferClass(5119), BufferClass(2048));
  EXPECT_EQ(BufferClass(2047), BufferClass(1024));
  EXPECT_EQ(BufferClass(1023), BufferClass(0));
  EXPECT_NE(BufferClass(16384), BufferClass(16383));
  EXPECT_NE(BufferClass(1024), BufferClass(1023));

  Buffer small = GetBuf(16384);
  const uint8_t* small_data = small.data();
  PutBuf(std::move(small));
  // Same class as the buffer just returned, but that one is too small, so sharing a class is not
  // enough for reuse.
  Buffer big = GetBuf(100000);
  EXPECT_EQ(big.size(), 100000u);
  EXPECT_NE(big.data(), small_data) << "a 16 KiB buffer cannot serve 100,000 bytes";
  PutBuf(std::move(big));
  // The 16 KiB buffer cannot hold 20,000 bytes while the large one can. The size is set to the
  // request and the capacity stays.
  Buffer again = GetBuf(20000);
  EXPECT_EQ(again.size(), 20000u);
  EXPECT_GE(again.capacity(), 100000u) << "the pooled large buffer is reused";
}

}  // namespace
}  // namespace ph::wire
