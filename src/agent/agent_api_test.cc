/*
 * Exercises the control API over real TLS connections on the loopback interface. ApiHarness runs
 * the server on an event-loop thread of its own while the test thread sends blocking requests, and
 * Recorder supplies the hooks that the server calls on that other thread. What both threads touch
 * is therefore changed under Recorder's mutex, and a Recorder is declared before its harness so
 * that it outlives it. The tests cover admission and routing, reloading through the real settings
 * builder, the certificate listing, and the TLS identity and protocol of the listener.
 */
#include "agent/agent_api.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/test_util.h"
#include "http/client.h"
#include "net/encoding.h"
#include "net/run_sync.h"

namespace ph::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tc = tunnel_config;
using testing::BaseAgent;
using testing::Console;
using testing::MakeEndpoint;

// The control API on a listener of its own, served on one event-loop thread.
class ApiHarness {
 public:
  // Port 0 lets the system choose a free port, which port() reports afterwards. The work guard
  // keeps io_.run() from returning while no request is pending. Start comes before the thread, so
  // nothing runs on the loop while the API is still being set up.
  ApiHarness(std::string token, AgentAPI::Hooks hooks) : work_(asio::make_work_guard(io_)) {
    auto listener = CustomListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok()) << listener.error().message;
    listener_ = std::move(*listener);
    api_ = std::make_unique<AgentAPI>(console::AgentAPI{"127.0.0.1:0", std::move(token)},
                                      std::move(hooks), log::Logger());
    EXPECT_TRUE(api_->Start(io_.get_executor(), listener_.get()).ok());
    thread_ = std::thread([this] { io_.run(); });
  }

  // Close needs a running loop, so it is spawned and awaited before the loop is stopped. The
  // bounded wait keeps a stuck request from hanging the test program. The thread must be joined
  // before the members go, as destroying a joinable std::thread terminates the process.
  ~ApiHarness() {
    auto done = asio::co_spawn(io_, api_->Close(), asio::use_future);
    done.wait_for(testing::kTestTimeout);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  int port() const { return listener_->LocalAddress()->port; }
  const CustomListener& listener() const { return *listener_; }

  // One request; the certificate is not verified (as the console's client through the tunnel).
  http::ClientResponse Call(std::string method, std::string target) {
    http::ClientOptions options;
    options.insecure = true;
    http::Client client(options);
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = "https://127.0.0.1:" + std::to_string(port()) + target;
    // Blocks the test thread until the response has arrived; the harness's own thread serves it
    // meanwhile.
    auto res = client.DoSync(std::move(request));
    EXPECT_TRUE(res.ok()) << res.error().message;
    // A transport failure is recorded above and yields a default response, so the caller's checks
    // still run instead of dereferencing an error.
    return res.ok() ? *res : http::ClientResponse{};
  }

 private:
  // Declared first and so destroyed last: the members below use this context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<CustomListener> listener_;
  std::unique_ptr<AgentAPI> api_;
  std::thread thread_;
};

// Hooks that succeed and record what they were handed.
struct Recorder {
  // Guards the fields below, which the hooks use on the event-loop thread while tests change them
  // from their own.
  std::mutex mu;
  std::vector<std::vector<std::string>> reloads;  // proxy names of each reload
  std::string reload_error;                       // when set, the reload refuses
  // Can hold an error as well as a record, which lets a test make the agent lookup fail.
  Result<console::Agent> agent = console::Agent{};

  // The returned hooks capture `this`, so the Recorder must outlive the API that uses them.
  // Without an argument the rebuild yields an empty configuration, enough for tests that only look
  // at the answer.
  AgentAPI::Hooks Hooks(AgentAPI::RebuildFn rebuild = nullptr) {
    if (!rebuild) {
      rebuild = []() -> asio::awaitable<Result<BrzcConfig>> {
        BrzcConfig empty;
        co_return empty;
      };
    }
    return AgentAPI::Hooks{std::move(rebuild),
                           [this](tc::ProxyConfMap proxies) -> asio::awaitable<Status> {
                             // No co_await follows while the lock is held, so it is released on
                             // the thread that took it and cannot block the loop across a
                             // suspension.
                             std::lock_guard lock(mu);
                             // A refused reload returns before anything is recorded, so `reloads`
                             // counts successful ones only.
                             if (!reload_error.empty()) co_return Error(reload_error);
                             std::vector<std::string> names;
                             for (const auto& [name, proxy] : proxies) names.push_back(name);
                             reloads.push_back(std::move(names));
                             co_return Status::Ok();
                           },
                           [this]() -> asio::awaitable<Result<console::Agent>> {
                             std::lock_guard lock(mu);
                             co_return agent;
                           }};
  }
};

TEST(AgentAPITest, EveryRequestNeedsTheAccessToken) {
  Recorder recorder;
  ApiHarness h("api-token", recorder.Hooks());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The rows fix the order of the checks: a wrong or missing token gives 401 even for an unknown
  // path or a wrong method, and the path is judged before the method. Token and key must match
  // exactly, and the first of two tokens decides. In the last row %6B decodes to "k", so
  // "api-to%6Ben" equals "api-token".
  const Case cases[] = {
      {"GET", "/api/reload", 401, "401 Unauthorized"},
      {"GET", "/api/reload?access_token=wrong", 401, "401 Unauthorized"},
      {"GET", "/api/reload?access_token=api-token-2", 401, "401 Unauthorized"},
      {"GET", "/api/reload?ACCESS_TOKEN=api-token", 401, "401 Unauthorized"},
      {"GET", "/api/reload?access_token=wrong&access_token=api-token", 401, "401 Unauthorized"},
      {"GET", "/nowhere", 401, "401 Unauthorized"},  // checked before routing
      {"POST", "/api/reload", 401, "401 Unauthorized"},
      {"GET", "/nowhere?access_token=api-token", 404, "404 page not found\n"},
      {"GET", "/api/reload/x?access_token=api-token", 404, "404 page not found\n"},
      {"POST", "/api/reload?access_token=api-token", 405, "Method Not Allowed\n"},
      {"DELETE", "/api/cert?access_token=api-token", 405, "Method Not Allowed\n"},
      {"GET", "/api/reload?access_token=api-token", 200, "reload success"},
      {"GET", "/api/reload?x=1&access_token=api-to%6Ben", 200, "reload success"},
  };
  for (const Case& c : cases) {
    auto res = h.Call(c.method, c.target);
    EXPECT_EQ(res.status_code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // No lock is needed here: the hook finishes before the response is sent, and each Call has
  // already returned.
  EXPECT_EQ(recorder.reloads.size(), 2u);  // only the two admitted reloads ran
}

// The target "access_token=" supplies an empty value that would equal the empty configured token,
// so it passes only if emptiness is refused before the comparison. The last target has the key
// without an equals sign.
TEST(AgentAPITest, AnEmptyConfiguredTokenAdmitsNothing) {
  Recorder recorder;
  ApiHarness h("", recorder.Hooks());
  for (const char* target :
       {"/api/reload", "/api/reload?access_token=", "/api/cert?access_token"}) {
    auto res = h.Call("GET", target);
    EXPECT_EQ(res.status_code, 401) << target;
  }
  EXPECT_TRUE(recorder.reloads.empty());
}

TEST(AgentAPITest, ReloadHandsTheRebuiltProxiesToTheTunnelClient) {
  // The settings builder against the test console, as the agent run wires it.
  console::AgentAuth auth{"dev", "user@example.com", "secret-token", "in-blr"};
  console::Client client(auth);
  gateway::KnownAgentAddresses addresses;
  BrzcConfigBuilder builder(client, addresses);
  std::ostringstream messages;
  Console().SetAgent(BaseAgent());
  // The first build passes the credentials. The rebuild hook below passes a null pointer instead
  // and depends on what the builder kept from this call.
  auto first = RunSync<BrzcConfig>([&]() { return builder.GetBrzcConfig(&messages, &auth); });
  ASSERT_TRUE(first.ok()) << first.error().message;

  Recorder recorder;
  // The hook refers to `builder` and `messages` by reference; both are declared before the harness
  // and therefore outlive its thread.
  ApiHarness h("api-token",
               recorder.Hooks([&]() { return builder.GetBrzcConfig(&messages, nullptr); }));

  console::Agent changed = BaseAgent();
  changed.Endpoints = {
      {"app", MakeEndpoint("http", "app", "example.com", "http://127.0.0.1:3000")}};
  Console().SetAgent(changed);
  auto res = h.Call("GET", "/api/reload?access_token=api-token");
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, "reload success");
  ASSERT_EQ(recorder.reloads.size(), 1u);
  // The single endpoint "app" yields two proxies, one ending in "+agent" and one in "+http"; the
  // recorder keeps just their names.
  EXPECT_EQ(recorder.reloads[0], (std::vector<std::string>{"user@example.com+a1+dev+agent",
                                                           "user@example.com+a1+dev+http"}));

  // A disabled agent makes the rebuild itself fail, so the reload hook is not reached.
  changed.Enabled = false;
  Console().SetAgent(changed);
  res = h.Call("GET", "/api/reload?access_token=api-token");
  EXPECT_EQ(res.status_code, 400);
  EXPECT_EQ(res.body, "error:agent 'dev' is disabled");

  // Restores a usable record so that the rebuild succeeds and the next failure can come only from
  // the reload hook.
  Console().SetAgent(BaseAgent());
  {
    // The inner scope matters: the hook takes the same mutex, so holding it during Call would
    // leave the test and the server waiting for each other.
    std::lock_guard lock(recorder.mu);
    recorder.reload_error = "proxy table rejected";
  }
  res = h.Call("GET", "/api/reload?access_token=api-token");
  EXPECT_EQ(res.status_code, 400);
  EXPECT_EQ(res.body, "error:proxy table rejected");
  // Still the one reload from the first request; neither failure added another.
  EXPECT_EQ(recorder.reloads.size(), 1u);
  EXPECT_EQ(messages.str(), "");
}

class CertListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ph-agent-certs-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    // The subdirectory and the file in it must not show up in a listing, which covers both the
    // skipping of directories and the lack of recursion.
    fs::create_directories(dir_ / "certs" / "sub");
    std::ofstream(dir_ / "certs" / "sub" / "inner.pem") << "not listed";
    std::ofstream(dir_ / "certs" / "example.com.crt") << "-----BEGIN CERTIFICATE-----\n";
    // The explicit length 3 keeps the zero byte, where a plain literal would end after "k". With
    // the byte 0xFF this shows that content passes through as binary.
    std::ofstream(dir_ / "certs" / "example.com.key", std::ios::binary)
        << std::string("k\0\xff", 3);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void UseCertDir(Recorder& recorder, const std::string& dir) {
    console::Agent agent = BaseAgent();
    // Stored as "CertDir" while the handler asks for "certDir", so these tests also depend on a
    // lookup that ignores case.
    agent.CertConfig.values = {{"provider", "ssl"}, {"CertDir", dir}};
    std::lock_guard lock(recorder.mu);
    recorder.agent = agent;
  }

  fs::path dir_;
};

TEST_F(CertListingTest, ListsTheFilesOfTheDirectoryWithTheirContent) {
  Recorder recorder;
  // The trailing slash is deliberate input: certDir must come back as written, while fullPath must
  // contain a single slash before the file name.
  UseCertDir(recorder, (dir_ / "certs").string() + "/");
  ApiHarness h("api-token", recorder.Hooks());
  auto res = h.Call("GET", "/api/cert?access_token=api-token");
  ASSERT_EQ(res.status_code, 200) << res.body;
  EXPECT_EQ(res.headers["Content-Type"], "application/json");
  // Parsing discards the order of the keys, so the documented order is checked separately on the
  // raw body.
  auto list = nlohmann::json::parse(res.body);
  ASSERT_EQ(list.size(), 2u) << res.body;
  const std::string dir = (dir_ / "certs").string();
  EXPECT_EQ(list[0], (nlohmann::json{{"certDir", dir + "/"},
                                     {"fileName", "example.com.crt"},
                                     {"fullPath", dir + "/example.com.crt"},
                                     {"data", Base64Encode("-----BEGIN CERTIFICATE-----\n")},
                                     {"error", ""}}));
  EXPECT_EQ(list[1]["fileName"], "example.com.key");
  // The three bytes 6B 00 FF are "awD/" in standard Base64.
  EXPECT_EQ(list[1]["data"], Base64Encode(std::string("k\0\xff", 3)));
  // Keys in the documented order.
  EXPECT_EQ(res.body.rfind("[{\"certDir\":", 0), 0u);
}

// Goes through the failures from the outside in: no directory configured, no agent record, a
// missing directory, a path that is not a directory, and finally one unreadable entry. One harness
// serves all of them, as the record is fetched anew for each request.
TEST_F(CertListingTest, ProblemsAreAnsweredOrListed) {
  Recorder recorder;
  ApiHarness h("api-token", recorder.Hooks());
  const std::string target = "/api/cert?access_token=api-token";

  {
    std::lock_guard lock(recorder.mu);
    recorder.agent = BaseAgent();  // no certDir
  }
  auto res = h.Call("GET", target);
  EXPECT_EQ(res.status_code, 404);
  EXPECT_EQ(res.body, "certDir not configured\n");

  {
    std::lock_guard lock(recorder.mu);
    recorder.agent = Error("console unreachable");
  }
  res = h.Call("GET", target);
  EXPECT_EQ(res.status_code, 400);
  EXPECT_EQ(res.body, "error:console unreachable");

  // A missing directory is created, owner-only, and lists empty.
  const fs::path fresh = dir_ / "new" / "certs";
  UseCertDir(recorder, fresh.string());
  res = h.Call("GET", target);
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, "[]");
  // Looks at the mode directly, because a response of "[]" would not show how the directory was
  // created.
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where the directory should be.
  UseCertDir(recorder, (dir_ / "certs" / "example.com.crt").string());
  res = h.Call("GET", target);
  EXPECT_EQ(res.status_code, 500);
  EXPECT_NE(res.body.find("not a directory"), std::string::npos) << res.body;

  // An entry that cannot be read carries its error; the listing still succeeds.
  fs::create_symlink(dir_ / "gone", dir_ / "certs" / "dangling.pem");
  UseCertDir(recorder, (dir_ / "certs").string());
  res = h.Call("GET", target);
  ASSERT_EQ(res.status_code, 200);
  auto list = nlohmann::json::parse(res.body);
  // The two files from SetUp and the dangling link, which sorts first because "d" precedes "e".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["fileName"], "dangling.pem");
  EXPECT_EQ(list[0]["data"], "");
  // Opening follows the link to its absent target, so the system's message ends up in the entry
  // and the status remains 200.
  EXPECT_NE(list[0]["error"].get<std::string>().find("No such file or directory"),
            std::string::npos);
}

TEST(AgentAPITest, ServesTlsWithItsOwnSelfSignedCertificate) {
  Recorder recorder;
  ApiHarness h("api-token", recorder.Hooks());

  // A client that verifies against the system's roots refuses the certificate.
  http::Client verifying(http::ClientOptions{});
  // An HTTP refusal such as 401 would still be a successful call, so a failed result means that no
  // response came back at all. The missing token therefore plays no part.
  auto refused = verifying.DoSync(
      {"GET", "https://127.0.0.1:" + std::to_string(h.port()) + "/api/reload", {}, std::nullopt});
  EXPECT_FALSE(refused.ok());

  // One that trusts exactly this certificate accepts it, and gets "http/1.1".
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The store takes its own reference, so the listener's certificate stays with the listener.
  // Being self-signed, the certificate can act as its own trust anchor.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()),
                      h.listener().certificate().get());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  // Length-prefixed names: 2 and "h2", then 8 and "http/1.1", 12 bytes together. The client offers
  // h2 first, so getting "http/1.1" shows the server's choice and not the client's preference.
  static constexpr unsigned char kProtos[] = {2,   'h', '2', 8,   'h', 't',
                                              't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(stream.native_handle(), kProtos, sizeof(kProtos));
  stream.next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(h.port())});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  // The result points into the TLS session and has no terminating zero, so the length has to be
  // used when the string is built.
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "http/1.1");
  // The get1 form returns a reference that the caller owns, released by X509_free at the end.
  X509* peer = SSL_get1_peer_certificate(stream.native_handle());
  ASSERT_NE(peer, nullptr);
  // Zero-filled so that a missing name entry reads as an empty string; a longer value would be cut
  // to 63 characters.
  char ou[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_organizationalUnitName, ou,
                            sizeof(ou));
  EXPECT_STREQ(ou, "Porthop Agent");
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, testing::kBaseDomain);
  X509_free(peer);
}

}  // namespace
}  // namespace ph::agent
