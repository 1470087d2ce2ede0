/*
 * Tests the URL and credential helpers with tables, then runs real bridges over loopback sockets.
 * Recorder plays an HTTP endpoint that notes the upgrade request and the first frame; other tests
 * put the agent's TCP-to-WebSocket bridge and an echo service behind the bridge, or an endpoint
 * that never answers. Bridges are started between CaptureStdout and GetCapturedStdout, which keeps
 * the listening line out of the test output or lets a test compare it. State that changes in
 * background tasks is awaited through an event or WaitUntil before it is checked.
 */
#include "bridge/ws2tcp.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "bridge/test_util.h"
#include "certs/certs.h"
#include "net/tls.h"

namespace ph::bridge {
namespace {

using namespace ph::bridge::testing;
using namespace asio::experimental::awaitable_operators;

TEST(Ws2TcpTest, WebSocketUrlRewritesSchemeAndEmptyPath) {
  struct Case {
    std::string_view in, out;
  };
  // Besides the plain rewrites, the table holds an upper-case scheme, a query behind an empty
  // path, schemes that stay as they are, and a bare name, which parses as a relative reference.
  for (const Case& c : {
           Case{"https://host.example", "wss://host.example/ws"},
           Case{"http://host.example/", "ws://host.example/ws"},
           Case{"http://host.example/x/ws", "ws://host.example/x/ws"},
           Case{"HTTPS://Host.Example:8443?q=1", "wss://Host.Example:8443/ws?q=1"},
           Case{"ws://host.example", "ws://host.example/ws"},
           Case{"wss://host.example/other", "wss://host.example/other"},
           Case{"ftp://host.example/f", "ftp://host.example/f"},
           Case{"host.example", "host.example"},
       }) {
    Result<std::string> got = WebSocketUrl(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // An unclosed IPv6 bracket, a broken percent escape and an empty scheme. The message must quote
  // the input as given and hide the parser's own wording.
  for (std::string_view bad : {"http://[::1", "http://host/%zz", "://host"}) {
    Result<std::string> got = WebSocketUrl(bad);
    EXPECT_FALSE(got.ok()) << bad;
    if (!got.ok())
      EXPECT_EQ(got.error().message, "parse \"" + std::string(bad) + "\": invalid URL");
  }
}

TEST(Ws2TcpTest, CredentialHeadersFollowTheirPrecedence) {
  struct Case {
    const char* name;
    Ws2TcpOptions options;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  auto with = [](std::string token, std::string key, std::string user, std::string password,
                 bool basic) {
    Ws2TcpOptions o;
    o.token = std::move(token);
    o.token_key = std::move(key);
    o.username = std::move(user);
    o.password = std::move(password);
    o.basic_auth = basic;
    return o;
  };
  // "dTpw" is the Base64 of "u:p". The login page gets it bare, basic authentication behind "Basic
  // ". A user name or password alone yields no field and no error.
  const std::vector<Case> cases = {
      {"token, default key", with("T", "phx-token", "", "", false), {{"Phx-Token", "T"}}},
      {"token, own key", with("T", "my-key", "", "", false), {{"My-Key", "T"}}},
      {"token, upper-case key", with("T", "X-API-KEY", "", "", false), {{"X-Api-Key", "T"}}},
      {"login page",
       with("", "phx-token", "u", "p", false),
       {{"phx-authentication", "dTpw"}, {"phx-no-auth-cookie", "true"}}},
      {"basic", with("", "phx-token", "u", "p", true), {{"Authorization", "Basic dTpw"}}},
      {"token wins", with("T", "phx-token", "u", "p", true), {{"Phx-Token", "T"}}},
      {"only a user name", with("", "phx-token", "u", "", false), {}},
      {"only a password", with("", "phx-token", "", "p", true), {}},
      {"nothing", with("", "phx-token", "", "", false), {}},
  };
  for (const Case& c : cases) {
    Result<http::HeaderList> got = CredentialHeaders(c.options);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    // Comparing the whole list also catches a surplus field, a changed order or a different
    // spelling of a name.
    std::vector<std::pair<std::string, std::string>> fields(got->begin(), got->end());
    EXPECT_EQ(fields, c.fields) << c.name;
  }

  // A space cannot be part of a header name, so the key comes back from CanonicalHeaderKey
  // unchanged and is quoted as the user typed it.
  Result<http::HeaderList> bad_key = CredentialHeaders(with("T", "bad key", "", "", false));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().message, "invalid token key \"bad key\"");
  // Sent as it is, this token would add a second header line to the request.
  Result<http::HeaderList> split = CredentialHeaders(with("T\r\nX-Evil: 1", "k", "", "", false));
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error().message.find("Evil"), std::string::npos) << "the token is never shown";
}

// What the endpoint saw of the bridge's WebSocket.
struct Recorded {
  explicit Recorded(asio::any_io_executor ex) : first_frame_seen(ex) {}
  int requests = 0;
  std::string target;
  http::HeaderList headers;
  transport::WsFrameHeader first_frame;
  std::string first_payload;
  // Raised once the frame fields are filled; a test waits for it before reading them.
  net::Event first_frame_seen;
};

// Answers every request with `status`; 101 accepts the upgrade, takes the first frame and then
// drops the connection.
asio::awaitable<void> RecordUpgrade(std::shared_ptr<Recorded> rec, int status, http::Context& ctx) {
  // Recorded before the status is looked at, so a refused request leaves its headers behind too;
  // the 401 case reads them at its end.
  rec->requests++;
  rec->target = ctx.request().target;
  rec->headers = ctx.request().headers;
  if (status != 101) {
    (void)co_await ctx.response().Send(status, "no\n");
    co_return;
  }
  // The upgrade check takes a plain head, so one is built from the parsed request. The same path
  // goes in as target and as second argument, so the two agree whatever URL a case uses.
  http::HttpHead head;
  head.method = ctx.request().method;
  head.target = ctx.request().path;
  head.headers = ctx.request().headers;
  Result<std::string> key = transport::CheckWsUpgradeRequest(head, ctx.request().path);
  if (!key.ok()) {
    (void)co_await ctx.response().Send(400, key.error().message);
    co_return;
  }
  // Takes the connection over from the HTTP server, so that the 101 answer and the frames can be
  // handled as raw bytes.
  Result<std::shared_ptr<net::Stream>> conn = co_await ctx.Hijack();
  if (!conn.ok()) co_return;
  Result<size_t> written =
      co_await (*conn)->Write(AsBytes(transport::BuildWsUpgradeResponse(*key)));
  if (written.ok()) {
    std::string buffered;
    // Read at frame level because the test checks the opcode and the mask bit, not just the
    // payload.
    auto frame = co_await ReadRawFrame(**conn, buffered);
    if (frame.ok()) {
      rec->first_frame = frame->first;
      rec->first_payload = frame->second;
    }
  }
  // Also raised when the write or the read failed: the waiting test then goes on and fails on the
  // empty payload instead of hanging.
  rec->first_frame_seen.Set();
  (void)co_await (*conn)->Close();
}

// A self-signed certificate for 127.0.0.1.
std::shared_ptr<const net::TlsConfig> LoopbackTls() {
  Result<certs::Key> key = certs::GenerateKey();
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields a
  // value.
  EXPECT_TRUE(key.ok());
  certs::LeafOptions leaf;
  leaf.common_name = "127.0.0.1";
  leaf.ip_addresses = {"127.0.0.1"};
  // Signed by itself, the certificate is unknown to the system roots: the bridge has to refuse it,
  // and accepts it with `insecure` set. Both cases are tested below.
  Result<certs::Certificate> cert = certs::CreateLeafCertificate(*key, leaf, nullptr, nullptr);
  EXPECT_TRUE(cert.ok());
  Result<std::shared_ptr<const net::TlsConfig>> tls =
      net::NewServerTlsConfig(certs::CertificatePem(*cert), certs::PrivateKeyPem(*key));
  EXPECT_TRUE(tls.ok());
  return *tls;
}

// An endpoint on 127.0.0.1 that records the upgrades reaching it.
class Recorder {
 public:
  Recorder(asio::any_io_executor ex, int status,
           std::shared_ptr<const net::TlsConfig> tls = nullptr)
      : seen(std::make_shared<Recorded>(ex)),
        server_(ex, [seen = seen, status](http::Context& ctx) {
          return RecordUpgrade(seen, status, ctx);
        }) {
    Result<asio::ip::tcp::acceptor> listener = http::ListenTcp(ex, "127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    // The port was 0 until the listener was bound, so the address can be put together no earlier
    // than here.
    address = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    EXPECT_TRUE(server_.Serve(net::MakeTcpAcceptor(std::move(*listener)), tls).ok());
  }
  asio::awaitable<void> Close() { co_await server_.Close(); }

  // Must stay declared before server_: members are initialised in this order, and the handler
  // given to server_ copies this pointer. The copy keeps the record alive for a request still
  // running.
  std::shared_ptr<Recorded> seen;
  std::string address;

 private:
  http::Server server_;
};

TEST(Ws2TcpTest, UpgradeCarriesTheUrlOriginAndCredentialsThenMaskedTextFrames) {
  struct Case {
    const char* name;
    bool tls;
    std::string path;  // appended to the endpoint's address
    Ws2TcpOptions options;
    std::string target, origin_path;
    std::vector<std::pair<std::string, std::string>> credentials;
  };
  // The two cases differ in more than TLS: the first has a mixed-case path and a token under its
  // own key, the second an empty path and the login page's fields.
  std::vector<Case> cases(2);
  cases[0] = {"ws, own token key", false,        "/Bridge/WS",     {},
              "/Bridge/WS",        "/bridge/ws", {{"My-Key", "T"}}};
  cases[0].options.token = "T";
  cases[0].options.token_key = "my-key";
  cases[1] = {"wss, insecure, login page",
              true,
              "",
              {},
              "/ws",
              "/ws",
              {{"phx-authentication", "dTpw"}, {"phx-no-auth-cookie", "true"}}};
  cases[1].options.username = "u";
  cases[1].options.password = "p";
  cases[1].options.insecure = true;

  RunBounded([&cases](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      Recorder endpoint(ex, 101, c.tls ? LoopbackTls() : nullptr);
      // The public http or https form is used, so the change to ws or wss is tested along the way.
      c.options.url = std::string(c.tls ? "https://" : "http://") + endpoint.address + c.path;
      ::testing::internal::CaptureStdout();
      Result<std::shared_ptr<Ws2TcpServer>> bridge = Ws2TcpServer::Start(ex, c.options);
      (void)::testing::internal::GetCapturedStdout();
      CO_ASSERT_OK(bridge);
      Result<std::shared_ptr<net::TcpStream>> local = co_await DialLoopback((*bridge)->address());
      CO_ASSERT_OK(local);
      Result<size_t> sent = co_await (*local)->Write(AsBytes("hello"));
      CO_ASSERT_OK(sent);
      // The handler fills the record in its own task; reading it before this event could find it
      // half written.
      EXPECT_TRUE(co_await endpoint.seen->first_frame_seen.Wait());

      const Recorded& seen = *endpoint.seen;
      // The request target keeps the case of the path, "/Bridge/WS", while the Origin below
      // carries "/bridge/ws".
      EXPECT_EQ(seen.target, c.target);
      EXPECT_EQ(seen.headers.Get("Host"), endpoint.address);
      EXPECT_EQ(seen.headers.Get("Origin"),
                std::string(c.tls ? "wss://" : "ws://") + endpoint.address + c.origin_path);
      for (const auto& [name, value] : c.credentials) {
        EXPECT_EQ(seen.headers.Get(name), value) << name;
      }
      EXPECT_EQ(seen.first_frame.opcode, transport::WsOpcode::kText);
      EXPECT_TRUE(seen.first_frame.masked);
      EXPECT_EQ(seen.first_payload, "hello");
      // The endpoint dropped the WebSocket: the local program's connection ends too.
      EXPECT_TRUE(co_await SeesEnd(**local));
      co_await (*bridge)->Close();
      co_await endpoint.Close();
    }
  });
}

// The four URLs fail at different stages: the upgrade is refused with 401, the certificate is
// rejected, the TCP connect finds no listener, and the scheme is turned down before any dialling.
TEST(Ws2TcpTest, AWebSocketThatCannotBeOpenedClosesTheLocalConnectionOnly) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Recorder guarded(ex, 401);
    Recorder self_signed(ex, 101, LoopbackTls());
    const std::string closed = ClosedAddress(ex);
    struct Case {
      std::string url, why;
    };
    const std::vector<Case> cases = {
        {"http://" + guarded.address, "websocket: bad handshake with " + guarded.address +
                                          ": unexpected status 401 Unauthorized"},
        {"https://" + self_signed.address, "tls: "},
        {"http://" + closed, "dial tcp " + closed + ": connection refused"},
        {"ftp://" + closed, "bad scheme \"ftp\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      Ws2TcpOptions options;
      options.url = c.url;
      // The credentials are there for the checks at the end: they must reach the endpoint but not
      // the log.
      options.username = "user";
      options.password = "secret-password";
      ::testing::internal::CaptureStdout();
      Result<std::shared_ptr<Ws2TcpServer>> bridge = Ws2TcpServer::Start(ex, options);
      (void)::testing::internal::GetCapturedStdout();
      CO_ASSERT_OK(bridge);
      ::testing::internal::CaptureStderr();
      // Two connections one after the other: the listener outlives a failed one.
      bool ended = true;
      for (int i = 0; i < 2; ++i) {
        Result<std::shared_ptr<net::TcpStream>> local = co_await DialLoopback((*bridge)->address());
        bool this_ended = false;
        // ServeTCP logs before it closes the local connection, so once the end is seen here the
        // log line is already written.
        if (local.ok()) this_ended = co_await SeesEnd(**local);
        ended = ended && this_ended;
      }
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ended);
      std::istringstream lines(log);
      std::string line;
      int count = 0;
      // Matches a whole log line, time stamp included; the one group captures the reason that
      // follows the fixed text.
      static const std::regex kLine(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ws2tcp\]\[info\] new tcp peer failed: )"
          R"(failed to create ws connection: (.*))");
      while (std::getline(lines, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
        // A match has two entries, the line and the group. After a failed match the results are
        // empty, and this check is skipped rather than reading a missing group. The prefix is
        // enough, as the table gives just "tls: " for the certificate error.
        if (m.size() == 2) EXPECT_TRUE(m[1].str().starts_with(c.why)) << m[1].str();
        ++count;
      }
      // One line for each of the two connections: a failure is neither swallowed nor reported
      // twice.
      EXPECT_EQ(count, 2) << log;
      EXPECT_EQ(log.find("secret-password"), std::string::npos);
      EXPECT_EQ(log.find("dXNlcjpzZWNyZXQtcGFzc3dvcmQ="), std::string::npos);  // nor its Base64
      co_await (*bridge)->Close();
    }
    // Shows that the credentials did go out, so their absence from the log above means something.
    EXPECT_EQ(guarded.seen->headers.Get("phx-authentication"), "dXNlcjpzZWNyZXQtcGFzc3dvcmQ=");
    co_await guarded.Close();
    co_await self_signed.Close();
  });
}

// Bytes travel from the local client through the bind-side bridge, a WebSocket, the agent-side
// bridge and the echo service, and back the same way.
TEST(Ws2TcpTest, LocalClientsReachTheServiceThroughBothBridgesByteExact) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    ServedBridge agent_side(ex, service.address());
    Ws2TcpOptions options;
    options.url = "http://" + agent_side.address();
    options.token = "T";
    ::testing::internal::CaptureStdout();
    Result<std::shared_ptr<Ws2TcpServer>> bind = Ws2TcpServer::Start(ex, options);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    CO_ASSERT_OK(bind);
    EXPECT_EQ(printed, "tcp service is listening on: " + (*bind)->address() + "\n");
    // The default local address asks for port 0; address() must give the port actually bound.
    EXPECT_FALSE((*bind)->address().ends_with(":0"));

    Result<std::shared_ptr<net::TcpStream>> a = co_await DialLoopback((*bind)->address());
    Result<std::shared_ptr<net::TcpStream>> b = co_await DialLoopback((*bind)->address());
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    // 256 KiB is eight chunks of 32 KiB. The other payload, 102401 bytes, is three such chunks and
    // 4097 bytes, so it does not end on a chunk border.
    const std::string da = RandomPayload(256 * 1024, 11);
    const std::string db = RandomPayload(100 * 1024 + 1, 12);
    // The operator runs both exchanges at the same time and waits for both. As the payloads
    // differ, bytes that strayed into the other pair would show.
    auto [ba, bb] = co_await (WriteAndReadBack(**a, da) && WriteAndReadBack(**b, db));
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
    // payloads.
    EXPECT_TRUE(ba == da) << ba.size() << " of " << da.size() << " bytes";
    EXPECT_TRUE(bb == db) << bb.size() << " of " << db.size() << " bytes";
    EXPECT_EQ((*bind)->peer_count(), 2u);
    EXPECT_EQ(agent_side.bridge().peer_count(), 2u);
    EXPECT_EQ(service.accepted(), 2u);

    // One local program leaves: its pair ends on both bridges, the other pair stays.
    (void)co_await (*a)->Close();
    // The close has to travel through two bridges to the service, so the counts are polled until
    // they settle.
    EXPECT_TRUE(co_await WaitUntil([&] {
      return (*bind)->peer_count() == 1 && agent_side.bridge().peer_count() == 1 &&
             service.finished() == 1;
    }));
    EXPECT_EQ(co_await WriteAndReadBack(**b, "still here"), "still here");

    // Closing the bind side ends the open pair everywhere and stops accepting.
    co_await (*bind)->Close();
    // No polling here: Close completes after its tasks have ended, so the count must already be
    // zero.
    EXPECT_EQ((*bind)->peer_count(), 0u);
    // Accepting has ended by now, and an end caused by Close counts as success.
    Status waited = co_await (*bind)->Wait();
    EXPECT_TRUE(waited.ok());
    EXPECT_TRUE(co_await SeesEnd(**b));
    EXPECT_TRUE(co_await WaitUntil([&] { return service.finished() == 2; }));
    co_await agent_side.Close();
    co_await service.Close();
  });
}

// A local program that ends its sending side after its request (shutdown(SHUT_WR)) gets the whole
// answer back through both bridges, then the end of the stream; every pair ends afterwards.
TEST(Ws2TcpTest, HalfClosedLocalClientGetsTheWholeAnswerThroughBothBridges) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    ServedBridge agent_side(ex, service.address());
    Ws2TcpOptions options;
    options.url = "http://" + agent_side.address();
    ::testing::internal::CaptureStdout();
    Result<std::shared_ptr<Ws2TcpServer>> bind = Ws2TcpServer::Start(ex, options);
    (void)::testing::internal::GetCapturedStdout();
    CO_ASSERT_OK(bind);

    // The last size, 307200 bytes, is more than nine chunks of 32 KiB, so its answer is still on
    // the way when the request side has long ended.
    const std::vector<size_t> sizes = {1000, 1000, 1000, 300 * 1024};
    std::vector<std::shared_ptr<net::TcpStream>> locals;
    for (size_t i = 0; i < sizes.size(); ++i) {
      Result<std::shared_ptr<net::TcpStream>> local = co_await DialLoopback((*bind)->address());
      CO_ASSERT_OK(local);
      locals.push_back(*local);
    }
    const std::string a = RandomPayload(sizes[0], 31), b = RandomPayload(sizes[1], 32),
                      c = RandomPayload(sizes[2], 33), d = RandomPayload(sizes[3], 34);
    // All four run at once, so one connection's half-close must not disturb the others.
    auto [ba, bb, bc, bd] =
        co_await (HalfCloseAndReadToEnd(*locals[0], a) && HalfCloseAndReadToEnd(*locals[1], b) &&
                  HalfCloseAndReadToEnd(*locals[2], c) && HalfCloseAndReadToEnd(*locals[3], d));
    // The pairs hold pointers, which spares copying the payloads. In a result, `first` is the
    // bytes received and `second` tells whether the stream ended without an error.
    for (const auto& [got, sent] :
         {std::pair(&ba, &a), std::pair(&bb, &b), std::pair(&bc, &c), std::pair(&bd, &d)}) {
      EXPECT_TRUE(got->first == *sent) << got->first.size() << " of " << sent->size() << " bytes";
      EXPECT_TRUE(got->second) << "the local connection ended with an error";
    }
    // The test has not closed its sockets yet: the pairs must go away on their own because both
    // directions have ended.
    EXPECT_TRUE(co_await WaitUntil([&] {
      return (*bind)->peer_count() == 0 && agent_side.bridge().peer_count() == 0 &&
             service.finished() == sizes.size();
    }));
    for (auto& local : locals) (void)co_await local->Close();
    co_await (*bind)->Close();
    co_await agent_side.Close();
    co_await service.Close();
  });
}

// Reads and never answers: an endpoint that leaves the upgrade hanging.
asio::awaitable<void> Silent(std::shared_ptr<net::Stream> stream) {
  // Asks again until the end is reported, so bytes that arrive, such as the upgrade request, do
  // not finish this task.
  for (;;) {
    const bool ended = co_await SeesEnd(*stream);
    if (ended) break;
  }
  (void)co_await stream->Close();
}

TEST(Ws2TcpTest, CloseEndsConnectionsWaitingForTheirUpgrade) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService endpoint(ex, Silent);
    Ws2TcpOptions options;
    options.url = "http://" + endpoint.address();
    ::testing::internal::CaptureStdout();
    Result<std::shared_ptr<Ws2TcpServer>> bind = Ws2TcpServer::Start(ex, options);
    (void)::testing::internal::GetCapturedStdout();
    CO_ASSERT_OK(bind);
    Result<std::shared_ptr<net::TcpStream>> local = co_await DialLoopback((*bind)->address());
    CO_ASSERT_OK(local);
    // The connection has reached the endpoint, which will not answer, so the bridge is left in the
    // upgrade exchange, a step without a time limit.
    EXPECT_TRUE(co_await WaitUntil([&] { return endpoint.accepted() == 1; }));
    co_await (*bind)->Close();
    EXPECT_TRUE(co_await SeesEnd(**local));
    // Silent returns when its stream ends, so this count proves that Close also dropped the
    // outgoing connection, not just the local one.
    EXPECT_TRUE(co_await WaitUntil([&] { return endpoint.finished() == 1; }))
        << "the endpoint's connection was left open";
    co_await endpoint.Close();
  });
}

TEST(Ws2TcpTest, ListenFailuresArePrintedAndReturned) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Stays open for the whole test, which keeps the port taken for the first case.
    Result<asio::ip::tcp::acceptor> taken = http::ListenTcp(ex, "127.0.0.1", 0);
    CO_ASSERT_OK(taken);
    const std::string busy = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
    // A port in use fails at the bind, "no-port" already when host and port are split, and
    // "not-an-ip:1" has a host that is no address. The same message prefix is expected for the
    // three.
    const std::vector<std::string> locals = {busy, "no-port", "not-an-ip:1"};
    for (const std::string& local : locals) {
      Ws2TcpOptions options;
      // A valid URL, so that Start gets past its URL check and on to the listening step.
      options.url = "https://host.example";
      options.local_address = local;
      ::testing::internal::CaptureStdout();
      Result<std::shared_ptr<Ws2TcpServer>> bind = Ws2TcpServer::Start(ex, options);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      EXPECT_FALSE(bind.ok()) << local;
      if (bind.ok()) continue;
      EXPECT_TRUE(bind.error().message.starts_with("listen tcp")) << bind.error().message;
      // Equality also proves that the message is printed once and that no listening line follows
      // it.
      EXPECT_EQ(printed, bind.error().message + "\n");
    }
    co_return;
  });
}

}  // namespace
}  // namespace ph::bridge
