/*
 * Exercises the WebSocket transport at two levels: the frame-header and accept-key functions on
 * plain byte strings, and whole streams over in-memory stream pairs. In most stream tests the test
 * plays the peer by hand: RawServerHandshake answers the upgrade, RawFrame builds what the peer
 * sends, and ReadRawFrame takes apart what the stream wrote. The raw helpers use the same header
 * encoder and parser as the stream, so the literal byte strings in the cases are what pins the
 * format independently. Where one side waits for an answer from the other, the peer runs as a
 * separate coroutine on the same executor.
 */
#include "tunnel/transport/websocket_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>

#include "tunnel/wire/test_util.h"

namespace ph::transport {
namespace {

namespace asio = boost::asio;
using wire::testing::AsBytes;
using wire::testing::RunCo;

// The generator's sequence is fixed by its seed, so a failing run repeats with the same bytes.
std::string RandomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The view borrows the string. A temporary argument lives until the end of the full expression, so
// passing one inside a single co_await of a write is fine, but keeping the view beyond that
// statement is not.
std::span<const uint8_t> Span(const std::string& s) { return AsBytes(s); }

// An unmasked (server) or masked (client) frame as raw bytes.
std::string RawFrame(WsOpcode opcode, std::string payload, bool fin = true, bool masked = false) {
  WsFrameHeader h;
  h.fin = fin;
  h.opcode = opcode;
  h.masked = masked;
  h.mask = {0x11, 0x22, 0x33, 0x44};
  h.payload_length = payload.size();
  if (masked) {
    // The payload is this function's own copy, so it can be masked in place; the offset is 0
    // because the whole payload is handled in one go. For example "x" (0x78) under the first mask
    // byte 0x11 goes out as 0x69.
    MaskWsPayload(std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()),
                  h.mask, 0);
  }
  return EncodeWsFrameHeader(h) + payload;
}

// Reads one frame from the raw side and unmasks it.
asio::awaitable<Result<std::pair<WsFrameHeader, std::string>>> ReadRawFrame(net::Stream& raw) {
  // The header is collected one byte at a time until it parses, so nothing belonging to the
  // payload or the next frame is consumed and no leftover has to pass between calls. A masked
  // 13-byte payload takes six single-byte reads (2 + 4 of mask), then one read of 13.
  std::string buf;
  uint8_t byte = 0;
  for (;;) {
    Result<std::optional<WsParsedHeader>> parsed = ParseWsFrameHeader(Span(buf));
    if (!parsed.ok()) co_return parsed.error();
    // An empty optional means the header is still incomplete, as on the first pass with an empty
    // buffer. An error means it can never become valid, so reading on would be pointless.
    if (*parsed) {
      std::string payload((*parsed)->header.payload_length, '\0');
      Status read = co_await net::ReadFull(
          raw, std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()));
      if (!read.ok()) co_return read.error();
      std::string raw_payload = payload;
      if ((*parsed)->header.masked) {
        MaskWsPayload(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()),
            (*parsed)->header.mask, 0);
        EXPECT_TRUE(payload.empty() || raw_payload != payload) << "payload sent in the clear";
      }
      co_return std::make_pair((*parsed)->header, payload);
    }
    Status read = co_await net::ReadFull(raw, std::span<uint8_t>(&byte, 1));
    if (!read.ok()) co_return read.error();
    buf += static_cast<char>(byte);
  }
}

// Plays a server's handshake on the raw side; `accept_override` replaces the correct accept.
asio::awaitable<std::string> RawServerHandshake(net::Stream& raw, std::string accept_override = {},
                                                std::string status = "101 Switching Protocols") {
  std::string buffered;
  Result<std::string> text = co_await http::ReadHttpHead(raw, buffered, true);
  // An empty result stands for a request that could not be read or parsed. ClientWireFormat would
  // then fail on its checks of the text, while FailAfterN ignores the result because there the
  // request may never arrive whole.
  if (!text.ok()) co_return "";
  Result<http::HttpHead> head = http::ParseRequestHead(*text);
  if (!head.ok()) co_return "";
  std::string key = head->Get("Sec-WebSocket-Key");
  std::string accept = accept_override.empty() ? WebSocketAcceptKey(key) : accept_override;
  std::string response =
      "HTTP/1.1 " + status +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
      "\r\n\r\n";
  (void)co_await raw.Write(AsBytes(response));
  // The request goes back as received, so a test can check the exact bytes of its fields.
  co_return *text;
}

TEST(WsFrameTest, HeaderEncodingAndLimits) {
  // RFC 6455 §1.3 example.
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // The lengths sit on both sides of each change of encoding: up to 125 fits the second byte, 126
  // to 65535 takes 2 more bytes, 65536 and up takes 8. The last is the largest length the parser
  // accepts.
  for (uint64_t len : std::vector<uint64_t>{0, 125, 126, 65535, 65536, kMaxWsFramePayload}) {
    for (bool masked : {false, true}) {
      // The final-frame bit follows the parity of the length, so both values are covered: 126
      // gives a final frame, 125 an unfinished one.
      WsFrameHeader h{len % 2 == 0, WsOpcode::kText, masked, {1, 2, 3, 4}, len};
      // An unmasked header has no mask bytes on the wire, so the parser can only return zeros; a
      // leftover mask here would break the equality check below.
      if (!masked) h.mask = {};
      std::string bytes = EncodeWsFrameHeader(h);
      // A masked header for 65536 bytes takes 2 + 8 + 4 = 14 bytes, which is kMaxWsFrameHeader; an
      // unmasked one for 126 takes 2 + 2 = 4.
      EXPECT_EQ(bytes.size(), 2u + (len < 126 ? 0 : len <= 65535 ? 2 : 8) + (masked ? 4 : 0));
      Result<std::optional<WsParsedHeader>> parsed = ParseWsFrameHeader(Span(bytes));
      ASSERT_TRUE(parsed.ok() && *parsed) << len;
      EXPECT_EQ((*parsed)->header, h) << len;
      EXPECT_EQ((*parsed)->size, bytes.size());
      // Every strict prefix asks for more.
      for (size_t cut = 0; cut < bytes.size(); ++cut) {
        Result<std::optional<WsParsedHeader>> partial = ParseWsFrameHeader(Span(bytes).first(cut));
        // A short prefix must be a success without a value, not an error, or a reader receiving a
        // header in pieces would give up on a good peer.
        ASSERT_TRUE(partial.ok());
        EXPECT_FALSE(*partial) << len << " cut " << cut;
      }
    }
  }

  struct Bad {
    std::string name;
    std::string bytes;
  };
  // Each string is given its length because it may hold NUL bytes, at which a bare literal would
  // end. The length faults lie one step past a rule: a ping of 126 bytes, 125 in the 16-bit form,
  // 65535 in the 64-bit form, and the payload limit plus one.
  const std::vector<Bad> bad = {
      {"rsv1", std::string("\xc1\x00", 2)},
      {"opcode 3", std::string("\x83\x00", 2)},
      {"opcode 0xb", std::string("\x8b\x00", 2)},
      {"fragmented ping", std::string("\x09\x00", 2)},
      {"long ping", std::string("\x89\x7e\x00\x7e", 4)},
      {"16-bit length below 126", std::string("\x82\x7e\x00\x7d", 4)},
      {"64-bit length below 65536", std::string("\x82\x7f\0\0\0\0\0\0\xff\xff", 10)},
      {"over the limit", std::string("\x82\x7f\0\0\0\0\x02\0\0\x01", 10)},
      {"top bit of length", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10)},
  };
  for (const Bad& b : bad) EXPECT_FALSE(ParseWsFrameHeader(Span(b.bytes)).ok()) << b.name;
}

// Client and server streams carry random data both ways, writes far above one chunk, over short
// reads.
TEST(WebSocketStreamTest, RoundTripLargeWrites) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    net::MemoryStreamOptions short_reads;
    // With reads this short, one full 32768-byte write chunk needs at least five of them, so
    // payloads are put together across reads.
    short_reads.max_read = 7000;
    net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex, short_reads, short_reads);
    std::shared_ptr<WebSocketStream> server;
    // The server has to run beside the client: the client's handshake waits for the 101 that only
    // this coroutine sends, so awaiting the two in turn would never finish.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          Result<std::shared_ptr<WebSocketStream>> accepted =
              co_await WebSocketAccept(pair.second, "/~!brz");
          EXPECT_TRUE(accepted.ok()) << accepted.error().message;
          if (accepted.ok()) server = *accepted;
        },
        asio::detached);
    Result<std::shared_ptr<WebSocketStream>> client =
        co_await WebSocketClientHandshake(pair.first, "127.0.0.1:7000", "/~!brz");
    CO_ASSERT_TRUE(client.ok());
    CO_ASSERT_TRUE(server != nullptr);

    // The sizes reach all three length encodings. The last is masked and written in ten pieces,
    // nine of 32768 bytes and one of 5088, so the mask position must carry on from piece to piece.
    const std::vector<size_t> sizes = {1, 125, 126, 65535, 65536, 300000};
    std::string sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string chunk = RandomData(sizes[i], static_cast<unsigned>(i));
      // All six writes finish before the server reads anything, so the memory stream has to hold
      // 431323 payload bytes and their headers. The count returned covers the caller's bytes only,
      // not the header.
      Result<size_t> n = co_await (*client)->Write(Span(chunk));
      CO_ASSERT_TRUE(n.ok() && *n == chunk.size());
      sent += chunk;
    }
    // One read spans all six frames: the frame boundaries must not show to the reader.
    std::string got(sent.size(), '\0');
    Status read = co_await net::ReadFull(
        *server, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    CO_ASSERT_TRUE(read.ok());
    EXPECT_TRUE(got == sent);

    // The way back covers the other role, where the server's frames are unmasked.
    std::string reply = RandomData(200000, 99);
    CO_ASSERT_TRUE((co_await server->Write(Span(reply))).ok());
    std::string back(reply.size(), '\0');
    read = co_await net::ReadFull(
        **client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    CO_ASSERT_TRUE(read.ok());
    EXPECT_TRUE(back == reply);

    // Close from the client: the server reads the end of the stream.
    CO_ASSERT_TRUE((co_await (*client)->Close()).ok());
    // The client's close frame must surface as an ordinary end of stream, not as a protocol or
    // connection error.
    uint8_t byte = 0;
    Result<size_t> end = co_await server->ReadSome(std::span<uint8_t>(&byte, 1));
    CO_ASSERT_TRUE(!end.ok());
    EXPECT_TRUE(net::IsEof(end.error())) << end.error().message;
    (void)co_await server->Close();
  });
}

// On the wire: the upgrade request, masked text frames from the client; fragments with a ping in
// the middle are reassembled, the ping answered with a masked pong, a close echoed.
TEST(WebSocketStreamTest, ClientWireFormat) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex);
    net::Stream& raw = *pair.second;
    std::string request;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { request = co_await RawServerHandshake(raw); },
        asio::detached);
    Result<std::shared_ptr<WebSocketStream>> client =
        co_await WebSocketClientHandshake(pair.first, "[::1]:7000", "/~!brz");
    CO_ASSERT_TRUE(client.ok());
    // The 26 characters are the request line (19), its line end (2) and "Host:" (5), which also
    // pins Host as the first field.
    EXPECT_EQ(request.substr(0, 26), "GET /~!brz HTTP/1.1\r\nHost:");
    // The brackets of an IPv6 host must survive in both Host and Origin.
    EXPECT_NE(request.find("\r\nHost: [::1]:7000\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nOrigin: http://[::1]:7000\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);

    std::string payload = "hello, tunnel";
    CO_ASSERT_TRUE((co_await (*client)->Write(Span(payload))).ok());
    auto frame = co_await ReadRawFrame(raw);
    CO_ASSERT_TRUE(frame.ok());
    EXPECT_TRUE(frame->first.fin);
    EXPECT_EQ(frame->first.opcode, WsOpcode::kText);
    EXPECT_TRUE(frame->first.masked);
    EXPECT_EQ(frame->second, payload);

    // The empty continuation must not look like the end of the stream, and the unsolicited pong
    // must vanish without an answer. The change from text to binary is allowed because the final
    // "ghi" fragment has ended the first message.
    std::string script =
        RawFrame(WsOpcode::kText, "abc", false) + RawFrame(WsOpcode::kPing, "are you there") +
        RawFrame(WsOpcode::kContinuation, "", false) +
        RawFrame(WsOpcode::kContinuation, "def", false) + RawFrame(WsOpcode::kPong, "unsolicited") +
        RawFrame(WsOpcode::kContinuation, "ghi", true) + RawFrame(WsOpcode::kBinary, "jk") +
        RawFrame(WsOpcode::kClose, std::string("\x03\xe8", 2));
    CO_ASSERT_TRUE((co_await raw.Write(Span(script))).ok());
    std::string got = co_await wire::testing::ReadAll(**client);
    // The bytes are "abc", "", "def", "ghi" and "jk" joined; neither the control frames nor the
    // end of a message leave a trace.
    EXPECT_EQ(got, "abcdefghijk");

    // Both answers were written while ReadAll ran and are read only now. The pong has to come
    // first, since the ping preceded the close frame, and it returns the ping's payload unchanged.
    auto pong = co_await ReadRawFrame(raw);
    CO_ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong->first.opcode, WsOpcode::kPong);
    EXPECT_TRUE(pong->first.masked);
    EXPECT_EQ(pong->second, "are you there");
    auto close = co_await ReadRawFrame(raw);
    CO_ASSERT_TRUE(close.ok());
    EXPECT_EQ(close->first.opcode, WsOpcode::kClose);
    EXPECT_EQ(close->second, std::string("\x03\xe8", 2));
    // After the close exchange, writes fail.
    EXPECT_FALSE((co_await (*client)->Write(Span(payload))).ok());
    (void)co_await (*client)->Close();
  });
}

// RFC 6455 §5.5.1 in both answer modes: the peer's close frame is answered at once, or only when
// our own sending side ends (our data frames going on until then); our close frame ends our
// writes while reads go on. Once close frames have gone both ways the connection underneath is
// closed.
TEST(WebSocketStreamTest, CloseFramesCrossPerReplyMode) {
  struct Case {
    const char* name;
    WsCloseReply reply;
    // Selects which side sends the first close frame; the two branches below differ in who ends
    // their direction first.
    bool peer_first;
  };
  const Case cases[] = {{"at once, peer closes first", WsCloseReply::kAtOnce, true},
                        {"with own close, peer closes first", WsCloseReply::kWithOwnClose, true},
                        {"at once, we close first", WsCloseReply::kAtOnce, false},
                        {"with own close, we close first", WsCloseReply::kWithOwnClose, false}};
  // Status 1001 (0x03e9) differs from the 1000 our side sends when it closes first, so finding it
  // in the answer proves an echo and not the default.
  const std::string going_away("\x03\xe9", 2);
  const std::string normal("\x03\xe8", 2);
  for (const Case& c : cases) {
    RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex);
      net::Stream& raw = *pair.second;
      // The stream is built directly, without a handshake, so the first bytes on the wire are
      // already frames.
      WebSocketStream ws(pair.first, WebSocketRole::kClient, "", WsOpcode::kBinary, c.reply);
      if (c.peer_first) {
        CO_ASSERT_TRUE((co_await raw.Write(Span(RawFrame(WsOpcode::kClose, going_away)))).ok());
        Error end;
        EXPECT_EQ(co_await wire::testing::ReadAll(ws, &end), "") << c.name;
        EXPECT_TRUE(net::IsEof(end)) << c.name << ": " << end.message;
        // In the at-once mode ReadAll has already sent our close frame, after which no data may
        // follow. In the other mode our direction is still open and the write must succeed.
        const bool wrote = (co_await ws.Write(Span(std::string("after")))).ok();
        EXPECT_EQ(wrote, c.reply == WsCloseReply::kWithOwnClose) << c.name;
        if (c.reply == WsCloseReply::kWithOwnClose) {
          // Frames arrive in the order written, so a data frame here shows that no close frame
          // went out when the peer's was read.
          auto data = co_await ReadRawFrame(raw);
          CO_ASSERT_TRUE(data.ok());
          EXPECT_EQ(data->first.opcode, WsOpcode::kBinary) << c.name << ": answered too early";
          EXPECT_EQ(data->second, "after") << c.name;
          CO_ASSERT_TRUE((co_await ws.CloseWrite()).ok());
        }
        // This answer was sent during ReadAll in the at-once mode, and by CloseWrite in the other.
        auto answer = co_await ReadRawFrame(raw);
        CO_ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->first.opcode, WsOpcode::kClose) << c.name;
        EXPECT_EQ(answer->second, going_away) << c.name << ": the status is echoed";
      } else {
        CO_ASSERT_TRUE((co_await ws.CloseWrite()).ok());
        auto close = co_await ReadRawFrame(raw);
        CO_ASSERT_TRUE(close.ok());
        EXPECT_EQ(close->first.opcode, WsOpcode::kClose) << c.name;
        EXPECT_EQ(close->second, normal) << c.name;
        EXPECT_FALSE((co_await ws.Write(Span(std::string("late")))).ok()) << c.name;
        // Our close frame ended only our own direction, so the peer may still send data, and its
        // close frame is what ends the reads.
        const std::string rest =
            RawFrame(WsOpcode::kBinary, "more") + RawFrame(WsOpcode::kClose, normal);
        CO_ASSERT_TRUE((co_await raw.Write(Span(rest))).ok());
        EXPECT_EQ(co_await wire::testing::ReadAll(ws), "more") << c.name;
      }
      // Close frames went both ways: the connection underneath is closed, with nothing more on it.
      EXPECT_FALSE((co_await pair.first->Write(Span(std::string("x")))).ok()) << c.name;
      // A second close frame from our side would show up here as extra bytes.
      EXPECT_EQ(co_await wire::testing::ReadAll(raw), "") << c.name;
      (void)co_await ws.Close();
    });
  }
}

TEST(WebSocketStreamTest, PeerProtocolFaultsEndTheStream) {
  struct Case {
    std::string name;
    std::string frames;
    std::string error;
  };
  // The fragmented cases depend on state kept between frames: "a" is sent as unfinished, which
  // makes the following text frame a fault. The truncated frame announces five payload bytes and
  // delivers two, and must be reported differently from a normal end of stream.
  const std::vector<Case> cases = {
      {"masked frame from server", RawFrame(WsOpcode::kText, "x", true, true),
       "websocket: masked frame from server"},
      {"lone continuation", RawFrame(WsOpcode::kContinuation, "x"),
       "websocket: continuation frame without a message"},
      {"message inside a fragmented one",
       RawFrame(WsOpcode::kText, "a", false) + RawFrame(WsOpcode::kText, "b"),
       "websocket: new message inside a fragmented one"},
      {"reserved bits", std::string("\xf1\x01x", 3), "websocket: reserved bits set"},
      {"truncated frame", std::string("\x81\x05xy", 4), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex);
      // The task is detached, so it holds its own reference to the stream and its own copy of the
      // frames. It closes the stream afterwards so that the truncated case ends and does not wait
      // for the other three bytes.
      asio::co_spawn(
          ex,
          [raw = pair.second, frames = c.frames]() -> asio::awaitable<void> {
            co_await RawServerHandshake(*raw);
            (void)co_await raw->Write(Span(frames));
            (void)co_await raw->Close();
          },
          asio::detached);
      Result<std::shared_ptr<WebSocketStream>> client =
          co_await WebSocketClientHandshake(pair.first, "127.0.0.1:7000", "/~!brz");
      CO_ASSERT_TRUE(client.ok());
      Error error;
      co_await wire::testing::ReadAll(**client, &error);
      EXPECT_EQ(error.message, c.error) << c.name;
    });
  }
}

TEST(WebSocketHandshakeTest, BadAnswersAndRequestsAreRefused) {
  // Client side: a wrong accept value and a refusal.
  struct ClientCase {
    std::string accept;
    std::string status;
    std::string error;
  };
  // Each case has a single fault: the first keeps status 101 with a wrong accept value, the second
  // sends the correct accept value with a refusing status.
  for (const ClientCase& c :
       {ClientCase{"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "101 Switching Protocols",
                   "websocket: bad handshake with 127.0.0.1:7000: wrong Sec-WebSocket-Accept"},
        ClientCase{
            "", "404 Not Found",
            "websocket: bad handshake with 127.0.0.1:7000: unexpected status 404 Not Found"}}) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex);
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await RawServerHandshake(*pair.second, c.accept, c.status);
          },
          asio::detached);
      Result<std::shared_ptr<WebSocketStream>> client =
          co_await WebSocketClientHandshake(pair.first, "127.0.0.1:7000", "/~!brz");
      CO_ASSERT_TRUE(!client.ok());
      EXPECT_EQ(client.error().message, c.error);
    });
  }

  // Server side: each near-miss of a valid request is answered with an error status.
  const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct ServerCase {
    std::string name;
    std::string request;
    std::string status_line;  // empty: accepted
  };
  // The Connection field holds a list, so the server must find Upgrade among its items; comparing
  // the whole value would refuse the valid case.
  auto request = [&](std::string path, std::string extra, std::string key, std::string version) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" +
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: " + version + "\r\n" + extra +
           "\r\n";
  };
  // The key of 8 base64 characters is too short for the 16 bytes RFC 6455 asks for, which take 24.
  // Another path gets 404 where the other faults get 400.
  const std::vector<ServerCase> cases = {
      {"valid", request("/~!brz", "", good_key, "13"), ""},
      {"other path", request("/ws", "", good_key, "13"), "HTTP/1.1 404 Not Found"},
      {"version 8", request("/~!brz", "", good_key, "8"), "HTTP/1.1 400 Bad Request"},
      {"short key", request("/~!brz", "", "c2hvcnQ=", "13"), "HTTP/1.1 400 Bad Request"},
      {"no upgrade", "GET /~!brz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"post", "POST /~!brz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const ServerCase& c : cases) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex);
      // The first bytes arrive as if peeked by a dispatcher.
      Result<size_t> written = co_await pair.first->Write(Span(c.request.substr(4)));
      CO_ASSERT_TRUE(written.ok());
      // The request is split after four bytes, "GET " or "POST", so the request line is complete
      // only once the bytes passed in and those on the stream are joined. All of it is in place
      // before the call, so no client coroutine is needed.
      Result<std::shared_ptr<WebSocketStream>> accepted =
          co_await WebSocketAccept(pair.second, "/~!brz", c.request.substr(0, 4));
      // The answer is read after WebSocketAccept has returned, so a refusal too must have been
      // written by then and the stream left usable.
      std::string buffered;
      Result<std::string> answer = co_await http::ReadHttpHead(*pair.first, buffered, false);
      CO_ASSERT_TRUE(answer.ok());
      if (c.status_line.empty()) {
        EXPECT_TRUE(accepted.ok()) << c.name;
        EXPECT_NE(answer->find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                  std::string::npos);
      } else {
        EXPECT_FALSE(accepted.ok()) << c.name;
        EXPECT_EQ(answer->substr(0, c.status_line.size()), c.status_line) << c.name;
      }
    });
  }
}

// The n-th stream operation failing, for every n, ends the handshake or exchange with an error.
TEST(WebSocketStreamTest, FailAfterN) {
  bool succeeded = false;
  // The loop ends at the first n large enough for the whole exchange to run without a failure; 64
  // only bounds it.
  for (size_t n = 0; n < 64 && !succeeded; ++n) {
    RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      net::MemoryStreamOptions failing;
      failing.fail = std::make_shared<net::FailCounter>(n);
      // Small reads multiply the points of failure: the 129-byte answer to the handshake alone
      // takes at least nine reads.
      failing.max_read = 16;
      net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex, failing);
      // The peer task holds its own reference: it may resume after this coroutine has ended.
      asio::co_spawn(
          ex,
          [raw = pair.second]() -> asio::awaitable<void> {
            co_await RawServerHandshake(*raw);
            // The ping precedes the data, so the client has to write a pong before it can return
            // "data", which puts a write after the handshake among the operations that can fail.
            std::string frames = RawFrame(WsOpcode::kPing, "p") + RawFrame(WsOpcode::kText, "data");
            (void)co_await raw->Write(Span(frames));
            (void)co_await ReadRawFrame(*raw);  // the pong
            (void)co_await raw->Close();
          },
          asio::detached);
      // A coroutine of its own, so that its early returns leave only the attempt and the closing
      // step after it runs in every round.
      auto attempt = [&]() -> asio::awaitable<void> {
        Result<std::shared_ptr<WebSocketStream>> client =
            co_await WebSocketClientHandshake(pair.first, "127.0.0.1:7000", "/~!brz");
        // The error must be the injected one; any other text would mean the failure was lost or
        // replaced on its way up.
        if (!client.ok()) {
          EXPECT_NE(client.error().message.find("injected failure"), std::string::npos)
              << n << ": " << client.error().message;
          co_return;
        }
        std::string got(4, '\0');
        Status read = co_await net::ReadFull(
            **client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        if (!read.ok()) {
          EXPECT_NE(read.error().message.find("injected failure"), std::string::npos)
              << n << ": " << read.error().message;
          co_return;
        }
        EXPECT_EQ(got, "data");
        succeeded = true;
      };
      co_await attempt();
      // The failing end cannot close any more; closing the other end ends both directions.
      (void)co_await pair.second->Close();
    });
  }
  // If this fails, no round got through the whole exchange, so its last operations may never have
  // been reached and the bound of 64 may be too low.
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace ph::transport
