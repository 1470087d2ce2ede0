/*
 * Tests the end-to-end plugins through their factories and through Handle, with in-memory stream
 * pairs as work connections and loopback TCP for local and external servers. Each test body runs
 * as a coroutine under RunCo, and the checks inside use CO_ASSERT_TRUE because the fatal gtest
 * macros expand to a plain return, which a coroutine does not allow. Some state is process-wide:
 * the traffic counters, the working directory and the captured certificate. The tests therefore
 * compare differences, restore the directory or reset the pointer.
 */
#include "agent/end2end_plugin.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/plugin_config.h"
#include "agent/test_util.h"
#include "certs/certs.h"
#include "certs/ssl_config.h"
#include "gateway/limiter.h"
#include "gateway/statistics.h"
#include "http/server.h"
#include "net/test_util.h"
#include "net/tls.h"

namespace ph::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using net::testing::AsBytes;
using net::testing::ReadAll;
using net::testing::RunCo;

// Gives each test its own temporary directory, so generated certificates from one test cannot
// satisfy another, and offers builders for the encoded params.
class End2EndPluginTest : public ::testing::Test {
 protected:
  // The traffic the plugins count must not reach the data allowance (whose default is 0).
  static void SetUpTestSuite() { gateway::GlobalStatistics().UpdateLimit(int64_t{1} << 50); }

  void SetUp() override {
    // A writable array is required, because mkdtemp replaces the six X characters in place with
    // the name it created.
    char tmpl[] = "/tmp/end2end_plugin_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With with_endpoint false the record has no endpoints, which triggers the first check of the
  // factory. The default local address is for tests that only create the plugin; the test that
  // sends a request passes the port of a live service.
  static plugin::Params End2EndParams(console::CustomMap cert_config, bool with_endpoint = true,
                                      const std::string& local = "http://127.0.0.1:1") {
    PluginEnd2End record;
    record.CertConfig = std::move(cert_config);
    if (with_endpoint) {
      record.Endpoints["app"] =
          testing::MakeEndpoint(console::kEndpointEnd2End, "app", testing::kBaseDomain, local);
    }
    return {{kPluginConfigKey, *EncodePluginConfig(record)}};
  }
  static console::CustomMap Cert(std::initializer_list<std::pair<std::string, std::string>> kv) {
    console::CustomMap m;
    for (const auto& [k, v] : kv) m.values[k] = v;
    return m;
  }

  std::string dir_;
};

// Each failing case is built to reach one particular check. "unknown provider" gives no directory,
// yet it gets past the directory check on the default value and fails on the provider; "acme
// without directory" does supply an e-mail, so only the directory can be at fault.
TEST_F(End2EndPluginTest, CreationChecksInOrder) {
  struct Case {
    const char* name;
    plugin::Params params;
    std::string error;  // empty: created
  };
  const std::string dir = dir_ + "/certs";
  const Case cases[] = {
      {"no endpoints", End2EndParams(Cert({{"provider", "ssl"}, {"certDir", dir}}), false),
       "no endpoints provided"},
      {"ssl without directory", End2EndParams(Cert({{"provider", "ssl"}})), "certDir is required"},
      {"acme without directory", End2EndParams(Cert({{"provider", "acme"}, {"email", "a@b"}})),
       "certDir is required"},
      {"unknown provider", End2EndParams(Cert({{"provider", "other"}})),
       "certProvider is required"},
      {"acme without e-mail", End2EndParams(Cert({{"provider", "acme"}, {"certDir", dir}})),
       "certEmail is required"},
      {"config not JSON", {{kPluginConfigKey, "{"}}, "parse error"},
      {"ssl with directory", End2EndParams(Cert({{"provider", "ssl"}, {"certDir", dir}})), ""},
      // No network and no files until a handshake asks for a certificate.
      {"acme",
       End2EndParams(Cert({{"provider", "acme"},
                           {"certDir", dir + "-acme"},
                           {"email", "a@b"},
                           {"directory", "http://127.0.0.1:1/dir"}})),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      HttpPluginOptions options;
      options.executor = ex;
      auto plugin = NewEnd2EndPlugin(c.params, std::move(options));
      if (c.error.empty()) {
        // Printed before the assertion, because that one ends the coroutine and would not show the
        // factory's message.
        if (!plugin.ok()) ADD_FAILURE() << plugin.error().message;
        CO_ASSERT_TRUE(plugin.ok());
        EXPECT_EQ((*plugin)->Name(), "end2end_phx");
        (void)co_await (*plugin)->Close();
      } else {
        CO_ASSERT_TRUE(!plugin.ok());
        // A substring search, so that the parse error may carry further detail around the expected
        // words.
        EXPECT_NE(plugin.error().message.find(c.error), std::string::npos)
            << plugin.error().message;
      }
    });
  }
  // Creation alone must have produced the key for "ssl", since no connection was made in this
  // test, whereas the ACME case must have left its directory uncreated.
  EXPECT_TRUE(fs::exists(certs::SslCertFileNames(dir, "").generated_key));
  EXPECT_FALSE(fs::exists(dir + "-acme"));
}

TEST_F(End2EndPluginTest, DefaultDirectoriesAreUnderTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // Relative default directories resolve against the working directory, which belongs to the whole
  // process. A failed CO_ASSERT_TRUE leaves only the coroutine, so the line that restores it still
  // runs.
  fs::current_path(dir_);
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpPluginOptions options;
    options.executor = ex;
    // No provider: "ssl" with "./certs".
    auto end2end = NewEnd2EndPlugin(End2EndParams(Cert({})), options);
    CO_ASSERT_TRUE(end2end.ok());
    (void)co_await (*end2end)->Close();

    PluginHttps record;
    record.Endpoints["app"] = testing::MakeEndpoint(console::kEndpointHttp, "app",
                                                    testing::kBaseDomain, "http://127.0.0.1:1");
    auto https = NewHttpsPlugin({{kPluginConfigKey, *EncodePluginConfig(record)}}, options);
    CO_ASSERT_TRUE(https.ok());
    EXPECT_EQ((*https)->Name(), "https_phx");
    (void)co_await (*https)->Close();
    // The endpoint check comes before the certificate is loaded, so the message is the same
    // whether or not "./cert" exists.
    auto empty = NewHttpsPlugin({{kPluginConfigKey, *EncodePluginConfig(PluginHttps{})}}, options);
    CO_ASSERT_TRUE(!empty.ok());
    EXPECT_EQ(empty.error().message, "no endpoints provided");
  });
  fs::current_path(before);
  // These paths start from the absolute dir_, so they hold although the working directory has
  // already been switched back.
  EXPECT_TRUE(fs::is_regular_file(certs::SslCertFileNames(dir_ + "/certs", "").generated_key));
  EXPECT_TRUE(fs::is_regular_file(certs::SslCertFileNames(dir_ + "/cert", "").generated_cert));
}

// The certificate the server presented, captured by the client's verify callback.
X509* g_presented = nullptr;
// OpenSSL calls this for each certificate of the chain, and possibly more than once for the same
// one. Depth 0 is the server's own certificate. The current certificate is only borrowed from the
// store context, so a duplicate is kept for use after the handshake, and an earlier duplicate is
// freed first.
int CapturePresented(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    X509_free(g_presented);
    g_presented = X509_dup(X509_STORE_CTX_get_current_cert(store));
  }
  return 1;  // accepted: the test compares the certificate itself
}

// Encodes the certificate as DER so that two X509 objects can be compared byte for byte. Given a
// null pointer, i2d_X509 allocates the buffer itself, and the caller has to release it with
// OPENSSL_free; a negative length yields an empty string.
std::string Der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

// Covers the whole path: client handshake over a memory stream, the plugin's TLS end, the gateway,
// and a local HTTP service on loopback. It also checks that a full limiter gives way to a newer
// connection.
TEST_F(End2EndPluginTest, TerminatesTlsWithTheDirectoryCertificateAndServesTheGateway) {
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The endpoint's local service.
    auto acceptor = http::ListenTcp(ex, "127.0.0.1", 0);
    CO_ASSERT_TRUE(acceptor.ok());
    // Port 0 let the system choose a free port, and the number must be read before the acceptor is
    // moved into the server.
    uint16_t port = acceptor->local_endpoint().port();
    http::Server local(ex, http::StatusHandler(200, "local service"));
    CO_ASSERT_TRUE(local.Serve(std::move(*acceptor)).ok());

    HttpPluginOptions options;
    options.executor = ex;
    // A limiter of the test's own keeps the count independent of connections made elsewhere in the
    // process.
    options.connection_limiter = std::make_shared<gateway::ConnectionLimiter>(0, 1);
    auto plugin = NewEnd2EndPlugin(End2EndParams(Cert({{"certDir", dir_}, {"provider", "ssl"}}),
                                                 true, "http://127.0.0.1:" + std::to_string(port)),
                                   std::move(options));
    CO_ASSERT_TRUE(plugin.ok());

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // SSL_VERIFY_PEER makes the callback's return value decide the handshake, so the generated
    // certificate is accepted although no authority vouches for it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, CapturePresented);
    auto client_config = net::TlsConfig::Adopt(ctx, net::TlsConfig::Role::kClient,
                                               std::string("app.") + testing::kBaseDomain);
    // Drops only this function's reference to the context; client_config goes on being used for
    // the handshake below.
    SSL_CTX_free(ctx);

    auto waiting = net::MakeMemoryStreamPair(ex);
    // Spawned instead of awaited, since the call may last as long as its connection and the test
    // has to act as the client meanwhile.
    asio::co_spawn(ex, (*plugin)->Handle(waiting.second, waiting.second, ""), asio::detached);
    // A second connection while the first is open: over the live limit. The first only waits
    // (no handshake yet), so it is the one cut, and the second takes its place.
    auto work = net::MakeMemoryStreamPair(ex);
    asio::co_spawn(ex, (*plugin)->Handle(work.second, work.second, ""), asio::detached);
    // Returns only once the plugin's end has closed, which makes it the proof that the first
    // connection was cut before the second one is used.
    std::string nothing = co_await ReadAll(*waiting.first);
    EXPECT_EQ(nothing, "");

    auto tls = co_await net::TlsClientHandshake(work.first, client_config, "agent");
    CO_ASSERT_TRUE(tls.ok());
    // "Connection: close" is needed because ReadAll waits for the end of the stream, which a
    // kept-alive connection would not deliver.
    auto written = co_await (*tls)->Write(
        AsBytes("GET / HTTP/1.1\r\nHost: app.porthop.test\r\nConnection: close\r\n\r\n"));
    CO_ASSERT_TRUE(written.ok());
    std::string response = co_await ReadAll(**tls);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    EXPECT_NE(response.find("local service"), std::string::npos) << response;

    std::ifstream in(certs::SslCertFileNames(dir_, "").generated_cert);
    std::stringstream pem;
    pem << in.rdbuf();
    auto file_cert = certs::ParseCertificatePem(pem.str());
    // The pointer is tested first, because Der would otherwise be given null if the callback had
    // never run.
    CO_ASSERT_TRUE(file_cert.ok() && g_presented != nullptr);
    EXPECT_EQ(Der(g_presented), Der(file_cert->get()));
    X509_free(g_presented);
    g_presented = nullptr;

    (void)co_await (*plugin)->Close();
    co_await local.Close();
  });
}

// A raw TCP peer standing in for the external TLS server: answers "pong:" + what it read first.
asio::awaitable<void> PongOnce(asio::ip::tcp::acceptor& acceptor) {
  // The acceptor is held by reference, so the caller must keep it alive until this accept
  // completes. The tuple token delivers a failure as ec instead of throwing.
  auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
  if (ec) co_return;
  auto peer = std::make_shared<net::TcpStream>(std::move(socket));
  uint8_t buf[256];
  // A single read, so the reply echoes whatever arrived first: "HDR:" alone or "HDR:ping".
  Result<size_t> n = co_await peer->ReadSome(buf);
  if (n.ok()) {
    std::string reply = "pong:" + std::string(reinterpret_cast<char*>(buf), *n);
    (void)co_await peer->Write(AsBytes(reply));
  }
  (void)co_await peer->Close();
}

TEST_F(End2EndPluginTest, ExternalForwardsBytesUnchangedAndCountsThem) {
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto acceptor = http::ListenTcp(ex, "127.0.0.1", 0);
    CO_ASSERT_TRUE(acceptor.ok());
    uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(ex, PongOnce(*acceptor), asio::detached);

    PluginEnd2EndExternal record;
    // The path "/x" is there to show that only host and port of the URL reach the dial.
    record.CertConfig = Cert({{"provider", "external"},
                              {"address", "https://127.0.0.1:" + std::to_string(port) + "/x"}});
    HttpPluginOptions options;
    options.executor = ex;
    auto plugin = NewTlsPlugin({{kPluginConfigKey, *EncodePluginConfig(record)}}, options);
    CO_ASSERT_TRUE(plugin.ok());
    EXPECT_EQ((*plugin)->Name(), "end2end_external_phx");

    // The counters cover the whole process, so only the change between two readings says something
    // about this connection.
    auto [in_before, out_before] = gateway::GlobalStatistics().GetStatistics();
    auto work = net::MakeMemoryStreamPair(ex);
    asio::co_spawn(ex, (*plugin)->Handle(work.second, work.second, "HDR:"), asio::detached);
    Result<size_t> sent = co_await work.first->Write(AsBytes("ping"));
    CO_ASSERT_TRUE(sent.ok());
    std::string reply = co_await ReadAll(*work.first);
    // The first read of the peer may hold the header alone or with the payload.
    EXPECT_TRUE(reply == "pong:HDR:ping" || reply == "pong:HDR:") << reply;
    auto [in_after, out_after] = gateway::GlobalStatistics().GetStatistics();
    // The reply is 13 bytes for "pong:HDR:ping" or 9 for "pong:HDR:", and the inbound count must
    // match it exactly. Outbound is only bounded from below: the 4 header bytes are written before
    // the join, while the 4 of "ping" may come too late for a peer that closes after one read.
    EXPECT_EQ(in_after - in_before, static_cast<int64_t>(reply.size())) << "from the server: in";
    EXPECT_GE(out_after - out_before, 4) << "to the server: out";
  });
}

// Separates addresses refused at creation from those accepted at creation whose connections fail
// later.
TEST_F(End2EndPluginTest, ExternalAddressForms) {
  struct Case {
    std::string address;
    bool created;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", false},       // no scheme, starts with a digit: no URL
      {"localhost:8443", true},        // no scheme: no host, every dial fails
      {"https://[::1]:8443/p", true},  // IPv6 literal with port
      {"tls://127.0.0.1:1", true},     // any scheme; nothing listens: every dial fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      PluginEnd2EndExternal record;
      record.CertConfig = Cert({{"provider", "external"}, {"address", c.address}});
      HttpPluginOptions options;
      options.executor = ex;
      auto plugin = NewTlsPlugin({{kPluginConfigKey, *EncodePluginConfig(record)}}, options);
      if (!c.created) {
        CO_ASSERT_TRUE(!plugin.ok());
        EXPECT_EQ(plugin.error().message.rfind(
                      "error on parsing server address. input:[" + c.address + "] error:", 0),
                  0u)
            << plugin.error().message;
        co_return;
      }
      CO_ASSERT_TRUE(plugin.ok());
      // For the IPv6 literal only creation is checked, so the test does not depend on the machine
      // having an IPv6 loopback.
      if (c.address.find("::1") != std::string::npos) co_return;
      // A failed dial closes the work connection.
      auto work = net::MakeMemoryStreamPair(ex);
      // Awaited directly, because a failed dial makes Handle return by itself after closing the
      // stream; the client end then reads an immediate end with no data.
      co_await (*plugin)->Handle(work.second, work.second, "");
      std::string read = co_await ReadAll(*work.first);
      EXPECT_EQ(read, "");
    });
  }
}

}  // namespace
}  // namespace ph::agent
