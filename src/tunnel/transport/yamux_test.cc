/*
 * Tests the yamux framing and sessions at three levels: pure header encoding, one session against
 * a scripted raw connection, and two sessions talking over loopback TCP. The scripted tests feed
 * hand-built frames into one end of a memory pair and compare the bytes the session writes to the
 * other end. The TCP tests start detached tasks that write, echo or join streams and report
 * through counters and flags in the test's own coroutine, so a test has to wait for those tasks
 * before its locals go away. Keep-alive is off except where a test is about it, since a stray Ping
 * would disturb exact byte comparisons.
 */
#include "tunnel/transport/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>
#include <string>
#include <vector>

#include "tunnel/wire/join.h"
#include "tunnel/wire/test_util.h"

namespace ph::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wire::testing::AsBytes;
using wire::testing::ReadAll;
using wire::testing::RunCo;

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0003" gives the bytes 0x00 and 0x03. An odd last digit is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds the 12-byte header only. `length` is written as given and not tied to a payload: the
// caller appends the bytes itself, or leaves them out to send a header that announces more than
// follows.
Bytes Frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  FrameHeader header{kYamuxVersion, type, flags, id, length};
  HeaderBytes bytes = EncodeHeader(header);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The same seed gives the same bytes on every run, so a failing stream can be reproduced from its
// index.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  // The tuple completion delivers the wait's error as a value instead of throwing it. The result
  // is dropped, so a cancelled sleep simply ends early.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(net::kUseTuple);
}

// Reads exactly n bytes from a raw stream; empty on failure.
asio::awaitable<Bytes> ReadN(net::Stream& stream, size_t n) {
  // A failed read is also recorded as a test failure, so callers that compare the result, or stop
  // on an empty one, need no message of their own.
  Bytes out(n);
  Status status = co_await net::ReadFull(stream, out);
  if (!status.ok()) {
    ADD_FAILURE() << "raw read: " << status.error().message;
    out.clear();
  }
  co_return out;
}

// Waits (bounded) until `done()` holds.
template <typename F>
asio::awaitable<bool> WaitUntil(F done, std::chrono::milliseconds limit = 5000ms) {
  // The condition is tested before the first sleep, so one that already holds returns without
  // suspending. The limit counts nominal 2 ms sleeps, not elapsed time: 5000ms means 2500 of them,
  // which can take longer on a busy machine. Each sleep hands the executor to the other tasks,
  // without which the condition could not change.
  for (auto waited = 0ms; !done(); waited += 2ms) {
    if (waited >= limit) co_return false;
    co_await SleepFor(2ms);
  }
  co_return true;
}

// Switches off only the periodic keep-alive. The round-trip Pings of window growth are governed by
// stream_window_limit and can still appear.
MuxConfig QuietConfig() {
  MuxConfig config;
  config.enable_keep_alive = false;
  return config;
}

std::shared_ptr<MuxSession> MakeSession(bool client, std::shared_ptr<net::Stream> conn,
                                        asio::any_io_executor ex,
                                        MuxConfig config = QuietConfig()) {
  // Only the chosen branch is evaluated, so `conn` is moved once.
  Result<std::shared_ptr<MuxSession>> session =
      client ? MuxSession::Client(std::move(conn), config, ex)
             : MuxSession::Server(std::move(conn), config, ex);
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function with a
  // result cannot do.
  EXPECT_TRUE(session.ok()) << session.error().message;
  return *session;
}

// ---------------------------------------------------------------------------------------------
// Framing

struct HeaderCase {
  // Names the failing row in the assertion messages.
  std::string_view name;
  FrameHeader header;
  // The 12 header bytes as 24 hex digits: version, type, flags, stream id, length.
  std::string_view hex;
};

TEST(YamuxFramingTest, EncodesAndDecodesExactHeaders) {
  // The values are picked so that a wrong byte order or swapped fields show up. 131072 is
  // 0x00020000, the Ping opaque 0x01020304 has four different bytes, and the last row's id and
  // length differ in their final byte only.
  const HeaderCase cases[] = {
      {"syn", {0, FrameType::kWindowUpdate, kFlagSyn, 1, 0}, "000100010000000100000000"},
      {"ack", {0, FrameType::kWindowUpdate, kFlagAck, 2, 0}, "000100020000000200000000"},
      {"data", {0, FrameType::kData, 0, 3, 5}, "000000000000000300000005"},
      {"window update", {0, FrameType::kWindowUpdate, 0, 5, 131072}, "000100000000000500020000"},
      {"fin", {0, FrameType::kWindowUpdate, kFlagFin, 7, 0}, "000100040000000700000000"},
      {"rst", {0, FrameType::kWindowUpdate, kFlagRst, 9, 0}, "000100080000000900000000"},
      {"ping", {0, FrameType::kPing, kFlagSyn, 0, 0x01020304}, "000200010000000001020304"},
      {"pong", {0, FrameType::kPing, kFlagAck, 0, 0x01020304}, "000200020000000001020304"},
      {"go away protocol error", {0, FrameType::kGoAway, 0, 0, 1}, "000300000000000000000001"},
      {"max id and length",
       {0, FrameType::kData, 0, 0xFFFFFFFF, 0xFFFFFFFE},
       "00000000fffffffffffffffe"},
  };
  for (const HeaderCase& c : cases) {
    // Each row is checked in both directions against a fixed string. A round trip alone would also
    // pass if the encoder and the decoder shared the same mistake.
    HeaderBytes bytes = EncodeHeader(c.header);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Hex(c.hex)) << c.name;
    Result<FrameHeader> decoded = DecodeHeader(bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(*decoded, c.header) << c.name;
  }
  // Near misses: an unknown version or type is a protocol error.
  for (std::string_view hex : {"010000000000000100000000", "000400000000000100000000"}) {
    // The two strings carry version 1 and type 4, each one step past the accepted values.
    // DecodeHeader takes a span of fixed extent, so the size is spelled out for the vector's 12
    // bytes.
    Bytes bytes = Hex(hex);
    EXPECT_FALSE(DecodeHeader(std::span<const uint8_t, 12>(bytes.data(), 12)).ok()) << hex;
  }
}

TEST(YamuxFramingTest, RejectsInvalidConfig) {
  // Each config below departs from the defaults so that one rule is broken: a window of 262143
  // bytes, one under the minimum; a backlog of 0; a growth limit of 524288 below a window of
  // 1048576. The untouched default has to pass, or the three refusals would prove nothing.
  MuxConfig small_window;
  small_window.max_stream_window = kInitialStreamWindow - 1;
  MuxConfig no_backlog;
  no_backlog.accept_backlog = 0;
  MuxConfig limit_below_window;
  limit_below_window.max_stream_window = 1 << 20;
  limit_below_window.stream_window_limit = 512 * 1024;
  EXPECT_TRUE(VerifyConfig(MuxConfig{}).ok());
  EXPECT_FALSE(VerifyConfig(small_window).ok());
  EXPECT_FALSE(VerifyConfig(no_backlog).ok());
  EXPECT_FALSE(VerifyConfig(limit_below_window).ok());
}

// ---------------------------------------------------------------------------------------------
// Scripted peer over a memory pair: the exact bytes on the wire.

TEST(YamuxScriptedTest, ClientStreamLifecycleOnTheWire) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The session owns `conn`; the test plays the peer on `raw`, writing frames by hand and
    // reading what the session sent.
    auto [conn, raw] = net::MakeMemoryStreamPair(ex);
    auto session = MakeSession(true, conn, ex);
    Result<std::shared_ptr<MuxStream>> opened = co_await session->OpenStream();
    // gtest's ASSERT macros contain a plain return, which a coroutine may not use, hence the CO_
    // variant throughout the coroutine bodies.
    CO_ASSERT_TRUE(opened.ok());
    std::shared_ptr<MuxStream> stream = *opened;
    EXPECT_EQ(stream->id(), 1u);
    CO_ASSERT_TRUE((co_await stream->Write(AsBytes("hello"))).ok());
    CO_ASSERT_TRUE((co_await stream->CloseWrite()).ok());
    // No ACK has been sent yet, so this also shows that data and FIN do not wait for one. The
    // SYN's window delta is 0 because max_stream_window equals the initial window, and the FIN
    // travels on an empty WindowUpdate behind the data.
    Bytes expected = Concat({Hex("000100010000000100000000"),  // SYN
                             Hex("000000000000000100000005"),
                             {'h', 'e', 'l', 'l', 'o'},
                             Hex("000100040000000100000000")});  // FIN
    EXPECT_EQ(co_await ReadN(*raw, expected.size()), expected);

    // The peer acknowledges, answers and half-closes; the stream reads the answer, then EOF.
    Bytes answer = Concat({Frame(FrameType::kWindowUpdate, kFlagAck, 1, 0),
                           Frame(FrameType::kData, 0, 1, 5),
                           {'w', 'o', 'r', 'l', 'd'},
                           Frame(FrameType::kWindowUpdate, kFlagFin, 1, 0)});
    (void)co_await raw->Write(answer);
    // ReadAll reports through `end` why it stopped. Without that check a stream reset after
    // "world" would look the same as a proper end.
    Error end;
    EXPECT_EQ(co_await ReadAll(*stream, &end), "world");
    EXPECT_TRUE(net::IsEof(end)) << end.message;
    // Close was not called on the stream: the FIN sent by CloseWrite and the peer's FIN together
    // are enough to drop it from the session.
    EXPECT_EQ(session->NumStreams(), 0u) << "both sides closed: the stream is forgotten";

    CO_ASSERT_TRUE((co_await session->Close()).ok());
    // Close returns after the session's tasks are done, so the GoAway is already in the memory
    // pair and can be read after the connection was closed.
    EXPECT_EQ(co_await ReadN(*raw, 12), Hex("000300000000000000000000"));  // GoAway normal
    EXPECT_TRUE(session->IsClosed());
  });
}

TEST(YamuxScriptedTest, ServerAcceptsAnswersPingsAndGrantsWindow) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [conn, raw] = net::MakeMemoryStreamPair(ex);
    auto session = MakeSession(false, conn, ex);
    // The SYN rides on a data frame with payload, so one frame must both open the stream and
    // deliver its first three bytes.
    Bytes open = Concat({Frame(FrameType::kData, kFlagSyn, 1, 3), {'a', 'b', 'c'}});
    (void)co_await raw->Write(open);
    Result<std::shared_ptr<MuxStream>> accepted = co_await session->AcceptStream();
    CO_ASSERT_TRUE(accepted.ok());
    std::shared_ptr<MuxStream> stream = *accepted;
    Bytes buf(3);
    CO_ASSERT_TRUE((co_await net::ReadFull(*stream, buf)).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
    // The server's first bytes are this ACK, an empty WindowUpdate for stream 1.
    EXPECT_EQ(co_await ReadN(*raw, 12), Hex("000100020000000100000000"));  // ACK
    (void)co_await raw->Write(Frame(FrameType::kPing, kFlagSyn, 0, 0x01020304));
    // The answer repeats the opaque value and swaps the SYN flag for ACK.
    EXPECT_EQ(co_await ReadN(*raw, 12), Hex("000200020000000001020304"));  // pong

    // Consuming half the window sends one update for exactly what was consumed.
    const uint32_t half = kInitialStreamWindow / 2;
    // The three bytes read earlier were too few to be credited on their own, so 131069 more bring
    // the sum to 131072. That is exactly half the window, while a round-trip sample starts above
    // half, so no Ping is expected here.
    Bytes bulk = Concat({Frame(FrameType::kData, 0, 1, half - 3), Bytes(half - 3, 'x')});
    (void)co_await raw->Write(bulk);
    Bytes sink(half - 3);
    CO_ASSERT_TRUE((co_await net::ReadFull(*stream, sink)).ok());
    // Length 0x00020000 is 131072: the 3 early bytes and the 131069 later ones in a single update.
    EXPECT_EQ(co_await ReadN(*raw, 12), Hex("000100000000000100020000"));
    CO_ASSERT_TRUE((co_await session->Close()).ok());
  });
}

// The window of a stream grows while its reader keeps up with a peer that has much of the window
// in flight, measured over one round trip (a Ping with the top bit set that the peer answers).
struct GrowthCase {
  std::string_view name;
  uint32_t window_limit;  // MuxConfig::stream_window_limit
  uint64_t budget;        // MuxConfig::session_window_budget
  bool reader_keeps_up;   // the stream is read before the round trip ends
  // Whether the first burst should start a round-trip sample. With a limit equal to the window
  // there is nothing to grow, so no Ping is sent.
  bool expect_ping;
  // ReceiveWindow() once the round trip has been answered.
  uint32_t expect_window;
};

// Reads frames the session writes until window updates for stream 1 add up to `credit`; the
// opaque of a round-trip Ping seen on the way goes to `ping`.
asio::awaitable<bool> ReadCredit(net::Stream& raw, uint64_t* granted, uint64_t credit,
                                 uint32_t* ping) {
  // `granted` keeps its value between calls and `credit` is the total since the stream began, not
  // the amount still to come. If the total has already been reached, nothing is read and the call
  // cannot block. Only headers are parsed, which works because the session sends no payload in
  // this test.
  while (*granted < credit) {
    Bytes bytes = co_await ReadN(raw, kYamuxHeaderSize);
    if (bytes.empty()) co_return false;
    Result<FrameHeader> header =
        DecodeHeader(std::span<const uint8_t, kYamuxHeaderSize>(bytes.data(), kYamuxHeaderSize));
    if (!header.ok()) co_return false;
    // A Ping carries its opaque value in the length field. The SYN test skips answers to the
    // test's own Pings.
    if (header->type == FrameType::kPing && (header->flags & kFlagSyn)) *ping = header->length;
    if (header->type == FrameType::kWindowUpdate && header->stream_id == 1) {
      *granted += header->length;
    }
  }
  // More credit than asked for fails as well: a session that grants too much is as wrong as one
  // that grants too little.
  co_return *granted == credit;
}

TEST(YamuxScriptedTest, WindowGrowsOnlyWhileTheReaderKeepsUp) {
  // At 16 KiB a frame the initial window of 262144 bytes holds 16 frames. 12 frames (196608) are
  // above half of it, and 8 frames (131072) are exactly half, the least that can count for growth.
  constexpr uint32_t kFrame = 16 * 1024;
  // Each row changes one condition of growth. Doubling needs 262144 bytes of budget, so a budget
  // of 131072 holds the window at its old size although the Ping is sent and the reader keeps up.
  const GrowthCase cases[] = {
      {"reader keeps up", 16 << 20, 64 << 20, true, true, 2 * kInitialStreamWindow},
      {"reader behind", 16 << 20, 64 << 20, false, true, kInitialStreamWindow},
      {"session budget spent", 16 << 20, kInitialStreamWindow / 2, true, true,
       kInitialStreamWindow},
      {"fixed window", kInitialStreamWindow, 64 << 20, true, false, kInitialStreamWindow},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto streams = net::MakeMemoryStreamPair(ex);
      std::shared_ptr<net::Stream> conn = streams.first;
      std::shared_ptr<net::Stream> raw = streams.second;
      MuxConfig config = QuietConfig();
      config.stream_window_limit = c.window_limit;
      config.session_window_budget = c.budget;
      auto session = MakeSession(false, conn, ex, config);
      (void)co_await raw->Write(Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0));
      Result<std::shared_ptr<MuxStream>> accepted = co_await session->AcceptStream();
      CO_ASSERT_TRUE(accepted.ok());
      std::shared_ptr<MuxStream> stream = *accepted;
      EXPECT_EQ(co_await ReadN(*raw, 12), Hex("000100020000000100000000"));  // ACK

      // All frames go out in one Write. The lambda is a coroutine that captures by reference, so
      // it has to be awaited while the test's locals are alive, as both calls do.
      auto send_frames = [&](int count) -> asio::awaitable<void> {
        Bytes bytes;
        for (int i = 0; i < count; ++i) {
          Bytes frame = Concat({Frame(FrameType::kData, 0, 1, kFrame), Bytes(kFrame, 'x')});
          bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        (void)co_await raw->Write(bytes);
      };
      auto consume = [&](size_t n) -> asio::awaitable<bool> {
        Bytes sink(n);
        Status read = co_await net::ReadFull(*stream, sink);
        co_return read.ok();
      };
      // Three quarters of the window arrive at once (more than half of it in flight: a round
      // trip starts), and the reader takes them; the credit goes back.
      uint64_t granted = 0;
      // Zero stands for no Ping seen, which the later steps rely on when they decide whether to
      // answer.
      uint32_t ping = 0;
      // 196608 bytes leave the peer only 65536 of its window.
      co_await send_frames(12);
      CO_ASSERT_TRUE(co_await consume(12 * kFrame));
      // The credit has to be back before the next burst: 8 frames are 131072 bytes and would
      // overrun the 65536 left, ending the session with a protocol error. Credit is returned in
      // quarters of 65536, and 196608 is three of them, so the exact total can be reached.
      CO_ASSERT_TRUE(co_await ReadCredit(*raw, &granted, 12 * kFrame, &ping));
      EXPECT_EQ(ping != 0, c.expect_ping);
      // The top bit keeps these Pings apart from keep-alive ones, whose first opaque is 1.
      if (ping != 0) EXPECT_TRUE(ping & 0x80000000u) << ping;
      // Half the window more arrives before the Ping's answer.
      co_await send_frames(8);
      uint64_t consumed = 12 * kFrame;
      // In the "reader behind" case these 131072 bytes stay buffered when the Ping is answered.
      // That is what must stop the growth, although as much data arrived as in the first case.
      if (c.reader_keeps_up) {
        CO_ASSERT_TRUE(co_await consume(8 * kFrame));
        consumed += 8 * kFrame;
        CO_ASSERT_TRUE(co_await ReadCredit(*raw, &granted, consumed, &ping));
      }
      // The answer ends the round trip, and the session decides on growth when it arrives. It must
      // repeat the opaque value read above; the fixed-window case has no Ping to answer.
      if (ping != 0) (void)co_await raw->Write(Frame(FrameType::kPing, kFlagAck, 0, ping));
      // A Ping of our own as a barrier: its answer comes after the one above was handled.
      (void)co_await raw->Write(Frame(FrameType::kPing, kFlagSyn, 0, 7));
      // Updates written ahead of the barrier's answer are added to `granted`. If they were
      // dropped, the total checked at the end could not be reached, because each frame can be read
      // only once.
      for (;;) {
        Bytes bytes = co_await ReadN(*raw, kYamuxHeaderSize);
        CO_ASSERT_TRUE(!bytes.empty());
        if (bytes == Hex("000200020000000000000007")) break;
        Result<FrameHeader> header = DecodeHeader(
            std::span<const uint8_t, kYamuxHeaderSize>(bytes.data(), kYamuxHeaderSize));
        if (header.ok() && header->type == FrameType::kWindowUpdate) granted += header->length;
      }
      // Reading the window directly is valid only after the barrier. Before it the session might
      // not have handled the Ping's answer yet.
      EXPECT_EQ(stream->ReceiveWindow(), c.expect_window);
      if (c.expect_window > kInitialStreamWindow) {
        // The larger window is granted at once: everything consumed plus the whole new window,
        // less the initial window the peer started with.
        const uint64_t total = consumed + c.expect_window - kInitialStreamWindow;
        // In the growing case the total is 327680 + 524288 - 262144 = 589824 bytes. The loop above
        // may already have collected it all, and then this returns without reading.
        CO_ASSERT_TRUE(co_await ReadCredit(*raw, &granted, total, &ping));
      }
      CO_ASSERT_TRUE((co_await session->Close()).ok());
    });
  }
}

// Sends `frames` from a scripted client to a server session and checks what the server answers
// before it closes the connection.
struct ViolationCase {
  std::string_view name;
  // Raw bytes, so a case can also hold a header no session would write, or one without the payload
  // it announces.
  Bytes frames;
  Bytes answer;  // what the server writes in reply, up to the end of the connection
};

TEST(YamuxScriptedTest, ProtocolViolationsEndTheSessionWithGoAway) {
  // 262144 bytes, the window QuietConfig leaves in place. No case accepts the stream or reads from
  // it, so no credit comes back.
  const uint32_t w = kInitialStreamWindow;
  const Bytes go_away_protocol = Hex("000300000000000000000001");
  // The first row fills the window exactly and adds one byte. The second sends a bare header, so
  // the announced length alone must be refused without waiting for a payload. Id 2 is even and
  // belongs to the server, so a client may not open it. The answers hold no ACK because that is
  // sent when a stream is accepted.
  const ViolationCase cases[] = {
      {"data beyond the window",
       Concat({Frame(FrameType::kData, kFlagSyn, 1, w),
               Bytes(w, 'x'),
               Frame(FrameType::kData, 0, 1, 1),
               {'y'}}),
       go_away_protocol},
      {"frame larger than any window", Frame(FrameType::kData, kFlagSyn, 1, w + 1),
       go_away_protocol},
      {"SYN with the server's own parity", Frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0),
       go_away_protocol},
      {"duplicate SYN",
       Concat({Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0),
               Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0)}),
       go_away_protocol},
      {"unknown frame type", Hex("000700000000000000000000"), go_away_protocol},
  };
  for (const ViolationCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [conn, raw] = net::MakeMemoryStreamPair(ex);
      auto session = MakeSession(false, conn, ex);
      (void)co_await raw->Write(c.frames);
      // The session ends on its own here. No Close is called, so a violation that went unnoticed
      // would leave the test waiting at this point.
      co_await session->WaitClosed();
      // Reading to the end of the connection proves two things at once: nothing follows the
      // GoAway, and the session closed its connection.
      EXPECT_EQ(co_await ReadAll(*raw), std::string(c.answer.begin(), c.answer.end()));
      EXPECT_NE(session->CloseReason().message.find("protocol error"), std::string::npos)
          << session->CloseReason().message;
      // The kind is the same as for a lost connection, so callers can handle every session loss
      // alike; the message tells the causes apart.
      EXPECT_EQ(session->CloseReason().kind, Error::Kind::kDisconnected);
      EXPECT_FALSE((co_await session->OpenStream()).ok());
    });
  }
}

TEST(YamuxScriptedTest, AcceptBacklogOverflowIsRefusedWithRst) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [conn, raw] = net::MakeMemoryStreamPair(ex);
    MuxConfig config = QuietConfig();
    config.accept_backlog = 2;
    auto session = MakeSession(false, conn, ex, config);
    // With a backlog of 2, streams 1 and 3 fill it and 5 is one too many. The refused SYN carries
    // two payload bytes, which the session must still consume, or it would take "no" for the start
    // of the next header.
    Bytes syns = Concat({Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0),
                         Frame(FrameType::kWindowUpdate, kFlagSyn, 3, 0),
                         Frame(FrameType::kData, kFlagSyn, 5, 2),
                         {'n', 'o'}});
    (void)co_await raw->Write(syns);
    // This is the first frame on the wire: streams 1 and 3 wait in the queue and have not been
    // acknowledged yet.
    EXPECT_EQ(co_await ReadN(*raw, 12), Hex("000100080000000500000000"));  // RST for 5
    // The refused stream's data was skipped; the session goes on and the backlog drains.
    for (uint32_t id : {1u, 3u}) {
      Result<std::shared_ptr<MuxStream>> accepted = co_await session->AcceptStream();
      CO_ASSERT_TRUE(accepted.ok());
      EXPECT_EQ((*accepted)->id(), id);
    }
    EXPECT_FALSE(session->IsClosed());
    CO_ASSERT_TRUE((co_await session->Close()).ok());
  });
}

TEST(YamuxScriptedTest, KeepAliveTimeoutWithSilentPeerClosesSession) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [conn, raw] = net::MakeMemoryStreamPair(ex);
    // Starts from the plain defaults because QuietConfig would turn the keep-alive off. With these
    // times the Ping goes out after about 20 ms and the session gives up about 100 ms later.
    MuxConfig config;
    config.keep_alive_interval = 20ms;
    config.connection_write_timeout = 100ms;
    auto session = MakeSession(true, conn, ex, config);
    Result<std::shared_ptr<MuxStream>> stream = co_await session->OpenStream();
    CO_ASSERT_TRUE(stream.ok());
    co_await session->WaitClosed();  // bounded by the keep-alive timeout
    EXPECT_EQ(session->CloseReason().message, kErrKeepAliveTimeout);
    Bytes buf(1);
    // The stream was opened before the loss, so its read must report the session's error rather
    // than wait for data.
    Result<size_t> read = co_await (*stream)->ReadSome(buf);
    CO_ASSERT_TRUE(!read.ok());
    EXPECT_FALSE(net::IsEof(read.error())) << "session loss is not a clean end of stream";
    EXPECT_EQ(read.error().kind, Error::Kind::kDisconnected);
    // The peer saw the SYN and one ping, nothing after it.
    const Bytes expected =
        Concat({Hex("000100010000000100000000"), Hex("000200010000000000000001")});
    // 24 bytes are two bare headers. The SYN comes first because the stream was opened well before
    // the first keep-alive interval had passed.
    EXPECT_EQ(co_await ReadN(*raw, 24), expected);
  });
}

// `data` is held by pointer and must outlive the call, while the stream is kept alive by value. A
// Write without an error counts as complete. CloseWrite leaves the reading side open, so the
// caller can still collect an echo.
asio::awaitable<Status> WriteAllAndFin(std::shared_ptr<MuxStream> stream, const Bytes* data) {
  Result<size_t> n = co_await stream->Write(*data);
  if (!n.ok()) co_return n.error();
  co_return co_await stream->CloseWrite();
}

const Bytes kEchoRequest = {'e', 'c', 'h', 'o', ' ', 'm', 'e'};

// Every operation of the connection failing in turn: the session either completes the exchange
// or ends with an error, and never hangs or leaks.
TEST(YamuxScriptedTest, FailingConnectionAtEveryStepEndsCleanly) {
  bool succeeded = false;
  // Each round lets the connection get one step further before it fails. The loop stops at the
  // first round in which the whole exchange worked; if none of the 64 does, the final check fails.
  for (size_t fail_at = 0; fail_at < 64 && !succeeded; ++fail_at) {
    SCOPED_TRACE("fail_at=" + std::to_string(fail_at));
    RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      net::MemoryStreamOptions failing;
      failing.fail = std::make_shared<net::FailCounter>(fail_at);
      // A 12-byte header takes at least two reads, for example 7 and then 5 bytes.
      failing.max_read = 7;  // short reads split headers and payloads
      auto [a, b] = net::MakeMemoryStreamPair(ex, failing);
      auto client = MakeSession(true, a, ex);
      auto server = MakeSession(false, b, ex);
      asio::co_spawn(
          ex,
          [server]() -> asio::awaitable<void> {
            Result<std::shared_ptr<MuxStream>> s = co_await server->AcceptStream();
            if (!s.ok()) co_return;
            // The server answers only after the client's FIN, which is why the client half-closes
            // before it reads the echo.
            std::string got = co_await ReadAll(**s);
            (void)co_await (*s)->Write(AsBytes(got));
            (void)co_await (*s)->Close();
          },
          asio::detached);
      std::string echoed;
      Result<std::shared_ptr<MuxStream>> s = co_await client->OpenStream();
      // Errors are passed along in `sent`, not asserted, because in most rounds a failure is the
      // expected outcome.
      Status sent = s.ok() ? Status::Ok() : Status(s.error());
      if (sent.ok()) sent = co_await WriteAllAndFin(*s, &kEchoRequest);
      if (sent.ok()) {
        Error end;
        echoed = co_await ReadAll(**s, &end);
        // Both conditions are needed: the full text followed by an error would mean that the end
        // of the stream was lost.
        if (echoed == "echo me" && net::IsEof(end)) succeeded = true;
      }
      // Together: a client whose connection refuses to close ends only when the server does.
      (void)co_await (client->Close() && server->Close());
    });
  }
  EXPECT_TRUE(succeeded);
}

// ---------------------------------------------------------------------------------------------
// Client and server over loopback TCP

struct TcpPair {
  std::shared_ptr<MuxSession> client;
  std::shared_ptr<MuxSession> server;
};

asio::awaitable<TcpPair> ConnectSessions(asio::any_io_executor ex,
                                         MuxConfig config = QuietConfig()) {
  // Port 0 lets the system pick a free port, which local_endpoint() then supplies for the dial, so
  // parallel test runs do not collide.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket dialer(ex);
  // Accept and connect have to run together: awaiting the accept first would wait for a connection
  // nobody has started. The connect yields no value, so the combined result is just the accepted
  // socket.
  asio::ip::tcp::socket accepted =
      co_await (acceptor.async_accept(asio::use_awaitable) &&
                dialer.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  // Without no_delay the kernel may hold back small frames such as window updates while earlier
  // data is unacknowledged, which would slow down the exchanges.
  accepted.set_option(asio::ip::tcp::no_delay(true));
  dialer.set_option(asio::ip::tcp::no_delay(true));
  TcpPair pair;
  pair.client = MakeSession(true, std::make_shared<net::TcpStream>(std::move(dialer)), ex, config);
  pair.server =
      MakeSession(false, std::make_shared<net::TcpStream>(std::move(accepted)), ex, config);
  co_return pair;
}

// Runs `handle(stream)` as a task of its own for every stream the session accepts, until the
// session ends.
template <typename Handler>
asio::awaitable<void> ServeStreams(std::shared_ptr<MuxSession> session, Handler handle) {
  // Handlers run on the same executor as this loop. They are detached and can outlive it, so
  // whatever they refer to must last until they are done.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Result<std::shared_ptr<MuxStream>> s = co_await session->AcceptStream();
    if (!s.ok()) co_return;
    asio::co_spawn(ex, handle(*s), asio::detached);
  }
}

// A failed read, the peer's FIN included, ends the loop, and Close then sends our own FIN. That is
// what lets the other side's ReadAll finish.
asio::awaitable<void> Echo(std::shared_ptr<MuxStream> stream) {
  std::vector<uint8_t> buf(8192);
  for (;;) {
    Result<size_t> n = co_await stream->ReadSome(buf);
    if (!n.ok()) break;
    Result<size_t> written = co_await stream->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!written.ok()) break;
  }
  (void)co_await stream->Close();
}

// Echoes every accepted stream until the session ends.
asio::awaitable<void> EchoServer(std::shared_ptr<MuxSession> session) {
  return ServeStreams(std::move(session), Echo);
}

TEST(YamuxTcpTest, ConcurrentStreamsEchoByteExact) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    asio::co_spawn(ex, EchoServer(pair.server), asio::detached);
    // Stream i carries 1 + (i * 1337) % 263144 bytes. Stream 0 sends 1 byte, stream 196 the most
    // with 262053, and at stream 197 the remainder wraps and gives 246.
    constexpr int kStreams = 200;
    int matched = 0;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // Sizes from 1 byte to just over one window.
            const Bytes data = RandomBytes(1 + (i * 1337) % (kInitialStreamWindow + 1000), i);
            Result<std::shared_ptr<MuxStream>> s = co_await pair.client->OpenStream();
            if (s.ok()) {
              // Sending and receiving run at the same time, so the echo is drained while data is
              // still going out. Neither task throws on a stream error, so both results are
              // available even if one fails.
              auto [sent, echoed] = co_await (WriteAllAndFin(*s, &data) && ReadAll(**s));
              if (sent.ok() && echoed == std::string(data.begin(), data.end())) ++matched;
              (void)co_await (*s)->Close();
            }
            // Counted for failed streams too, so a failure shows up in `matched` at once and not
            // as a 60 second timeout. The tasks refer to locals of the test, which must not go
            // away before this count is complete.
            ++finished;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await WaitUntil([&] { return finished == kStreams; }, 60000ms));
    EXPECT_EQ(matched, kStreams);
    // Polled because a stream leaves the session only when the server's FIN has arrived as well,
    // which may be after the local Close returned.
    EXPECT_TRUE(co_await WaitUntil([&] { return pair.client->NumStreams() == 0; }));
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

// Writes `total` bytes of a pattern keyed by offset in uneven pieces.
asio::awaitable<Status> WritePattern(std::shared_ptr<MuxStream> stream, size_t total, uint8_t key) {
  // The byte at offset o is (o * 31 + key) mod 256; offset 10 with key 1 gives 311, stored as 55.
  // As 31 is odd, the values repeat only after 256 bytes, so lost or repeated data shows unless it
  // is a multiple of that.
  Bytes piece(100000);
  for (size_t done = 0; done < total;) {
    // The first piece has 100000 bytes and the next ones 99995, since `done` then leaves a
    // remainder of 5 by 7. The cuts thus do not line up with 16 KiB frames. The second term trims
    // the last piece to what is left.
    size_t n = std::min(piece.size() - (done % 7), total - done);
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((done + i) * 31 + key);
    Result<size_t> w = co_await stream->Write(std::span<const uint8_t>(piece.data(), n));
    if (!w.ok()) co_return w.error();
    done += n;
  }
  co_return co_await stream->CloseWrite();
}

struct PatternCheck {
  // Doubles as the offset of the next expected byte.
  size_t received = 0;
  bool intact = true;
  // Highest fill level seen at the sampling points, not a continuous maximum.
  size_t max_buffered = 0;
  // Stays false if reading stopped on any error other than the end of the stream.
  bool eof = false;
};

asio::awaitable<void> CheckPattern(std::shared_ptr<MuxStream> stream, uint8_t key,
                                   PatternCheck* check) {
  Bytes buf(64 * 1024);
  for (;;) {
    // Sampled just before a read, when the bytes that arrived during the previous wait have not
    // been taken yet.
    check->max_buffered = std::max(check->max_buffered, stream->BufferedBytes());
    Result<size_t> n = co_await stream->ReadSome(buf);
    if (!n.ok()) {
      check->eof = net::IsEof(n.error());
      co_return;
    }
    for (size_t i = 0; i < *n; ++i) {
      // The expected value comes from the absolute offset, so it does not matter how the reads
      // split the data.
      if (buf[i] != static_cast<uint8_t>((check->received + i) * 31 + key)) check->intact = false;
    }
    check->received += *n;
  }
}

TEST(YamuxTcpTest, BulkTransferBothWaysWithBoundedBuffers) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    // 64 MiB each way is 256 initial windows, so the transfer depends on credit flowing back
    // steadily.
    constexpr size_t kTotal = 64 << 20;
    Result<std::shared_ptr<MuxStream>> c = co_await pair.client->OpenStream();
    CO_ASSERT_TRUE(c.ok());
    Result<std::shared_ptr<MuxStream>> s = co_await pair.server->AcceptStream();
    CO_ASSERT_TRUE(s.ok());
    PatternCheck at_server, at_client;
    // All four tasks must run together, since a writer without its reader would stop at a full
    // window. The checks return nothing, so one status per direction remains.
    auto [up, down] = co_await ((WritePattern(*c, kTotal, 1) && CheckPattern(*s, 1, &at_server)) &&
                                (WritePattern(*s, kTotal, 2) && CheckPattern(*c, 2, &at_client)));
    EXPECT_TRUE(up.ok());
    EXPECT_TRUE(down.ok());
    // The readers keep up, so the windows may grow; what is buffered never exceeds them.
    for (auto [check, stream] : {std::pair{&at_server, *s}, std::pair{&at_client, *c}}) {
      EXPECT_EQ(check->received, kTotal);
      EXPECT_TRUE(check->intact);
      EXPECT_TRUE(check->eof);
      EXPECT_LE(check->max_buffered, size_t{stream->ReceiveWindow()});
      EXPECT_LE(stream->ReceiveWindow(), QuietConfig().stream_window_limit);
    }
    (void)co_await (*c)->Close();
    (void)co_await (*s)->Close();
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

// A joined stream moves its bytes through the copy fast paths: received chunks go to the TCP
// side in gathered writes, the TCP side is read straight into the send batch.
asio::awaitable<std::shared_ptr<net::TcpStream>> DialTcp(asio::any_io_executor ex,
                                                         asio::ip::tcp::endpoint to) {
  asio::ip::tcp::socket socket(ex);
  // A refused connection throws out of this coroutine, so a caller does not get a null stream.
  co_await socket.async_connect(to, asio::use_awaitable);
  co_return std::make_shared<net::TcpStream>(std::move(socket));
}

// Serves TCP connections: echoes each (or, when `echo` is false, reads nothing and holds the
// connection until the test closes it through `held`).
asio::awaitable<void> TcpOrigin(asio::ip::tcp::acceptor& acceptor, bool echo,
                                std::vector<std::shared_ptr<net::TcpStream>>* held) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Closing the acceptor makes the pending accept complete with an error, and that is how the
    // tests stop this loop. The tuple form delivers the error as a value.
    auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
    if (ec) co_return;
    auto conn = std::make_shared<net::TcpStream>(std::move(socket));
    if (!echo) {
      // Keeping a reference holds the socket open. If it were dropped here, the connection would
      // close and the sender would get an error where the test needs it to stall.
      held->push_back(conn);
      continue;
    }
    // The lambda captures nothing and gets the connection as an argument. It is called on the spot
    // and its closure is gone before the coroutine ends, whereas parameters are kept in the
    // coroutine's own frame.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<net::TcpStream> conn) -> asio::awaitable<void> {
          Bytes buf(5000);
          for (;;) {
            Result<size_t> n = co_await conn->ReadSome(buf);
            if (!n.ok()) break;
            if (!(co_await conn->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) break;
          }
          (void)co_await conn->Close();
        }(conn),
        asio::detached);
  }
}

asio::awaitable<void> JoinWithTcp(std::shared_ptr<MuxStream> stream, asio::ip::tcp::endpoint origin,
                                  std::vector<wire::JoinCounts>* counts) {
  auto tcp = co_await DialTcp(co_await asio::this_coro::executor, origin);
  // The TCP side goes first, so into_first counts bytes sent to the origin and into_second those
  // sent back to the stream. An entry appears only when a join has ended, which lets tests wait on
  // the size of the list.
  counts->push_back(co_await wire::Join(tcp, stream));
}

// Joins every accepted stream with a new connection to `origin`; records the counts.
asio::awaitable<void> JoinToOrigin(std::shared_ptr<MuxSession> session,
                                   asio::ip::tcp::endpoint origin,
                                   std::vector<wire::JoinCounts>* counts) {
  // The lambda is an ordinary function that returns another coroutine's awaitable. Its captures
  // are passed on as arguments, so the running join does not refer back to the closure.
  return ServeStreams(std::move(session), [origin, counts](std::shared_ptr<MuxStream> stream) {
    return JoinWithTcp(std::move(stream), origin, counts);
  });
}

TEST(YamuxTcpTest, JoinWithTcpMovesBytesExactlyAndEndsWithTheConnection) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    asio::ip::tcp::acceptor origin(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::shared_ptr<net::TcpStream>> held;
    std::vector<wire::JoinCounts> counts;
    asio::co_spawn(ex, TcpOrigin(origin, true, &held), asio::detached);
    asio::co_spawn(ex, JoinToOrigin(pair.server, origin.local_endpoint(), &counts), asio::detached);
    // Sizes around a frame, a batch and several windows.
    const std::vector<size_t> sizes = {1, 16383, 16384, 16385, 65536 + 5, 3 << 20};
    int matched = 0;
    int finished = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            const Bytes data = RandomBytes(sizes[i], static_cast<uint32_t>(i));
            Result<std::shared_ptr<MuxStream>> s = co_await pair.client->OpenStream();
            if (s.ok()) {
              // No FIN before the echo is back: a join ends both ways with either.
              auto [sent, echoed] = co_await ((*s)->Write(data) && ReadN(**s, data.size()));
              if (sent.ok() && echoed == data) ++matched;
              (void)co_await (*s)->Close();
            }
            ++finished;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await WaitUntil([&] { return finished == static_cast<int>(sizes.size()); }));
    EXPECT_EQ(matched, static_cast<int>(sizes.size()));
    // A client can have its echo before the join behind it has ended, so the counts need a wait of
    // their own.
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return counts.size() == sizes.size(); }));
    // The joins end in no fixed order, so only the sums are compared: 3260422 bytes each way for
    // the six sizes.
    size_t total = 0;
    for (size_t size : sizes) total += size;
    size_t into_origin = 0;
    size_t from_origin = 0;
    for (const wire::JoinCounts& c : counts) {
      into_origin += static_cast<size_t>(c.into_first);
      from_origin += static_cast<size_t>(c.into_second);
    }
    EXPECT_EQ(into_origin, total);
    EXPECT_EQ(from_origin, total);

    // A stream whose origin reads nothing: its join waits in a gathered write holding chunks
    // when the session dies; it ends once the origin goes, with nothing freed under it.
    origin.close();
    asio::ip::tcp::acceptor stuck(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, TcpOrigin(stuck, false, &held), asio::detached);
    TcpPair second = co_await ConnectSessions(ex);
    // The six earlier joins have all recorded their counts by now, so the list can be reused for
    // the single stuck one.
    counts.clear();
    asio::co_spawn(ex, JoinToOrigin(second.server, stuck.local_endpoint(), &counts),
                   asio::detached);
    Result<std::shared_ptr<MuxStream>> s = co_await second.client->OpenStream();
    CO_ASSERT_TRUE(s.ok());
    // 32 MiB is twice the largest window a stream can grow to, so the stream's window cannot take
    // all of it.
    const Bytes big(32 << 20, 0x5a);
    // The stream is captured by value, but `big` by reference, so it has to stay in place until
    // this write ends, which happens when its session is closed.
    asio::co_spawn(
        ex, [s = *s, &big]() -> asio::awaitable<void> { (void)co_await s->Write(big); },
        asio::detached);
    // Once the origin holds the connection, the bytes fill its socket, then the stream's window.
    CO_ASSERT_TRUE(
        co_await WaitUntil([&] { return !held.empty() && second.server->NumStreams() == 1; }));
    // Nothing visible from here tells when the join is blocked in its TCP write, so a fixed pause
    // gives the data time to back up.
    co_await SleepFor(300ms);
    CO_ASSERT_TRUE((co_await second.client->Close()).ok());
    // The session must be able to finish while the join is still stuck; waiting for the join here
    // instead would hang.
    co_await second.server->WaitClosed();
    // Closing the origin's end makes the blocked TCP write fail, and only then can the join finish
    // and record its counts.
    for (auto& conn : held) (void)co_await conn->Close();
    EXPECT_TRUE(co_await WaitUntil([&] { return counts.size() == 1; }));
    stuck.close();
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

TEST(YamuxTcpTest, SlowReaderBlocksTheWriterWithoutLoss) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    // Four windows, 1048576 bytes: one can be delivered unread, the other three need credit from
    // the reader.
    constexpr size_t kTotal = 4 * kInitialStreamWindow;
    Result<std::shared_ptr<MuxStream>> c = co_await pair.client->OpenStream();
    CO_ASSERT_TRUE(c.ok());
    CO_ASSERT_TRUE((co_await (*c)->Write(AsBytes("go"))).ok());
    Result<std::shared_ptr<MuxStream>> s = co_await pair.server->AcceptStream();
    CO_ASSERT_TRUE(s.ok());
    bool write_done = false;
    asio::co_spawn(
        ex,
        [&, stream = *s]() -> asio::awaitable<void> {
          (void)co_await WritePattern(stream, kTotal, 3);
          write_done = true;
        },
        asio::detached);
    // Nobody reads: the writer stops once the window is full, and cannot go on from there.
    CO_ASSERT_TRUE(
        co_await WaitUntil([&] { return (*c)->BufferedBytes() == size_t{kInitialStreamWindow}; }));
    // The client's buffer holds 262144 of the 1048576 bytes and no credit has been returned, so
    // the writer cannot have finished.
    EXPECT_FALSE(write_done);
    // A slow reader then drains everything intact.
    PatternCheck check;
    Bytes buf(16 * 1024);
    // At least 64 reads of 16 KiB are needed. The cap of 10000 turns a stream that keeps giving
    // tiny reads without ending into a failed check.
    for (int i = 0; i < 10000 && !check.eof; ++i) {
      Result<size_t> n = co_await (*c)->ReadSome(buf);
      if (!n.ok()) {
        check.eof = net::IsEof(n.error());
        if (!check.eof) ADD_FAILURE() << "read: " << n.error().message;
        break;
      }
      for (size_t j = 0; j < *n; ++j) {
        if (buf[j] != static_cast<uint8_t>((check.received + j) * 31 + 3)) check.intact = false;
      }
      check.received += *n;
      check.max_buffered = std::max(check.max_buffered, (*c)->BufferedBytes());
      // A short pause on every eighth read gives the writer time to refill the window, so it runs
      // full again and again instead of once.
      if (i % 8 == 0) co_await SleepFor(1ms);
    }
    EXPECT_TRUE(check.eof);
    EXPECT_EQ(check.received, kTotal);
    EXPECT_TRUE(check.intact);
    // Stricter than in the bulk test: the bound is the starting window, not whatever the window
    // may have grown to.
    EXPECT_LE(check.max_buffered, size_t{kInitialStreamWindow});
    EXPECT_TRUE(write_done);
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

TEST(YamuxTcpTest, HalfCloseKeepsTheOtherDirectionOpen) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    Result<std::shared_ptr<MuxStream>> c = co_await pair.client->OpenStream();
    CO_ASSERT_TRUE(c.ok());
    CO_ASSERT_TRUE((co_await (*c)->Write(AsBytes("request"))).ok());
    CO_ASSERT_TRUE((co_await (*c)->CloseWrite()).ok());
    // The FIN closes only the writing side, so this fails although the stream is still usable for
    // reading.
    EXPECT_FALSE((co_await (*c)->Write(AsBytes("late"))).ok()) << "no writes after FIN";
    Result<std::shared_ptr<MuxStream>> s = co_await pair.server->AcceptStream();
    CO_ASSERT_TRUE(s.ok());
    Error end;
    EXPECT_EQ(co_await ReadAll(**s, &end), "request");
    EXPECT_TRUE(net::IsEof(end));
    // The server still writes after the client's FIN, then closes.
    const Bytes reply = RandomBytes(3 * kInitialStreamWindow, 7);
    // The reply is three windows, 786432 bytes. It can only arrive in full if the client still
    // sends window updates after its own FIN. Writing and reading run together for the same
    // reason.
    auto [sent, got] = co_await (WriteAllAndFin(*s, &reply) && ReadAll(**c, &end));
    EXPECT_TRUE(sent.ok());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 786432-byte strings.
    EXPECT_TRUE(got == std::string(reply.begin(), reply.end()));
    EXPECT_TRUE(net::IsEof(end));
    // Neither stream had Close called on it; a FIN in each direction is enough for both sessions
    // to forget it.
    EXPECT_TRUE(co_await WaitUntil([&] { return pair.client->NumStreams() == 0; }));
    EXPECT_TRUE(co_await WaitUntil([&] { return pair.server->NumStreams() == 0; }));
    CO_ASSERT_TRUE((co_await pair.server->Close()).ok());
    co_await pair.client->WaitClosed();
  });
}

TEST(YamuxTcpTest, WaitReadableWakesOnDataAndOnEnd) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    Result<std::shared_ptr<MuxStream>> c = co_await pair.client->OpenStream();
    CO_ASSERT_TRUE(c.ok());
    CO_ASSERT_TRUE((co_await (*c)->Write(AsBytes("x"))).ok());
    Result<std::shared_ptr<MuxStream>> s = co_await pair.server->AcceptStream();
    CO_ASSERT_TRUE(s.ok());
    // Waiting takes nothing from the stream: the one byte is still there for the read below.
    EXPECT_TRUE((co_await (*s)->WaitReadable()).ok());
    Bytes buf(8);
    Result<size_t> n = co_await (*s)->ReadSome(buf);
    CO_ASSERT_TRUE(n.ok() && *n == 1);
    // Nothing more arrives: the wait ends at the read deadline.
    (void)(*s)->SetReadDeadline(net::Clock::now() + 50ms);
    Status idle = co_await (*s)->WaitReadable();
    // The deadline only ends the wait. The stream stays usable once the deadline is lifted, as the
    // next steps show.
    EXPECT_TRUE(!idle.ok() && net::IsTimeout(idle.error()));
    (void)(*s)->SetReadDeadline(net::kNoDeadline);
    // The peer's FIN makes it readable; the read reports the end.
    CO_ASSERT_TRUE((co_await (*c)->CloseWrite()).ok());
    // The wait succeeds although no byte is buffered: a pending end of stream counts as readable,
    // and the error comes from the read itself.
    EXPECT_TRUE((co_await (*s)->WaitReadable()).ok());
    n = co_await (*s)->ReadSome(buf);
    EXPECT_TRUE(!n.ok() && net::IsEof(n.error()));
    (void)co_await (*s)->Close();
    (void)co_await (*c)->Close();
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

// A pending read, a write blocked on the window and a pending accept all fail at once when the
// session ends, whichever side ends it.
TEST(YamuxTcpTest, SessionEndFailsEveryPendingOperation) {
  for (bool close_locally : {true, false}) {
    SCOPED_TRACE(close_locally ? "local close" : "peer close");
    RunCo([close_locally](asio::any_io_executor ex) -> asio::awaitable<void> {
      TcpPair pair = co_await ConnectSessions(ex);
      Result<std::shared_ptr<MuxStream>> reading = co_await pair.client->OpenStream();
      // The read and the write use separate streams, so each one shows on its own that it is
      // woken.
      Result<std::shared_ptr<MuxStream>> writing = co_await pair.client->OpenStream();
      CO_ASSERT_TRUE(reading.ok() && writing.ok());
      // An empty optional means the operation is still pending, which is told apart from one that
      // returned an error.
      std::optional<Result<size_t>> read_result, write_result;
      std::optional<bool> accept_failed;
      // 524288 bytes against a window of 262144. The server accepts no stream and reads nothing,
      // so the write stalls halfway.
      const Bytes big(2 * kInitialStreamWindow, 'z');  // more than the peer lets us send
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            Bytes buf(16);
            read_result = co_await (*reading)->ReadSome(buf);
          },
          asio::detached);
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { write_result = co_await (*writing)->Write(big); },
          asio::detached);
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            accept_failed = !(co_await pair.client->AcceptStream()).ok();
          },
          asio::detached);
      co_await SleepFor(50ms);
      // Without this check an operation that had failed early would pass the later ones, and
      // nothing would show that the session's end woke it.
      EXPECT_FALSE(read_result || write_result || accept_failed) << "all still pending";
      EXPECT_EQ(pair.client->NumStreams(), 2u);
      if (close_locally) {
        CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
      } else {
        CO_ASSERT_TRUE((co_await pair.server->Close()).ok());
        co_await pair.client->WaitClosed();
      }
      CO_ASSERT_TRUE(
          co_await WaitUntil([&] { return read_result && write_result && accept_failed; }));
      EXPECT_FALSE(read_result->ok());
      // An end-of-stream error here would make cut-off data look complete.
      EXPECT_FALSE(net::IsEof(read_result->error())) << read_result->error().message;
      EXPECT_EQ(read_result->error().kind, Error::Kind::kDisconnected);
      EXPECT_FALSE(write_result->ok());
      EXPECT_TRUE(*accept_failed);
      EXPECT_TRUE(pair.client->IsClosed());
      EXPECT_EQ(pair.client->NumStreams(), 0u);
      // Operations started after the end must fail as well and not wait for a session that is
      // gone.
      EXPECT_FALSE((co_await (*reading)->Write(AsBytes("x"))).ok());
      EXPECT_FALSE((co_await pair.client->OpenStream()).ok());
      co_await pair.server->WaitClosed();
      co_await pair.client->WaitClosed();
    });
  }
}

TEST(YamuxTcpTest, KeepAliveAnsweredKeepsSessionOpen) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    MuxConfig config;
    config.keep_alive_interval = 10ms;
    config.connection_write_timeout = 1000ms;
    TcpPair pair = co_await ConnectSessions(ex, config);
    // Many ping rounds, each answered within the timeout (an unanswered one ends the session).
    CO_ASSERT_TRUE(co_await WaitUntil([&] {
      // Ten answers at 10 ms intervals take roughly 100 ms, within the 5 seconds WaitUntil allows.
      // Both sides are counted because each one runs its own keep-alive.
      return pair.client->KeepAlivesAnswered() >= 10 && pair.server->KeepAlivesAnswered() >= 10;
    }));
    EXPECT_FALSE(pair.client->IsClosed());
    EXPECT_FALSE(pair.server->IsClosed());
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

TEST(YamuxTcpTest, GoAwayStopsNewStreamsButNotExistingOnes) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpPair pair = co_await ConnectSessions(ex);
    Result<std::shared_ptr<MuxStream>> c = co_await pair.client->OpenStream();
    CO_ASSERT_TRUE(c.ok());
    CO_ASSERT_TRUE((co_await (*c)->Write(AsBytes("before"))).ok());
    Result<std::shared_ptr<MuxStream>> s = co_await pair.server->AcceptStream();
    CO_ASSERT_TRUE(s.ok());
    CO_ASSERT_TRUE((co_await pair.server->GoAway()).ok());
    // The side that sent the GoAway may not open streams any more either.
    EXPECT_FALSE((co_await pair.server->OpenStream()).ok());
    // Used the other way round: running out of time is the good outcome. The 50 ms also let the
    // GoAway reach the client, so that the OpenStream below meets it.
    bool refused = co_await WaitUntil([&]() { return pair.client->IsClosed(); }, 50ms);
    EXPECT_FALSE(refused) << "GoAway normal does not end the session";
    Result<std::shared_ptr<MuxStream>> late = co_await pair.client->OpenStream();
    CO_ASSERT_TRUE(!late.ok());
    // The exact text tells this refusal from a closed session, which would fail OpenStream too.
    EXPECT_EQ(late.error().message, kErrRemoteGoAway);
    CO_ASSERT_TRUE((co_await (*c)->Write(AsBytes(" after"))).ok());
    CO_ASSERT_TRUE((co_await (*c)->CloseWrite()).ok());
    // The bytes sent before and after the GoAway arrive as one unbroken stream, and the client's
    // FIN still gets through to end the read.
    EXPECT_EQ(co_await ReadAll(**s), "before after");
    CO_ASSERT_TRUE((co_await pair.client->Close()).ok());
    co_await pair.server->WaitClosed();
  });
}

}  // namespace
}  // namespace ph::transport
