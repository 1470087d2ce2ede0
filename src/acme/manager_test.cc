/*
 * Runs real TLS handshakes over in-memory stream pairs against the server configuration a Manager
 * hands out, and judges the manager by what a client sees. Handshake joins a client and a server
 * coroutine and condenses both results into an Outcome. The leaf certificate travels separately,
 * through the global g_presented, so a test clears it before a handshake whose certificate it
 * examines. The authority is either a local HTTP server that answers 503 and counts requests, or
 * an address where the order is expected to fail.
 */
#include "acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "certs/certs.h"
#include "http/server.h"
#include "net/test_util.h"

namespace ph::acme {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using net::testing::RunCo;

// The certificate the server presented, taken by the client's verify callback.
std::string g_presented;
// OpenSSL may call this more than once in a handshake. Depth 0 is the server's own certificate,
// and a repeated call for it overwrites the same bytes. Given a null output pointer, i2d_X509
// allocates the buffer itself, hence OPENSSL_free. Returning 1 lets the handshake go on even where
// verification found an error, as it does for a self-signed certificate.
int CapturePresented(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    g_presented.assign(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
  }
  return 1;  // the test compares the certificate itself
}

// Encodes the same way as CapturePresented, so equal strings mean the same certificate, byte for
// byte.
std::string Der(const certs::Certificate& cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

// Combines both ends: alpn stays empty when the client's handshake fails, and server_error stays
// empty when the server's succeeds.
struct Outcome {
  bool ok = false;
  std::string alpn;         // agreed by the client
  std::string server_error; // of the server's handshake
};

// `error` must stay valid until this coroutine ends; Handshake points it at a local and awaits
// both sides before that local goes away. After a failed handshake there is no TLS stream to
// close, so the raw one is closed, lest the client's end be left waiting.
asio::awaitable<Status> ServerSide(std::shared_ptr<net::Stream> stream,
                                   std::shared_ptr<const net::TlsConfig> config,
                                   std::string* error) {
  auto tls = co_await net::TlsServerHandshake(stream, config, "client");
  if (!tls.ok()) {
    *error = tls.error().message;
    (void)co_await stream->Close();
    co_return tls.error();
  }
  (void)co_await (*tls)->Close();
  co_return Status::Ok();
}

asio::awaitable<Result<std::shared_ptr<net::TlsStream>>> ClientSide(
    std::shared_ptr<net::Stream> stream, std::string server_name,
    std::vector<std::string> alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, CapturePresented);
  std::string wire;
  // ALPN wire format: each name follows a single length byte, so "http/1.1" becomes the byte 8 and
  // then 8 characters, 9 bytes in all. One byte limits a name to 255 characters. With an empty
  // list no protocols are set.
  for (const std::string& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  auto config = net::TlsConfig::Adopt(ctx, net::TlsConfig::Role::kClient, server_name);
  // Drops this function's own reference. The handshake below still uses the context, so `config`
  // has to hold a reference of its own.
  SSL_CTX_free(ctx);
  auto tls = co_await net::TlsClientHandshake(stream, config, "agent");
  if (!tls.ok()) (void)co_await stream->Close();
  co_return tls;
}

// Not a braced default argument: GCC 12 cannot keep its array in a coroutine's frame.
std::vector<std::string> HttpAlpn() { return {"http/1.1"}; }

asio::awaitable<Outcome> Handshake(asio::any_io_executor ex,
                                   std::shared_ptr<const net::TlsConfig> server_config,
                                   std::string server_name,
                                   std::vector<std::string> alpn = HttpAlpn()) {
  using namespace asio::experimental::awaitable_operators;
  auto pair = net::MakeMemoryStreamPair(ex);
  Outcome outcome;
  // The two sides must run concurrently, since each waits for bytes from the other. A failed
  // handshake comes back as a value, not an exception, so it does not cancel the opposite side,
  // and both results are complete here.
  auto [client, server] = co_await (ClientSide(pair.first, server_name, alpn) &&
                                    ServerSide(pair.second, server_config, &outcome.server_error));
  // Both ends must agree: in TLS 1.3 a client can finish its handshake before the server has
  // accepted it.
  outcome.ok = client.ok() && server.ok();
  if (client.ok()) {
    outcome.alpn = (*client)->AlpnProtocol();
    (void)co_await (*client)->Close();
  }
  co_return outcome;
}

class AcmeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("acme-test-" + std::to_string(::getpid()))).string();
    // Process ids get reused, so a directory left by an earlier run may bear the same name; it is
    // emptied before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The steps build on one another. Everything that must not contact the authority comes first,
// while the request count can still be compared with 0; the handshakes that do start an order come
// last.
TEST_F(AcmeManagerTest, ServesItsNamesFromTheCacheAnswersChallengesAndSharesOneOrderPerName) {
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The certificate authority: counts what reaches it and is out of order.
    auto acceptor = http::ListenTcp(ex, "127.0.0.1", 0);
    // The body is a coroutine, where the plain `return` inside gtest's ASSERT macros does not
    // compile; hence the CO_ASSERT variants.
    CO_ASSERT_TRUE(acceptor.ok());
    const uint16_t port = acceptor->local_endpoint().port();
    auto requests = std::make_shared<int>(0);
    http::Handler unavailable = http::StatusHandler(503, "down for maintenance");
    // The handler holds its own reference to the counter, and the test reads the same integer
    // through `requests`.
    http::Server authority(ex, [requests, unavailable](http::Context& ctx) {
      ++*requests;
      return unavailable(ctx);
    });
    CO_ASSERT_TRUE(authority.Serve(std::move(*acceptor)).ok());

    // A cached certificate for one of the names.
    auto key = certs::GenerateKey();
    CO_ASSERT_TRUE(key.ok());
    certs::LeafOptions leaf;
    leaf.dns_names = {"cached.test"};
    leaf.valid_days = 90;
    auto cached = certs::CreateLeafCertificate(*key, leaf, nullptr, nullptr);
    CO_ASSERT_TRUE(cached.ok());

    ManagerOptions options;
    options.email = "ops@example.test";
    options.cache_dir = dir_ + "/cache";
    options.directory_url = "http://127.0.0.1:" + std::to_string(port) + "/dir";
    options.hosts = {"Cached.Test", "fresh.test"};  // names compare case-insensitively
    auto manager = Manager::Create(ex, options);
    // The manager's own CachePath names the file, so the file is written after Create and before
    // the configuration is requested. The directory has to exist by then. Key and certificate go
    // into one PEM file, key first.
    fs::create_directories(options.cache_dir);
    CO_ASSERT_TRUE(certs::WriteFile(manager->CachePath("cached.test"),
                                    certs::PrivateKeyPem(*key) + certs::CertificatePem(*cached),
                                    0600)
                       .ok());
    auto config = manager->TlsConfig();
    CO_ASSERT_TRUE(config.ok());

    // A cached name: its certificate, HTTP/1.1, no request to the authority.
    g_presented.clear();
    Outcome served = co_await Handshake(ex, *config, "cached.test");
    EXPECT_TRUE(served.ok) << served.server_error;
    EXPECT_EQ(served.alpn, "http/1.1");
    EXPECT_EQ(g_presented, Der(*cached));

    // Names that are not the agent's fail at once, however they are spelt.
    // An IP address as the name: the client sends no SNI at all.
    for (const char* name : {"other.test", "127.0.0.1", "cached.test.evil", "CACHED.test."}) {
      Outcome refused = co_await Handshake(ex, *config, name);
      EXPECT_FALSE(refused.ok) << name;
      // The "acme:" text shows that the manager's name check refused the handshake, rather than
      // some unrelated TLS failure.
      EXPECT_NE(refused.server_error.find("acme:"), std::string::npos) << refused.server_error;
    }
    EXPECT_EQ(*requests, 0);

    // The challenge certificate only while a challenge is presented, only for "acme-tls/1".
    const std::vector<std::string> challenge_alpn = {net::kAcmeTlsAlpn};
    // "fresh.test" is a configured host, so this handshake fails for lack of a presented
    // challenge, not because of its name.
    Outcome early = co_await Handshake(ex, *config, "fresh.test", challenge_alpn);
    EXPECT_FALSE(early.ok);
    CO_ASSERT_TRUE(manager->Present("fresh.test", "token.thumbprint").ok());
    g_presented.clear();
    Outcome challenge = co_await Handshake(ex, *config, "fresh.test", challenge_alpn);
    EXPECT_TRUE(challenge.ok) << challenge.server_error;
    EXPECT_EQ(challenge.alpn, net::kAcmeTlsAlpn);
    // d2i_X509 advances the pointer it is given, so it gets a separate variable.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(g_presented.data());
    X509* presented = d2i_X509(nullptr, &der, static_cast<long>(g_presented.size()));
    CO_ASSERT_TRUE(presented != nullptr);
    // The argument 1 accepts the dotted numeric form only. The search below starts after position
    // -1, that is at the first extension, and returns an index or a negative number, so 0 already
    // counts as found.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    EXPECT_GE(X509_get_ext_by_OBJ(presented, oid, -1), 0) << "acmeIdentifier";
    ASN1_OBJECT_free(oid);
    X509_free(presented);
    manager->Withdraw("fresh.test");
    Outcome late = co_await Handshake(ex, *config, "fresh.test", challenge_alpn);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(*requests, 0);

    // Two first handshakes for a name without a certificate wait for one order; it fails (the
    // authority is down) and both fail with its reason. Right after, a third fails without a
    // new order.
    using namespace asio::experimental::awaitable_operators;
    auto [first, second] = co_await (Handshake(ex, *config, "fresh.test") &&
                                     Handshake(ex, *config, "fresh.test"));
    EXPECT_FALSE(first.ok);
    EXPECT_FALSE(second.ok);
    EXPECT_NE(first.server_error.find("directory http://127.0.0.1"), std::string::npos)
        << first.server_error;
    // Identical text, together with the single request counted below, shows that both handshakes
    // received the result of the same order.
    EXPECT_EQ(second.server_error, first.server_error);
    EXPECT_EQ(*requests, 1);
    Outcome third = co_await Handshake(ex, *config, "fresh.test");
    EXPECT_FALSE(third.ok);
    // A different message from the first two: this one comes from the remembered failure, and the
    // count stays at 1.
    EXPECT_NE(third.server_error.find("last order failed"), std::string::npos)
        << third.server_error;
    EXPECT_EQ(*requests, 1);
    // The account key was made owner-only for the order; no certificate was cached.
    EXPECT_EQ(fs::status(options.cache_dir + "/acme_account.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(manager->CachePath("fresh.test")));

    // Both are closed while the executor still runs this coroutine, the manager ahead of the
    // authority it talks to.
    co_await manager->Close();
    co_await authority.Close();
  });
}

// The cache file exists but holds no PEM. Since the final error must name the order, the test
// shows that the bad file neither gets served nor ends the handshake by itself.
TEST_F(AcmeManagerTest, UnusableCacheFileIsReplacedByAnOrder) {
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ManagerOptions options;
    options.cache_dir = dir_;
    // Nothing listens here: the order fails at the directory.
    options.directory_url = "http://127.0.0.1:1/dir";
    options.hosts = {"broken.test"};
    auto manager = Manager::Create(ex, options);
    // SetUp has already created dir_, which serves as the cache directory here, so no further
    // directory is needed.
    CO_ASSERT_TRUE(certs::WriteFile(manager->CachePath("broken.test"), "not pem\n", 0600).ok());
    auto config = manager->TlsConfig();
    CO_ASSERT_TRUE(config.ok());
    Outcome outcome = co_await Handshake(ex, *config, "broken.test");
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.server_error.find("acme: order for broken.test: directory"),
              std::string::npos)
        << outcome.server_error;
    co_await manager->Close();
  });
}

}  // namespace
}  // namespace ph::acme
