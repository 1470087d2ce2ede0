/*
 * Drives the bridge over loopback sockets, with a TcpService or an unusable address behind it and
 * a WebSocket or raw TCP client in front. Each test body is one coroutine under RunBounded, so
 * client, bridge and service take turns on a single thread. An end seen by one side reaches the
 * others only after further turns of the loop, which is why pair and connection counts are mostly
 * polled with WaitUntil. Where there is a service, the bridge is closed before it, so no pair is
 * left using it.
 */
#include "bridge/tcp2ws.h"

#include <gtest/gtest.h>

#include <regex>

#include "bridge/test_util.h"
#include "net/encoding.h"

namespace ph::bridge {
namespace {

using namespace ph::bridge::testing;
using namespace asio::experimental::awaitable_operators;

// Sends a raw request to the bridge and returns the status of its answer (0 when none came).
asio::awaitable<int> StatusOf(std::string address, std::string request) {
  Result<std::shared_ptr<net::TcpStream>> tcp = co_await DialLoopback(address);
  if (!tcp.ok()) co_return 0;
  Result<size_t> written = co_await (*tcp)->Write(AsBytes(request));
  if (!written.ok()) co_return 0;
  std::string buffered;
  // Only the head is read before closing, so after a 101 the client leaves at once and the bridge
  // has to cope with a WebSocket that ends early.
  Result<std::string> head_text = co_await http::ReadHttpHead(**tcp, buffered, false);
  (void)co_await (*tcp)->Close();
  if (!head_text.ok()) co_return 0;
  Result<http::HttpHead> head = http::ParseResponseHead(*head_text);
  co_return head.ok() ? head->status : 0;
}

// The three transfers overlap, and each payload has its own seed, so bytes that crossed between
// pairs would show as a mismatch. At up to 32 KiB a frame, the 300 KiB payload comes back in at
// least ten frames, while the third covers a single byte.
TEST(Tcp2WsTest, ConcurrentPairsAreByteExactEachOverItsOwnServiceConnection) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    ServedBridge served(ex, service.address());

    Result<std::shared_ptr<net::Stream>> a = co_await DialWs(served.address());
    Result<std::shared_ptr<net::Stream>> b = co_await DialWs(served.address());
    Result<std::shared_ptr<net::Stream>> c = co_await DialWs(served.address());
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(c);
    const std::string da = RandomPayload(300 * 1024, 1);
    const std::string db = RandomPayload(200 * 1024, 2);
    const std::string dc = RandomPayload(1, 3);
    auto [ba, bb, bc] = co_await (WriteAndReadBack(**a, da) && WriteAndReadBack(**b, db) &&
                                  WriteAndReadBack(**c, dc));
    // Comparing inside EXPECT_TRUE keeps a failure message to the sizes instead of printing
    // hundreds of KiB of random bytes.
    EXPECT_TRUE(ba == da) << "pair a: " << ba.size() << " of " << da.size() << " bytes";
    EXPECT_TRUE(bb == db) << "pair b: " << bb.size() << " of " << db.size() << " bytes";
    EXPECT_TRUE(bc == dc);
    // No polling is needed here: every pair has already echoed data, so all three are accepted and
    // joined.
    EXPECT_EQ(service.accepted(), 3u);
    EXPECT_EQ(served.bridge().peer_count(), 3u);

    (void)co_await (*a)->Close();
    (void)co_await (*b)->Close();
    (void)co_await (*c)->Close();
    EXPECT_TRUE(co_await WaitUntil([&] { return served.bridge().peer_count() == 0; }));
    co_await served.Close();
    co_await service.Close();
  });
}

// A client that ends its sending side still gets every byte the service sends back, then the
// end of the stream; the pair is gone after both sides have ended.
TEST(Tcp2WsTest, ClientHalfCloseGetsEveryEchoedByteThenTheEnd) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    ServedBridge served(ex, service.address());
    // With 8 KiB pieces, 1000 bytes go out in one write, 200 KiB in 25, and the last round ends
    // its side after a single byte.
    const std::vector<size_t> sizes = {1000, 200 * 1024, 1};
    for (size_t i = 0; i < sizes.size(); ++i) {
      Result<std::shared_ptr<net::Stream>> ws = co_await DialWs(served.address());
      CO_ASSERT_OK(ws);
      const std::string sent = RandomPayload(sizes[i], static_cast<uint32_t>(20 + i));
      // Echo stops copying only when the half-close reaches the service, then closes. An orderly
      // EOF here therefore shows that the end travelled through the bridge both ways.
      auto [back, eof] = co_await HalfCloseAndReadToEnd(**ws, sent);
      EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes";
      EXPECT_TRUE(eof) << sent.size() << " bytes: the stream ended with an error";
      (void)co_await (*ws)->Close();
    }
    EXPECT_TRUE(co_await WaitUntil([&] { return served.bridge().peer_count() == 0; }));
    // The service lives across all rounds, so its count of finished handlers must reach 3.
    EXPECT_TRUE(co_await WaitUntil([&] { return service.finished() == sizes.size(); }));
    co_await served.Close();
    co_await service.Close();
  });
}

// A client frame: masked, as RFC 6455 asks of clients.
std::string ClientFrame(transport::WsOpcode opcode, std::string payload) {
  // The payload is taken by value because masking changes it in place. Each byte is XORed with the
  // mask byte at its index modulo 4: a leading "s" (0x73) becomes 0x73 ^ 0x5a = 0x29.
  transport::WsFrameHeader h;
  h.opcode = opcode;
  h.masked = true;
  h.mask = {0x5a, 0x01, 0xc3, 0x7e};
  h.payload_length = payload.size();
  transport::MaskWsPayload(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()), h.mask, 0);
  return transport::EncodeWsFrameHeader(h) + payload;
}

// Service bytes go out as binary frames of at most 32 KiB; the end of the service's side is our
// close frame, after which the client's data still reaches the service; the connection closes
// once the client's close frame has answered ours.
TEST(Tcp2WsTest, ServiceEndIsACloseFrameAndTheClientStillReachesTheService) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Shared by the service's handler and the test body, so the test can still read what arrived
    // after the handler has returned.
    auto held = std::make_shared<Held>(ex);
    const std::string greeting = RandomPayload(80 * 1024, 7);
    TcpService service(ex, [held, greeting](std::shared_ptr<net::Stream> s) {
      return GreetAndHalfClose(greeting, held, s);
    });
    ServedBridge served(ex, service.address());
    // A client below the WebSocket layer, to see the frames themselves.
    Result<std::shared_ptr<net::TcpStream>> tcp = co_await DialLoopback(served.address());
    CO_ASSERT_OK(tcp);
    // RFC 6455 wants the key to be the Base64 form of exactly 16 bytes, which this text has.
    const std::string key = Base64Encode("0123456789abcdef");
    Result<size_t> sent = co_await (*tcp)->Write(
        AsBytes(transport::BuildWsUpgradeRequest(served.address(), "/ws", key)));
    CO_ASSERT_OK(sent);
    // The service greets at once, so the first frames may arrive in the same read as the 101.
    // ReadHttpHead leaves such bytes here and ReadRawFrame starts from them; a fresh buffer would
    // lose them.
    std::string buffered;
    Result<std::string> head = co_await http::ReadHttpHead(**tcp, buffered, false);
    CO_ASSERT_OK(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 101 ")) << *head;

    std::string payload;
    int frames = 0;
    bool closed = false;
    while (!closed) {
      auto frame = co_await ReadRawFrame(**tcp, buffered);
      CO_ASSERT_OK(frame);
      const transport::WsFrameHeader& h = frame->first;
      EXPECT_FALSE(h.masked);
      if (h.opcode == transport::WsOpcode::kClose) {
        closed = true;
      } else {
        EXPECT_EQ(h.opcode, transport::WsOpcode::kBinary);
        EXPECT_LE(h.payload_length, 32u * 1024);
        payload += frame->second;
        ++frames;
      }
    }
    EXPECT_TRUE(payload == greeting) << payload.size() << " bytes";
    // 80 KiB needs at least 32 + 32 + 16 KiB. There may be more frames, since a read from the
    // service can return less than a full chunk.
    EXPECT_GE(frames, 3);
    EXPECT_EQ(served.bridge().peer_count(), 1u) << "the client's direction still runs";

    // The text opcode shows that the bridge forwards client data whatever its frame type. The
    // close payload is the status code in network byte order: 0x03e8 is 1000, a normal closure.
    const std::string last = ClientFrame(transport::WsOpcode::kText, "still listening?") +
                             ClientFrame(transport::WsOpcode::kClose, std::string("\x03\xe8", 2));
    CO_ASSERT_OK(co_await (*tcp)->Write(AsBytes(last)));
    // HoldUntilEnd sets this after its last read, so received is complete once the wait returns.
    EXPECT_TRUE(co_await held->ended.Wait());
    EXPECT_EQ(held->received, "still listening?");
    EXPECT_TRUE(co_await SeesEnd(**tcp)) << "the bridge closes once both close frames crossed";
    EXPECT_TRUE(co_await WaitUntil([&] { return served.bridge().peer_count() == 0; }));
    co_await served.Close();
    co_await service.Close();
  });
}

// The expected statuses follow the order of checks in ServeWS: path (404), upgrade fields (400),
// then Origin (403). Each refused request breaks just one of these, so its status tells which
// check answered.
TEST(Tcp2WsTest, UpgradeNeedsTheBridgePathAndAnOrigin) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Ends after its last field without the blank line; each case adds that itself, after any fields
  // of its own.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: " +
      Base64Encode("0123456789abcdef") + "\r\n";
  const std::vector<Case> cases = {
      {"no Origin", "GET /ws HTTP/1.1\r\nHost: b\r\n" + upgrade + "\r\n", 403},
      {"Origin null", "GET /ws HTTP/1.1\r\nHost: b\r\nOrigin: null\r\n" + upgrade + "\r\n", 403},
      {"other path", "GET /other HTTP/1.1\r\nHost: b\r\nOrigin: http://b\r\n" + upgrade + "\r\n",
       404},
      {"path below /ws", "GET /ws/x HTTP/1.1\r\nHost: b\r\nOrigin: http://b\r\n" + upgrade + "\r\n",
       404},
      {"not an upgrade", "GET /ws HTTP/1.1\r\nHost: b\r\nOrigin: http://b\r\n\r\n", 400},
      {"with a query",
       "GET /ws?x=1 HTTP/1.1\r\nHost: b\r\nOrigin: https://a.example\r\n" + upgrade + "\r\n", 101},
  };
  // Capturing cases by reference works because RunBounded blocks until the loop is done.
  RunBounded([&cases](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    ServedBridge served(ex, service.address());
    for (const Case& c : cases) {
      EXPECT_EQ(co_await StatusOf(served.address(), c.request), c.status) << c.name;
    }
    // Only the accepted upgrade reached the service.
    EXPECT_TRUE(co_await WaitUntil([&] { return service.accepted() == 1; }));
    co_await served.Close();
    // Checked again after the bridge has closed, when a late dial from a refused request could no
    // longer be missed.
    EXPECT_EQ(service.accepted(), 1u);
    co_await service.Close();
  });
}

TEST(Tcp2WsTest, UnreachableServiceClosesTheWebSocketAndLogsWhy) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string closed = ClosedAddress(ex);
    // One case for each way DialBackend can fail: the connect itself, an empty address, and an
    // address that does not split into host and port.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {closed, "cannot connect to tcp backend: dial tcp " + closed + ": connection refused"},
        {"", "address is empty"},
        {"no-port", "cannot connect to tcp backend: address no-port: missing port in address"},
    };
    for (const auto& [address, why] : cases) {
      ServedBridge served(ex, address);
      ::testing::internal::CaptureStderr();
      Result<std::shared_ptr<net::Stream>> ws = co_await DialWs(served.address());
      bool ended = false;
      // The handshake is expected to succeed even so, because the 101 goes out before the dial. If
      // it fails, ended stays false and the test reports it.
      if (ws.ok()) ended = co_await SeesEnd(**ws);
      // ServeWS logs before it closes the WebSocket, so once the end is seen the line has been
      // captured.
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ended) << "the WebSocket stays open for " << address;
      // regex_match must cover the whole capture and "." does not match a newline, so a second log
      // line, such as the debug message, fails the test.
      static const std::regex kLine(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[tcp2ws\]\[info\] new tcp peer failed: (.*)\n)");
      std::smatch m;
      EXPECT_TRUE(std::regex_match(log, m, kLine)) << log;
      // A failed match leaves m empty and has been reported above.
      if (m.size() == 2) EXPECT_EQ(m[1].str(), why);
      co_await served.Close();
    }
  });
}

TEST(Tcp2WsTest, ClosingTheWebSocketClosesTheServiceConnection) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto held = std::make_shared<Held>(ex);
    TcpService service(ex,
                       [held](std::shared_ptr<net::Stream> s) { return HoldUntilEnd(held, s); });
    ServedBridge served(ex, service.address());
    Result<std::shared_ptr<net::Stream>> ws = co_await DialWs(served.address());
    CO_ASSERT_OK(ws);
    Result<size_t> sent = co_await (*ws)->Write(AsBytes("last words"));
    // Closing straight after the write checks that data already sent still reaches the service
    // ahead of the end.
    CO_ASSERT_OK(sent);
    (void)co_await (*ws)->Close();
    EXPECT_TRUE(co_await held->ended.Wait());
    EXPECT_EQ(held->received, "last words");
    EXPECT_TRUE(co_await WaitUntil([&] { return served.bridge().peer_count() == 0; }));
    co_await served.Close();
    co_await service.Close();
  });
}

// The gateway's Close: the bridge ends its open pairs itself (the server serving it still runs)
// and answers later upgrades 503.
TEST(Tcp2WsTest, CloseEndsOpenPairsAndRefusesLaterUpgrades) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    ServedBridge served(ex, service.address());
    Result<std::shared_ptr<net::Stream>> busy = co_await DialWs(served.address());
    Result<std::shared_ptr<net::Stream>> idle = co_await DialWs(served.address());
    CO_ASSERT_OK(busy);
    CO_ASSERT_OK(idle);
    EXPECT_EQ(co_await WriteAndReadBack(**busy, "ping"), "ping");
    // DialWs returns on the 101, before the service is dialled, and the idle pair has echoed
    // nothing to prove its connection. Closing earlier could cancel that dial, and the count of
    // two would not be reached.
    EXPECT_TRUE(co_await WaitUntil([&] { return service.accepted() == 2; }));

    // Closes the bridge alone. The HTTP server keeps running, so it can still carry the 503 below.
    co_await served.bridge().Close();
    // Needs no polling, since Close returns only after the last served upgrade has ended.
    EXPECT_EQ(served.bridge().peer_count(), 0u);
    EXPECT_TRUE(co_await SeesEnd(**busy));
    EXPECT_TRUE(co_await SeesEnd(**idle));
    // Both service connections were closed by the bridge.
    EXPECT_TRUE(co_await WaitUntil([&] { return service.finished() == 2; }));
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: b\r\nOrigin: http://b\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
        Base64Encode("0123456789abcdef") + "\r\n\r\n";
    EXPECT_EQ(co_await StatusOf(served.address(), upgrade), 503);
    EXPECT_EQ(service.accepted(), 2u);
    // Runs the bridge's Close a second time, which returns because drained stays set.
    co_await served.Close();
    co_await service.Close();
  });
}

}  // namespace
}  // namespace ph::bridge
