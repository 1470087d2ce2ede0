/*
 * Checks the frame codec from both ends: exact bytes out of Pack, round trips through
 * DecodeMessage, and reads over in-memory stream pairs. The stream tests run a coroutine through
 * RunCo, feed one end and read from the other. Two of them inject a failure at a chosen operation,
 * which shows both that errors reach the caller and how many stream operations a message takes.
 * The body decoder is also tested directly, without frames, for merging and range checks.
 */
#include "tunnel/wire/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tunnel/wire/test_util.h"

namespace ph::wire {
namespace {

using testing::AsBytes;
using testing::RunCo;

// Builds a header independently of Pack, so an error in Pack's byte order cannot cancel itself
// out. It accepts lengths and type bytes that Pack would not produce, which the refusal cases
// need.
std::string Header(char type, uint64_t length) {
  std::string h(1, type);
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(length >> shift));
  return h;
}

TEST(PackTest, GoldenFrames) {
  // The explicit size is needed because the literal holds zero bytes: 9 header bytes plus the 2 of
  // the body make 11.
  EXPECT_EQ(Pack(ReqWorkConn{}), std::string("r\0\0\0\0\0\0\0\x02{}", 11));
  EXPECT_EQ(Pack(Ping{}), Header('h', 2) + "{}");
  EXPECT_EQ(Pack(NatHoleClientDetectOK{}), Header('d', 2) + "{}");

  Login login;
  login.version = "0.45.0";
  login.os = "linux";
  login.arch = "amd64";
  login.privilege_key = "k";
  login.timestamp = 1700000000;
  // Inserted as b, a but expected as a, b: map members must come out sorted by key.
  login.metas = {{"b", "2"}, {"a", "1"}};
  login.pool_count = 1;
  const std::string login_body =
      R"({"version":"0.45.0","os":"linux","arch":"amd64","privilege_key":"k",)"
      R"("timestamp":1700000000,"metas":{"a":"1","b":"2"},"pool_count":1})";
  EXPECT_EQ(Pack(login), Header('o', login_body.size()) + login_body);

  NewProxy proxy;
  proxy.proxy_name = "web";
  proxy.proxy_type = "http";
  proxy.use_encryption = true;
  // Unlike map keys, list elements must keep the order given, so b.example stays first.
  proxy.custom_domains = {"b.example", "a.example"};
  proxy.headers = {{"X-A", "1"}};
  const std::string proxy_body =
      R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,)"
      R"("custom_domains":["b.example","a.example"],"headers":{"X-A":"1"}})";
  EXPECT_EQ(Pack(proxy), Header('p', proxy_body.size()) + proxy_body);

  // The same kind gave an empty object above; its members appear only once they hold non-empty
  // values.
  Ping authenticated{"key", 42};
  EXPECT_EQ(EncodeBody(authenticated), R"({"privilege_key":"key","timestamp":42})");
}

TEST(PackTest, UdpPacketAddressesAreObjectsWithAllMembers) {
  UDPPacket packet;
  packet.content = "aGk=";
  // The empty zone must still be written: inside an address no member is left out, unlike the
  // empty members of the messages above.
  packet.remote_addr = UdpAddr{"10.0.0.1", 53, ""};
  EXPECT_EQ(EncodeBody(packet), R"({"c":"aGk=","r":{"IP":"10.0.0.1","Port":53,"Zone":""}})");
}

TEST(PackTest, EveryKindRoundTrips) {
  Login login;
  login.user = "u";
  login.metas = {{"k", "v"}};
  NewProxy proxy;
  proxy.proxy_name = "p";
  proxy.remote_port = 6000;
  proxy.locations = {"/a", "/b"};
  // 65535 is the largest port DecodeBody accepts, so the round trip also covers the upper bound.
  StartWorkConn start{"p", "1.2.3.4", "5.6.7.8", 65535, 80, ""};
  // Covers a zoned IPv6 address and an address whose members are all empty or zero; the latter
  // must come back as a present address, not a missing one.
  UDPPacket packet{"AA==", UdpAddr{"::1", 1, "eth0"}, UdpAddr{"", 0, ""}};
  std::vector<Message> all = {login,
                              LoginResp{"v", "run", 7001, ""},
                              proxy,
                              NewProxyResp{"p", ":80", "e"},
                              CloseProxy{"p"},
                              NewWorkConn{"run", "key", 5},
                              ReqWorkConn{},
                              start,
                              NewVisitorConn{"p", "s", 1, true, true},
                              NewVisitorConnResp{"p", ""},
                              Ping{},
                              Pong{"bad"},
                              packet,
                              NatHoleVisitor{"p", "s", 1},
                              NatHoleClient{"p", "sid"},
                              NatHoleResp{"sid", "v", "c", ""},
                              NatHoleClientDetectOK{},
                              NatHoleSid{"sid"}};
  // Ties the list to the variant: adding a kind to Message without adding a sample here fails the
  // test.
  ASSERT_EQ(all.size(), std::variant_size_v<Message>);
  for (const Message& m : all) {
    std::string frame = Pack(m);
    // Skips the 9 header bytes, since DecodeMessage takes the type byte and the bare body.
    Result<Message> back = DecodeMessage(static_cast<uint8_t>(frame[0]), frame.substr(9));
    ASSERT_TRUE(back.ok()) << KindName(m) << ": " << back.error().message;
    // Compared before the values so that a wrong kind is reported separately from a wrong member.
    EXPECT_EQ(back->index(), m.index()) << KindName(m);
    EXPECT_TRUE(*back == m) << KindName(m) << " " << frame;
  }
}

struct HeaderCase {
  const char* name;
  std::string input;
  std::string error;  // empty = accepted
};

TEST(ReadFrameTest, HeaderLimits) {
  // The JSON around the filler takes 12 bytes, 10 before it and 2 after, so 10228 x characters
  // bring the body to exactly 10240.
  const std::string max_body = "{\"error\":\"" + std::string(kMaxMsgLength - 12, 'x') + "\"}";
  ASSERT_EQ(max_body.size(), static_cast<size_t>(kMaxMsgLength));
  const std::vector<HeaderCase> cases = {
      {"body of exactly the limit", Header('4', kMaxMsgLength) + max_body, ""},
      {"one byte over the limit", Header('4', kMaxMsgLength + 1), std::string(kErrMaxMsgLength)},
      {"top bit set", Header('4', 0x8000000000000000ull), std::string(kErrMsgLength)},
      {"minus one", Header('4', ~0ull), std::string(kErrMsgLength)},
      {"unknown type byte", "Z", std::string(kErrMsgType)},
      {"zero-length body is not JSON", Header('4', 0), "invalid JSON body"},
      {"body is not JSON", Header('4', 3) + "{x}", "invalid JSON body"},
      {"body is not an object", Header('4', 2) + "[]", "json: cannot unmarshal array"},
      {"member of the wrong type", Header('4', 11) + R"({"error":5})", "json: cannot unmarshal"},
      {"length cut short", Header('4', 2).substr(0, 5), std::string(net::kUnexpectedEofMessage)},
      {"body cut short", Header('4', 9) + "{}", std::string(net::kUnexpectedEofMessage)},
      {"nothing at all", "", std::string(net::kEofMessage)},
  };
  for (const HeaderCase& c : cases) {
    RunCo([&](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
      // Each case gets a new pair, so bytes left unread by a refused frame cannot leak into the
      // next case. Closing the writing end lets the truncated cases finish with an end-of-stream
      // error instead of waiting for more input.
      auto [a, b] = net::MakeMemoryStreamPair(ex);
      (void)co_await a->Write(AsBytes(c.input));
      (void)co_await a->Close();
      Result<Message> m = co_await ReadMsg(*b);
      if (c.error.empty()) {
        EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().message;
      } else {
        CO_ASSERT_TRUE(!m.ok());
        // Only the start of the message has to match, so a case may list just the fixed part of a
        // longer decoder error.
        EXPECT_EQ(m.error().message.rfind(c.error, 0), 0u) << c.name << ": " << m.error().message;
      }
    });
  }
}

TEST(ReadFrameTest, RefusesBeforeReadingFurther) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    // Unknown type: the length must not be consumed. Too long: the body must not be consumed.
    const std::string input = "Z" + Header('4', kMaxMsgLength + 1) + "{}";
    (void)co_await a->Write(AsBytes(input));
    // Takes the single byte Z, which leaves the second frame's header next in the stream.
    Result<Message> m = co_await ReadMsg(*b);
    CO_ASSERT_TRUE(!m.ok());
    EXPECT_EQ(m.error().message, kErrMsgType);
    // Takes exactly the 9 header bytes, whose length field says 10241.
    m = co_await ReadMsg(*b);
    CO_ASSERT_TRUE(!m.ok());
    EXPECT_EQ(m.error().message, kErrMaxMsgLength);
    // Both body bytes must still be waiting; had either refusal read too far, this read would not
    // start at the brace.
    std::array<uint8_t, 2> rest{};
    CO_ASSERT_TRUE((co_await net::ReadFull(*b, rest)).ok());
    EXPECT_EQ(rest[0], '{');
  });
}

TEST(ReadMsgIntoTest, DecodesWhateverKindTheFrameNames) {
  RunCo([](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
    auto [a, b] = net::MakeMemoryStreamPair(ex);
    const Message pong = Pong{"denied"};
    CO_ASSERT_TRUE((co_await WriteMsg(*a, pong)).ok());
    // The Pong body carries only an error member, which LoginResp also has. The preset run_id is
    // absent from the JSON and must survive, because decoding merges into the record rather than
    // resetting it.
    LoginResp resp;
    resp.run_id = "kept";
    CO_ASSERT_TRUE((co_await ReadMsgInto(*b, resp)).ok());
    EXPECT_EQ(resp.error, "denied");
    EXPECT_EQ(resp.run_id, "kept");
  });
}

TEST(DecodeBodyTest, MergesIgnoresUnknownAndChecksRanges) {
  StartWorkConn start;
  // One body covers four rules: key case is ignored, the top of the port range is accepted, an
  // unknown member is skipped and a null member is no error.
  ASSERT_TRUE(
      DecodeBody(R"({"Proxy_Name":"p","src_port":65535,"extra":[1],"dst_addr":null})", start).ok());
  EXPECT_EQ(start.proxy_name, "p") << "keys match ignoring case";
  EXPECT_EQ(start.src_port, 65535);
  // One step outside each end of the range 0 to 65535 must fail rather than wrap around.
  EXPECT_FALSE(DecodeBody(R"({"src_port":65536})", start).ok());
  EXPECT_FALSE(DecodeBody(R"({"src_port":-1})", start).ok());
  LoginResp resp;
  EXPECT_FALSE(DecodeBody(R"({"server_udp_port":1.5})", resp).ok());
  // This is 2 to the power 32, the first value that no longer fits in 32 bits.
  EXPECT_FALSE(DecodeBody(R"({"server_udp_port":4294967296})", resp).ok());
  // A bare null is accepted as a body, whereas HeaderLimits expects an array to be refused.
  EXPECT_TRUE(DecodeBody("null", resp).ok());
  UDPPacket packet;
  EXPECT_FALSE(DecodeBody(R"({"l":{"IP":"not-an-ip","Port":1}})", packet).ok());
  Login login;
  EXPECT_FALSE(DecodeBody(R"({"metas":{"a":1}})", login).ok());
}

TEST(WriteMsgTest, OneWriteCallAndErrorsPassThrough) {
  // Fail-after-N over the write path: the only operation is the single frame write.
  for (size_t fail_at = 0; fail_at < 2; ++fail_at) {
    RunCo([&](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
      net::MemoryStreamOptions options;
      // The counter lets fail_at operations through first: 0 fails the frame write, while 1 would
      // fail a second write if there were one. Success with 1 therefore proves that header and
      // body go out together.
      options.fail = std::make_shared<net::FailCounter>(fail_at);
      auto [a, b] = net::MakeMemoryStreamPair(ex, options);
      const Message work = NewWorkConn{"run", "", 0};
      Status s = co_await WriteMsg(*a, work);
      EXPECT_EQ(s.ok(), fail_at >= 1) << fail_at;
    });
  }
}

TEST(ReadMsgTest, EveryReadFailurePassesThrough) {
  // Reads: type byte, length, body. Fail each in turn.
  const std::string frame = Pack(NewProxyResp{"p", ":80", ""});
  for (size_t fail_at = 0;; ++fail_at) {
    bool succeeded = false;
    RunCo([&](net::asio::any_io_executor ex) -> net::asio::awaitable<void> {
      net::MemoryStreamOptions options;
      options.fail = std::make_shared<net::FailCounter>(fail_at);
      // The failing options belong to the reading end, so this write is unaffected and the whole
      // frame is available.
      auto [a, b] = net::MakeMemoryStreamPair(ex, {}, options);
      (void)co_await a->Write(AsBytes(frame));
      Result<Message> m = co_await ReadMsg(*b);
      succeeded = m.ok();
      if (!m.ok()) {
        EXPECT_EQ(m.error().message, net::FailCounter::InjectedError().message);
      }
    });
    if (succeeded) {
      // Values 0, 1 and 2 hit the type byte, the length and the body; 3 is the first that lets the
      // message through, so there are exactly three reads.
      EXPECT_EQ(fail_at, 3u);
      break;
    }
    // Bounds the loop, which otherwise ends only when a read succeeds.
    ASSERT_LT(fail_at, 10u);
  }
}

}  // namespace
}  // namespace ph::wire
