#include "tunnel/transport/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>

#include "certs/certs.h"
#include "tunnel/transport/websocket_conn.h"
#include "tunnel/wire/test_util.h"

namespace ph::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wire::testing::AsBytes;
using wire::testing::RunCo;

// A CA, a server certificate for "localhost" and 127.0.0.1, a client certificate; files on disk.
struct TestPki {
  std::string dir;
  std::string ca_file, client_cert_file, client_key_file;
  std::string server_chain_pem, server_key_pem;

  static const TestPki& Get() {
    static const TestPki pki = Make();
    return pki;
  }

 private:
  static TestPki Make() {
    TestPki p;
    p.dir = ::testing::TempDir() + "/dial_test_" + std::to_string(::getpid());
    std::filesystem::create_directories(p.dir);
    certs::Key ca_key = certs::GenerateKey().value();
    certs::Certificate ca = certs::CreateCaCertificate(ca_key, "Dial Test CA").value();
    certs::Key server_key = certs::GenerateKey().value();
    certs::LeafOptions server_opts{"localhost", {"localhost"}, {"127.0.0.1"}};
    certs::Certificate server =
        certs::CreateLeafCertificate(server_key, server_opts, &ca, &ca_key).value();
    certs::Key client_key = certs::GenerateKey().value();
    certs::LeafOptions client_opts{"dial-test-client", {"client"}, {}};
    certs::Certificate client =
        certs::CreateLeafCertificate(client_key, client_opts, &ca, &ca_key).value();
    p.ca_file = p.dir + "/ca.pem";
    p.client_cert_file = p.dir + "/client.pem";
    p.client_key_file = p.dir + "/client.key";
    // A key block before the certificate: blocks that are not certificates are skipped.
    EXPECT_TRUE(certs::WriteFile(p.ca_file,
                                 certs::PrivateKeyPem(client_key) + certs::CertificatePem(ca), 0600)
                    .ok());
    EXPECT_TRUE(certs::WriteFile(p.client_cert_file, certs::CertificatePem(client), 0600).ok());
    EXPECT_TRUE(certs::WriteFile(p.client_key_file, certs::PrivateKeyPem(client_key), 0600).ok());
    p.server_chain_pem = certs::CertificatePem(server) + certs::CertificatePem(ca);
    p.server_key_pem = certs::PrivateKeyPem(server_key);
    return p;
  }
};

tcp::acceptor Listen(asio::any_io_executor ex, const char* ip = "127.0.0.1", int backlog = 16) {
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::make_address(ip), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(backlog);
  return acceptor;
}

uint16_t PortOf(const tcp::acceptor& acceptor) { return acceptor.local_endpoint().port(); }

tunnel_config::ClientCommonConf BaseConf(uint16_t port) {
  tunnel_config::ClientCommonConf conf;
  conf.server_addr = "127.0.0.1";
  conf.server_port = port;
  conf.http_proxy.clear();
  return conf;
}

// What the TLS test server saw.
struct TlsServerSeen {
  int first_byte = -1;
  bool handshake_ok = false;
  std::string client_cn;
  std::string cipher;
};

// Accepts one connection; consumes the first byte only when it is 0x17; TLS handshake; echoes
// one message.
asio::awaitable<void> ServeTlsOnce(tcp::acceptor& acceptor,
                                   std::shared_ptr<const net::TlsConfig> config,
                                   TlsServerSeen* seen) {
  auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
  if (ec) co_return;
  uint8_t first = 0;
  auto [peek_ec, peeked] = co_await socket.async_receive(asio::buffer(&first, 1),
                                                         tcp::socket::message_peek, net::kUseTuple);
  if (peek_ec || peeked != 1) co_return;
  seen->first_byte = first;
  auto stream = std::make_shared<net::TcpStream>(std::move(socket));
  if (first == kTlsFirstByte) {
    Status consumed = co_await net::ReadFull(*stream, std::span<uint8_t>(&first, 1));
    if (!consumed.ok()) co_return;
  }
  Result<std::shared_ptr<net::TlsStream>> tls =
      co_await net::TlsServerHandshake(stream, config, "client");
  if (!tls.ok()) {
    (void)co_await stream->Close();
    co_return;
  }
  seen->handshake_ok = true;
  seen->client_cn = (*tls)->PeerCertificateCommonName();
  seen->cipher = (*tls)->CipherName();
  uint8_t buf[256];
  Result<size_t> n = co_await (*tls)->ReadSome(buf);
  if (n.ok()) (void)co_await (*tls)->Write(std::span<const uint8_t>(buf, *n));
  (void)co_await (*tls)->Close();
}

// Writes `message` on a dialled stream and expects it back.
asio::awaitable<void> ExpectEcho(net::Stream& stream, std::string message) {
  Result<size_t> written = co_await stream.Write(AsBytes(message));
  EXPECT_TRUE(written.ok());
  std::string back(message.size(), '\0');
  Status read = co_await net::ReadFull(
      stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  EXPECT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(back, message);
}

std::shared_ptr<const net::TlsConfig> ServerConfig(bool request_client_cert = false) {
  const TestPki& pki = TestPki::Get();
  Result<std::shared_ptr<const net::TlsConfig>> config =
      net::NewServerTlsConfig(pki.server_chain_pem, pki.server_key_pem);
  EXPECT_TRUE(config.ok()) << config.error().message;
  if (request_client_cert) {
    // The test only checks that a certificate arrives; trust is the client side's subject here.
    SSL_CTX_set_verify((*config)->ctx(), SSL_VERIFY_PEER,
                       [](int, X509_STORE_CTX*) -> int { return 1; });
  }
  return *config;
}

// ---------------------------------------------------------------------------------------------
// TCP

TEST(DialTcpTest, ConnectsWithKeepAliveAndLocalAddress) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    tcp::acceptor acceptor = Listen(ex);
    TcpDialOptions options;
    options.keepalive = std::chrono::seconds(77);
    options.local_ip = "127.0.0.2";  // any loopback address can be bound on Linux
    Result<std::shared_ptr<net::TcpStream>> stream =
        co_await DialTcp(ex, "127.0.0.1", PortOf(acceptor), options);
    CO_ASSERT_TRUE(stream.ok());
    EXPECT_EQ((*stream)->LocalAddress().ip->to_string(), "127.0.0.2");
    int idle = 0;
    socklen_t len = sizeof(idle);
    ::getsockopt((*stream)->socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(idle, 77);
    int nodelay = 0;
    ::getsockopt((*stream)->socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
  });
}

TEST(DialTcpTest, RefusedAndTimedOutNameTheAddress) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    uint16_t closed_port = 0;
    {
      tcp::acceptor acceptor = Listen(ex);
      closed_port = PortOf(acceptor);
    }
    TcpDialOptions defaults;  // bound to a local: a braced temporary in co_await is miscompiled
    Result<std::shared_ptr<net::TcpStream>> refused =
        co_await DialTcp(ex, "127.0.0.1", closed_port, defaults);
    CO_ASSERT_TRUE(!refused.ok());
    EXPECT_EQ(refused.error().message,
              "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connection refused");
    EXPECT_EQ(refused.error().kind, Error::Kind::kDisconnected);

    // A listener with a full accept queue drops further SYNs, so the connect hangs.
    tcp::acceptor full = Listen(ex, "127.0.0.1", 0);
    tcp::socket filler(ex);
    auto [fill_ec] = co_await filler.async_connect(full.local_endpoint(), net::kUseTuple);
    CO_ASSERT_TRUE(!fill_ec);
    TcpDialOptions options;
    options.timeout = std::chrono::milliseconds(300);
    Result<std::shared_ptr<net::TcpStream>> timed_out =
        co_await DialTcp(ex, "127.0.0.1", PortOf(full), options);
    CO_ASSERT_TRUE(!timed_out.ok());
    EXPECT_EQ(timed_out.error().message,
              "dial tcp 127.0.0.1:" + std::to_string(PortOf(full)) + ": i/o timeout");
  });
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(MakeDialPlanTest, RefusesWhatCannotBeDialled) {
  struct Case {
    std::string name;
    std::function<void(tunnel_config::ClientCommonConf&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kcp", [](auto& c) { c.protocol = "kcp"; }, "the kcp protocol is not supported yet"},
      {"udp", [](auto& c) { c.protocol = "udp"; }, "unsupport protocol: udp"},
      {"dns", [](auto& c) { c.dns_server = "127.0.0.1"; }, "dns_server is not supported yet"},
      {"ntlm", [](auto& c) { c.http_proxy = "ntlm://u:p@127.0.0.1:3128"; },
       "ntlm proxies are not supported yet; use an http or socks5 proxy"},
      {"ftp proxy", [](auto& c) { c.http_proxy = "ftp://127.0.0.1:21"; },
       "ProxyType must be http or socks5 or ntlm, not [ftp]"},
      {"no scheme", [](auto& c) { c.http_proxy = "127.0.0.1:3128"; }, "fail to parse proxy url"},
      {"ca file",
       [](auto& c) {
         c.tls_enable = true;
         c.tls_trusted_ca_file = "/nonexistent/ca.pem";
       },
       "tls: read trusted CA file: open /nonexistent/ca.pem: No such file or directory"},
      {"client cert",
       [](auto& c) {
         c.tls_enable = true;
         c.tls_cert_file = "/nonexistent/c.pem";
         c.tls_key_file = "/nonexistent/c.key";
       },
       "tls: load client certificate /nonexistent/c.pem: "},
  };
  for (const Case& c : cases) {
    tunnel_config::ClientCommonConf conf = BaseConf(7000);
    c.change(conf);
    Result<DialPlan> plan = MakeDialPlan(conf);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().message.substr(0, c.error.size()), c.error) << c.name;
  }
  // The defaults: plain TCP, the first byte on, the time-out from the settings.
  tunnel_config::ClientCommonConf conf = BaseConf(7000);
  conf.server_addr = "::1";
  Result<DialPlan> plan = MakeDialPlan(conf);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Target(), "[::1]:7000");
  EXPECT_EQ(plan->tcp.timeout, std::chrono::seconds(10));
  EXPECT_EQ(plan->tcp.keepalive, std::chrono::seconds(7200));
  EXPECT_FALSE(plan->tls);
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST(DialTlsTest, FirstByteThenTlsWithClientCertificate) {
  struct Case {
    bool disable_first_byte;
    bool client_cert;
    int first_byte;
    std::string client_cn;
  };
  for (const Case& c : {Case{false, false, 0x17, ""}, Case{true, false, 0x16, ""},
                        Case{false, true, 0x17, "dial-test-client"}}) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      const TestPki& pki = TestPki::Get();
      tcp::acceptor acceptor = Listen(ex);
      TlsServerSeen seen;
      asio::co_spawn(ex, ServeTlsOnce(acceptor, ServerConfig(c.client_cert), &seen),
                     asio::detached);
      tunnel_config::ClientCommonConf conf = BaseConf(PortOf(acceptor));
      conf.tls_enable = true;
      conf.tls_trusted_ca_file = pki.ca_file;
      conf.tls_server_name = "localhost";
      conf.disable_custom_tls_first_byte = c.disable_first_byte;
      if (c.client_cert) {
        conf.tls_cert_file = pki.client_cert_file;
        conf.tls_key_file = pki.client_key_file;
      }
      Result<std::shared_ptr<net::Stream>> stream = co_await Dial(ex, conf);
      CO_ASSERT_TRUE(stream.ok());
      co_await ExpectEcho(**stream, "hello through tls");
      (void)co_await (*stream)->Close();
      EXPECT_EQ(seen.first_byte, c.first_byte);
      EXPECT_TRUE(seen.handshake_ok);
      EXPECT_EQ(seen.client_cn, c.client_cn);
      // The server keeps OpenSSL's defaults and follows the client's order.
      EXPECT_EQ(seen.cipher, "TLS_AES_128_GCM_SHA256");
    });
  }
}

TEST(DialTlsTest, RejectsServersItCannotVerify) {
  struct Case {
    std::string name;
    std::string server_name;
    bool with_ca;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name mismatch", "other.example", true, "certificate verify failed: hostname mismatch"},
      {"ip from server_addr", "", true, ""},  // 127.0.0.1 is in the certificate: accepted
      {"unknown CA", "localhost", false,
       "certificate verify failed: self-signed certificate in certificate chain"},
  };
  for (const Case& c : cases) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      const TestPki& pki = TestPki::Get();
      tcp::acceptor acceptor = Listen(ex);
      TlsServerSeen seen;
      asio::co_spawn(ex, ServeTlsOnce(acceptor, ServerConfig(), &seen), asio::detached);
      tunnel_config::ClientCommonConf conf = BaseConf(PortOf(acceptor));
      conf.tls_enable = true;
      conf.tls_server_name = c.server_name;
      if (c.with_ca) conf.tls_trusted_ca_file = pki.ca_file;
      Result<std::shared_ptr<net::Stream>> stream = co_await Dial(ex, conf);
      if (c.error.empty()) {
        CO_ASSERT_TRUE(stream.ok());
        co_await ExpectEcho(**stream, "ip name");
        (void)co_await (*stream)->Close();
        co_return;
      }
      CO_ASSERT_TRUE(!stream.ok());
      const std::string prefix =
          "tls: handshake with 127.0.0.1:" + std::to_string(PortOf(acceptor));
      EXPECT_EQ(stream.error().message.substr(0, prefix.size()), prefix) << c.name;
      const std::string& message = stream.error().message;
      EXPECT_TRUE(message.find(c.error) != std::string::npos)
          << c.name << ": " << message << " (wanted: " << c.error << ")";
      acceptor.close();
    });
  }
}

// A peer that accepts and then says nothing makes each step fail at the handshake deadline.
TEST(DialTest, SilentPeerTimesOutEachStep) {
  struct Case {
    std::string name;
    std::string proxy_scheme;
    bool websocket;
    bool tls;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"tls", "", false, true, "tls: handshake with 127.0.0.1:"},
      {"http proxy", "http", false, false, "proxy CONNECT 127.0.0.1:"},
      {"socks5 proxy", "socks5", false, false, "socks5 127.0.0.1:"},
      {"websocket", "", true, false, "websocket: handshake with 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      tcp::acceptor acceptor = Listen(ex);
      tunnel_config::ClientCommonConf conf = BaseConf(PortOf(acceptor));
      if (!c.proxy_scheme.empty()) {
        conf.http_proxy = c.proxy_scheme + "://127.0.0.1:" + std::to_string(PortOf(acceptor));
      }
      conf.protocol = c.websocket ? "websocket" : "tcp";
      conf.tls_enable = c.tls;
      conf.tls_trusted_ca_file = TestPki::Get().ca_file;
      Result<DialPlan> plan = MakeDialPlan(conf);
      CO_ASSERT_TRUE(plan.ok());
      plan->handshake_timeout = std::chrono::milliseconds(200);
      Result<std::shared_ptr<net::Stream>> stream = co_await Dial(ex, *plan);
      CO_ASSERT_TRUE(!stream.ok());
      EXPECT_EQ(stream.error().message.substr(0, c.error_prefix.size()), c.error_prefix) << c.name;
      EXPECT_NE(stream.error().message.find("i/o timeout"), std::string::npos)
          << c.name << ": " << stream.error().message;
      EXPECT_EQ(stream.error().kind, Error::Kind::kDisconnected) << c.name;
    });
  }
}

// The whole chain: CONNECT through an HTTP proxy, the WebSocket upgrade to "/~!brz", the byte
// 0x17 inside the WebSocket, TLS inside the WebSocket. The test proxy plays the server after the
// CONNECT, so it sees every step in order.
TEST(DialTest, HttpProxyThenWebSocketThenTls) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const TestPki& pki = TestPki::Get();
    tcp::acceptor acceptor = Listen(ex);
    std::vector<std::string> steps;
    auto serve = [&]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
      if (ec) co_return;
      auto tcp_stream = std::make_shared<net::TcpStream>(std::move(socket));
      std::string buffered;
      Result<std::string> head = co_await http::ReadHttpHead(*tcp_stream, buffered, false);
      if (!head.ok()) co_return;
      Result<http::HttpHead> connect = http::ParseRequestHead(*head);
      if (!connect.ok()) co_return;
      steps.push_back(connect->method + " " + connect->target + " " +
                      connect->Get("Proxy-Authorization"));
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)co_await tcp_stream->Write(AsBytes(ok));
      Result<std::shared_ptr<WebSocketStream>> ws =
          co_await WebSocketAccept(tcp_stream, std::string(kWebSocketPath), buffered);
      if (!ws.ok()) co_return;
      steps.push_back("upgrade");
      uint8_t first = 0;
      if (!(co_await net::ReadFull(**ws, std::span<uint8_t>(&first, 1))).ok()) co_return;
      steps.push_back("byte " + std::to_string(first));
      Result<std::shared_ptr<net::TlsStream>> tls =
          co_await net::TlsServerHandshake(*ws, ServerConfig(), "c");
      if (!tls.ok()) co_return;
      steps.push_back("tls");
      uint8_t buf[64];
      Result<size_t> n = co_await (*tls)->ReadSome(buf);
      if (n.ok()) (void)co_await (*tls)->Write(std::span<const uint8_t>(buf, *n));
      (void)co_await (*tls)->Close();
    };
    asio::co_spawn(ex, serve, asio::detached);
    tunnel_config::ClientCommonConf conf = BaseConf(7000);
    conf.server_addr = "localhost";
    conf.http_proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(PortOf(acceptor));
    conf.protocol = "websocket";
    conf.tls_enable = true;
    conf.tls_trusted_ca_file = pki.ca_file;
    Result<std::shared_ptr<net::Stream>> stream = co_await Dial(ex, conf);
    CO_ASSERT_TRUE(stream.ok());
    co_await ExpectEcho(**stream, "all layers");
    (void)co_await (*stream)->Close();
    const std::vector<std::string> want = {"CONNECT localhost:7000 Basic dXNlcjpwQHNz", "upgrade",
                                           "byte 23", "tls"};
    EXPECT_EQ(steps, want);
  });
}

}  // namespace
}  // namespace ph::transport
