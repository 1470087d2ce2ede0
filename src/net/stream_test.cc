/*
 * Exercises the in-memory stream pair, the TCP stream over loopback and the text form of
 * addresses. The stream tests hand RunCo a coroutine that builds a connected pair, drives one end
 * and checks what the other end's Result or Status reports. Where both ends must act at once, a
 * second coroutine is spawned on the same executor, and progress depends on the test suspending so
 * that the other one can run. Spawned coroutines hand results back through locals captured by
 * reference, so the test waits for them before it reads those locals.
 */
#include "net/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "net/test_util.h"

namespace ph::net {
namespace {

using testing::RunCo;

// Gives a view that does not own its bytes, so the text must stay alive until the write that uses
// it has completed.
std::span<const uint8_t> Bytes(std::string_view s) { return testing::AsBytes(s); }

TEST(MemoryStreamTest, DeliversBytesThenEofAfterPeerCloses) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    MemoryStreamOptions short_reads;
    short_reads.max_read = 3;
    // The limit of 3 applies to b, the reading end, so the five bytes of "hello" need at least two
    // reads, such as 3 and then 2.
    auto [a, b] = MakeMemoryStreamPair(ex, {}, short_reads);
    EXPECT_TRUE((co_await a->Write(Bytes("hello"))).ok());
    EXPECT_TRUE((co_await a->Close()).ok());
    EXPECT_TRUE((co_await a->Close()).ok()) << "second close is a no-op";

    std::vector<uint8_t> buf(5);
    EXPECT_TRUE((co_await ReadFull(*b, buf)).ok()) << "short reads are joined";
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
    // ReadFull has taken all five bytes, so this read finds nothing left and meets the end that
    // a's close produced.
    Result<size_t> eof = co_await b->ReadSome(buf);
    CO_ASSERT_TRUE(!(eof.ok()));
    EXPECT_TRUE(IsEof(eof.error()));
    // The close on a ended both directions, so a write from b fails as well although b itself was
    // never closed.
    Result<size_t> w = co_await b->Write(Bytes("x"));
    CO_ASSERT_TRUE(!(w.ok()));
    EXPECT_EQ(w.error().message, kClosedMessage);
  });
}

TEST(MemoryStreamTest, ReadFullReportsUnexpectedEofMidway) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MakeMemoryStreamPair(ex);
    (void)co_await a->Write(Bytes("ab"));
    (void)co_await a->Close();
    // Four bytes are wanted but two exist before the end, so the end falls inside the unit and
    // must not look like an orderly EOF.
    std::vector<uint8_t> buf(4);
    Status s = co_await ReadFull(*b, buf);
    CO_ASSERT_TRUE(!(s.ok()));
    EXPECT_EQ(s.error().message, kUnexpectedEofMessage);
  });
}

TEST(MemoryStreamTest, FailCounterFailsTheNthOperationAndAfter) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    MemoryStreamOptions options;
    // The index is 0-based: with 1, operation 0 (the write of "1") passes, operation 1 fails, and
    // so does the one after it. The counter is given to a alone.
    options.fail = std::make_shared<FailCounter>(1);
    auto [a, b] = MakeMemoryStreamPair(ex, options);
    EXPECT_TRUE((co_await a->Write(Bytes("1"))).ok());
    EXPECT_FALSE((co_await a->Write(Bytes("2"))).ok());
    EXPECT_FALSE((co_await a->Write(Bytes("3"))).ok());
  });
}

TEST(MemoryStreamTest, LocalCloseWakesPendingRead) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MakeMemoryStreamPair(ex);
    Result<size_t> read_result = size_t{0};
    bool done = false;
    // The reader captures its own copy of the shared pointer, which keeps the stream alive while
    // the read is pending; read_result and done are references into the enclosing coroutine.
    asio::co_spawn(
        ex,
        [&, a = a]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(8);
          read_result = co_await a->ReadSome(buf);
          done = true;
        },
        asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    // Suspending here lets the reader start and block in ReadSome, so that the close below meets a
    // read that is already pending.
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(done);
    (void)co_await a->Close();
    // The timer's expiry has already passed, so this wait adds no delay and merely gives other
    // handlers a turn; the re-armed wait after it allows another millisecond.
    co_await t.async_wait(kUseTuple);  // let the reader run
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    CO_ASSERT_TRUE(done);
    EXPECT_FALSE(read_result.ok());
  });
}

// Connected loopback TCP pair.
asio::awaitable<std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>>> TcpPair(
    asio::any_io_executor ex) {
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the connecting
  // side.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  // The acceptor is already listening, so the system can complete the connection before accept is
  // called; connecting and accepting one after the other does not deadlock.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::make_pair(std::make_shared<TcpStream>(std::move(client)),
                           std::make_shared<TcpStream>(std::move(server)));
}

TEST(TcpStreamTest, ExchangesBytesAndReportsAddresses) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [c, s] = co_await TcpPair(ex);
    EXPECT_EQ(c->RemoteAddress(), s->LocalAddress());
    // rfind with position 0 can match only at the start, making this a prefix test; the port after
    // the colon differs from run to run.
    EXPECT_EQ(c->LocalAddress().ToString().rfind("127.0.0.1:", 0), 0u);
    EXPECT_TRUE((co_await c->Write(Bytes("ping"))).ok());
    std::vector<uint8_t> buf(4);
    EXPECT_TRUE((co_await ReadFull(*s, buf)).ok());
    (void)co_await c->Close();
    Result<size_t> eof = co_await s->ReadSome(buf);
    CO_ASSERT_TRUE(!(eof.ok()));
    EXPECT_TRUE(IsEof(eof.error()));
  });
}

TEST(TcpStreamTest, ReadDeadlineTimesOut) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [c, s] = co_await TcpPair(ex);
    CO_ASSERT_TRUE(s->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20)).ok());
    std::vector<uint8_t> buf(4);
    Result<size_t> r = co_await s->ReadSome(buf);
    CO_ASSERT_TRUE(!(r.ok()));
    EXPECT_TRUE(IsTimeout(r.error()));
    // The deadline is an absolute time that has already passed and is still set, so a new wait has
    // to fail too.
    Status ready = co_await s->WaitReadable();
    EXPECT_TRUE(!ready.ok() && IsTimeout(ready.error())) << "waiting obeys the deadline too";
    // A cleared deadline lets the next read wait for data.
    CO_ASSERT_TRUE(s->SetReadDeadline(kNoDeadline).ok());
    (void)co_await c->Write(Bytes("x"));
    EXPECT_TRUE((co_await s->WaitReadable()).ok());
    // WaitReadable consumed nothing, so the single byte is still there for this read.
    r = co_await s->ReadSome(buf);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);
    // The end of the stream is readable too: the read reports it.
    (void)co_await c->Close();
    EXPECT_TRUE((co_await s->WaitReadable()).ok());
    r = co_await s->ReadSome(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_TRUE(IsEof(r.error()));
  });
}

TEST(TcpStreamTest, WaitSeesBytesWhoseEventWentBy) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [c, s] = co_await TcpPair(ex);
    std::vector<uint8_t> buf(16);
    (void)co_await c->Write(Bytes("a"));
    CO_ASSERT_TRUE((co_await s->WaitReadable()).ok());  // the socket joins the reactor
    CO_ASSERT_TRUE((co_await s->ReadSome(buf)).ok());
    (void)co_await c->Write(Bytes("waiting"));
    // The loop runs while nothing waits on the socket: its readiness event is spent.
    asio::steady_timer pause(ex, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    // The five-second limit turns a missed wake-up into a failed check instead of a test that
    // hangs.
    CO_ASSERT_TRUE(s->SetReadDeadline(Clock::now() + std::chrono::seconds(5)).ok());
    Status ready = co_await s->WaitReadable();
    EXPECT_TRUE(ready.ok()) << "bytes already queued must not wait for more";
    Result<size_t> r = co_await s->ReadSome(buf);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7u);
  });
}

TEST(TcpStreamTest, DeadlineEndsOnlyItsOwnOperationAndYieldsToCancellation) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [c, s] = co_await TcpPair(ex);
    // Starts a delayed write and returns at once. The inner lambda captures by value because it
    // outlives this call: the stream and the text must last until the timer fires and the write
    // ends.
    auto after = [ex](std::chrono::milliseconds d, std::shared_ptr<TcpStream> to,
                      std::string text) {
      asio::co_spawn(
          ex,
          [ex, d, to, text]() -> asio::awaitable<void> {
            asio::steady_timer t(ex, d);
            co_await t.async_wait(kUseTuple);
            (void)co_await to->Write(Bytes(text));
          },
          asio::detached);
    };
    std::vector<uint8_t> buf(16);
    // A read that ends before its deadline leaves nothing behind that could end a later one.
    CO_ASSERT_TRUE(s->SetReadDeadline(Clock::now() + std::chrono::milliseconds(30)).ok());
    after(std::chrono::milliseconds(0), c, "a");
    Result<size_t> r = co_await s->ReadSome(buf);
    CO_ASSERT_TRUE(r.ok());
    CO_ASSERT_TRUE(s->SetReadDeadline(Clock::now() + std::chrono::seconds(5)).ok());
    // The byte comes at about 80 ms, after the first read's 30 ms mark but far inside the new
    // limit, so a leftover timer from the first read would show up as a timeout here.
    after(std::chrono::milliseconds(80), c, "b");
    r = co_await s->ReadSome(buf);
    // (the first read's deadline passes while the second waits)
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);

    // A write that cannot finish (nobody reads) ends at its deadline.
    CO_ASSERT_TRUE(c->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50)).ok());
    // 32 << 20 is 33,554,432 bytes, meant to exceed what the socket buffers of both ends take
    // while s reads nothing.
    std::vector<uint8_t> big(32 << 20);
    Result<size_t> w = co_await c->Write(big);
    EXPECT_TRUE(!w.ok() && IsTimeout(w.error()));

    // A cancelled task (a task group closing) ends a read long before its deadline.
    auto [c2, s2] = co_await TcpPair(ex);
    // A fresh pair is used because a failed write leaves c unusable. The signal reaches the
    // spawned coroutine through the slot bound to its completion token.
    asio::cancellation_signal cancel;
    std::optional<Result<size_t>> cancelled;
    const auto started = Clock::now();
    asio::co_spawn(
        ex,
        [&, s2 = s2]() -> asio::awaitable<void> {
          (void)s2->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
          cancelled = co_await s2->ReadSome(buf);
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(kUseTuple);
    cancel.emit(asio::cancellation_type::terminal);
    // Polls for at most 100 waits of 10 ms, about one second, and stops as soon as the reader has
    // stored its result.
    for (int i = 0; i < 100 && !cancelled; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kUseTuple);
    }
    CO_ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->ok());
    EXPECT_FALSE(IsTimeout(cancelled->error()));
    // Two seconds lies well below the five-second read deadline, so passing shows that the
    // cancellation ended the read.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  });
}

// Vectored reads and writes keep the byte order across part boundaries, a full socket (the rest
// waits for room), and lists longer than one system call takes.
TEST(TcpStreamTest, WritePartsAndReadNowKeepOrderAcrossAFullSocket) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [c, s] = co_await TcpPair(ex);
    // 20 parts (more than one call takes) of uneven sizes, 12 MiB in all: more than loopback
    // buffers hold, so the write has to wait for the reader.
    std::vector<uint8_t> data(12 << 20);
    // i * 7 alone repeats every 256 bytes; adding i / 4093 shifts the pattern, so a block moved by
    // 256 bytes or so can be noticed. Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo
    // 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    std::vector<std::span<const uint8_t>> parts;
    // Sizes grow by 97 * 331 = 32107: 1, 32108, 64215 and so on. Parts 0 to 18 cover 5,490,316
    // bytes, and part 19 takes the remaining 7,092,596.
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      const size_t size =
          i == 19 ? data.size() - at : std::min<size_t>(1 + i * 97 * 331, data.size() - at);
      parts.push_back(std::span<const uint8_t>(data.data() + at, size));
      at += size;
    }
    std::optional<Result<size_t>> written;
    asio::co_spawn(
        ex,
        [&, c = c]() -> asio::awaitable<void> {
          // The result is stored before the close, so once the reader has seen EOF, written is
          // known to be set.
          written = co_await c->WriteParts(ConstParts(parts.data(), parts.size()));
          (void)co_await c->Close();
        },
        asio::detached);
    // Read into three parts per call, sized so that reads end at odd places.
    std::vector<uint8_t> got;
    std::array<uint8_t, 1000> a;
    std::array<uint8_t, 70001> b;
    std::array<uint8_t, 3> tail;
    for (;;) {
      // One call can fill up to 1000 + 70001 + 3 = 71004 bytes, the buffers being filled in this
      // order.
      const std::array<std::span<uint8_t>, 3> into{a, b, tail};
      Result<size_t> n = s->ReadNow(MutableParts(into.data(), into.size()));
      if (!n.ok()) {
        EXPECT_TRUE(IsEof(n.error())) << n.error().message;
        break;
      }
      // Zero means nothing is waiting, not the end. ReadNow does not suspend, so this wait is also
      // what lets the writer coroutine continue.
      if (*n == 0) {
        CO_ASSERT_TRUE((co_await s->WaitReadable()).ok());
        continue;
      }
      // Splits the count over the buffers in fill order: 1500 bytes would be 1000 from a, 500 from
      // b and none from tail.
      size_t left = *n;
      for (std::span<uint8_t> part : into) {
        const size_t take = std::min(left, part.size());
        got.insert(got.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(take));
        left -= take;
      }
    }
    CO_ASSERT_TRUE(written.has_value() && written->ok());
    EXPECT_EQ(**written, data.size());
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
  });
}

TEST(AddressTest, Formats) {
  EXPECT_EQ(Address{}.ToString(), ":0");
  EXPECT_EQ((Address{"tcp", asio::ip::make_address("::1"), 80}).ToString(), "[::1]:80");
  EXPECT_EQ((Address{"udp", asio::ip::make_address("10.0.0.1"), 53}).ToString(), "10.0.0.1:53");
}

}  // namespace
}  // namespace ph::net
