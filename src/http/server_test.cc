/*
 * Drives the HTTP server end to end from the client's side, first over loopback TCP and then over
 * in-memory stream pairs. In the socket tests the server's event loop runs on its own thread while
 * the test thread talks to it through blocking raw sockets or the HTTP client, so whatever both
 * threads touch is guarded by a mutex, is atomic, or is read only after an event count has been
 * reached. The in-memory tests run client and server as coroutines on one executor and await Close
 * before their locals go away. The handlers report what they received in their responses, so most
 * checks compare response text.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "certs/certs.h"
#include "http/client.h"
#include "net/acceptor.h"
#include "net/sync.h"
#include "net/test_util.h"
#include "net/tls.h"

namespace ph::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every wait of these tests is bounded by this.
constexpr auto kTestTimeout = 20s;

// The server on 127.0.0.1:0 with its event loop on one thread of its own, as the processes run
// it; the test body is the client, on the test thread.
class ServerHarness {
 public:
  // Everything is set up before the thread starts, so Serve never races with the loop. The work
  // guard is taken first: it keeps io_.run() from returning in moments when no connection or
  // accept is pending.
  explicit ServerHarness(Handler handler, ServerOptions options = {},
                         std::shared_ptr<asio::ssl::context> tls = nullptr)
      : work_(asio::make_work_guard(io_)),
        server_(std::make_unique<Server>(io_.get_executor(), std::move(handler), options)) {
    auto acceptor = ListenTcp(io_.get_executor(), "127.0.0.1", 0);
    EXPECT_TRUE(acceptor.ok()) << acceptor.error().message;
    // The port the system picked is read here because the acceptor is moved into the server in the
    // next statement.
    port_ = acceptor->local_endpoint().port();
    Status s =
        tls ? server_->ServeTls(std::move(*acceptor), tls) : server_->Serve(std::move(*acceptor));
    EXPECT_TRUE(s.ok());
    thread_ = std::thread([this] { io_.run(); });
  }

  // Close needs the loop still running, so it comes before the guard is released and the loop
  // stopped. The join must come before the members are destroyed: destroying a joinable
  // std::thread terminates the process.
  ~ServerHarness() {
    Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Closes the server; true when every task ended in time.
  bool Close() {
    // A later call, such as the destructor's after a test closed the server itself, returns true
    // at once; only the first call's result says whether the tasks ended in time.
    if (closed_) return true;
    closed_ = true;
    // The coroutine runs on the loop thread while the test thread blocks on the future. That is
    // why Close may not be called from a handler: the loop would wait for itself.
    auto done = asio::co_spawn(io_, server_->Close(), asio::use_future);
    return done.wait_for(kTestTimeout) == std::future_status::ready;
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  Server& server() { return *server_; }
  asio::io_context& io() { return io_; }

 private:
  // The order of these members matters: the guard and the server are built from io_'s executor,
  // and destruction in reverse order takes the server away before the io_context it runs on.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  bool closed_ = false;
};

// Counts events from the server's thread; the test thread waits for a count without polling.
class EventCount {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // True once `n` events happened; false after kTestTimeout.
  bool WaitFor(int n) {
    // The predicate is checked under the lock before any waiting, so events added before this call
    // count as well. The count only grows, so a second wait in the same test must ask for the
    // total, as in WaitFor(1) and then WaitFor(2).
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTestTimeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A blocking client socket whose reads give up after kTestTimeout.
struct RawClient {
  // The io_context is declared before the socket that is built on it. The buffer lives as long as
  // the client because one socket read may bring in more than one response.
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  explicit RawClient(uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Dividing two durations gives a plain count, 20s / 1s = 20, which becomes tv_sec.
    timeval tv{static_cast<time_t>(kTestTimeout / 1s), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void Send(std::string_view data) { asio::write(socket, asio::buffer(data)); }
  bhttp::response<bhttp::string_body> Read() {
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast parsers have a default body limit; this one sets 64 << 20 bytes, 64 MiB, so the limit
    // does not interfere with a test.
    parser.body_limit(64 << 20);
    // Bytes past the end of this response stay in the member buffer, where the next Read finds
    // them. A local buffer would lose the second of two pipelined answers.
    bhttp::read(socket, buffer, parser);
    return parser.release();
  }
  // True when the server closed the connection (EOF) rather than leaving it open.
  bool SeesEof() {
    // Looks at the socket only, not at bytes already in the buffer, and a received byte gives
    // false. A reset counts as closed too, since TCP may report one instead of EOF when the server
    // closes with input it has not read.
    char c;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

ClientRequest Get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Echoes what it was sent, so a test sees both the parsed head and the body.
asio::awaitable<void> EchoHandler(Context& ctx) {
  // The limit is 1 MiB, 1048576 bytes, so a 2000000-byte body fails here. Every read failure is
  // answered with 413 and the error's message, a timeout included, so a test must look at the body
  // to tell the causes apart.
  auto body = co_await ctx.ReadBody(1 << 20);
  if (!body.ok()) {
    (void)co_await ctx.response().Send(413, body.error().message);
    co_return;
  }
  const Request& r = ctx.request();
  // Add is used twice with the same name to check that both fields are sent rather than merged or
  // replaced. They are added before Send, which sends the head.
  ctx.response().headers().Add("Set-Cookie", "a=1");
  ctx.response().headers().Add("Set-Cookie", "b=2");
  (void)co_await ctx.response().Send(201, r.method + " " + r.path + " ? " + r.raw_query + " | " +
                                              std::string(r.headers.Get("x-test")) + " | " + *body);
}

TEST(HttpServerTest, ServesRequestsAndAnswersBadOnes) {
  ServerOptions options;
  // Lowered from the 64 KiB default so that the 8000-byte header field below goes over the limit.
  options.max_header_bytes = 4096;
  ServerHarness h(EchoHandler, options);
  Client client(ClientOptions{});

  auto res = client.DoSync({"POST", h.url() + "/a/b?x=1&y=2", {{"X-Test", "hdr"}}, "payload"});
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status_code, 201);
  EXPECT_EQ(res->body, "POST /a/b ? x=1&y=2 | hdr | payload");
  int cookies = 0;
  // The comparison binds tighter than +=, so each matching field adds 1 and the others add 0.
  for (const auto& [name, value] : res->all_headers) cookies += name == "Set-Cookie";
  EXPECT_EQ(cookies, 2) << "repeated fields are kept";

  struct BadCase {
    std::string name, request;
    unsigned status;
  };
  const BadCase cases[] = {
      {"garbage request line", "NOT HTTP\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"head above the limit", "GET / HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"body above the handler's limit",
       "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'z'), 413},
  };
  for (const auto& c : cases) {
    // Each case gets a connection of its own, because a refused request can end the connection it
    // came on.
    RawClient raw(h.port());
    raw.Send(c.request);
    auto reply = raw.Read();
    EXPECT_EQ(reply.result_int(), c.status) << c.name;
  }
}

// A handler that streams its answer in pieces and counts what it was sent, holding one buffer.
asio::awaitable<void> StreamingHandler(Context& ctx) {
  // Reads the body to its end before answering. A read error other than EOF ends the handler with
  // no answer of its own. It never calls WriteHeader: the first Write sends the 200, and when no
  // download is asked for the server completes the empty response after the handler returns.
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t count = 0, sum = 0;
  for (;;) {
    auto n = co_await ctx.body().ReadSome(buf);
    if (!n.ok()) {
      if (!net::IsEof(n.error())) co_return;
      break;
    }
    EXPECT_LE(*n, buf.size());
    for (size_t i = 0; i < *n; i++) sum += buf[i];
    count += *n;
  }
  uint64_t want = 0;
  auto q = ParseQuery(ctx.request().raw_query);
  if (auto it = q.find("download"); it != q.end()) want = std::stoull(it->second);
  // Both totals are known only once the body has ended, and must be set before the first Write,
  // which sends the head.
  ctx.response().headers().Set("X-Count", std::to_string(count));
  ctx.response().headers().Set("X-Sum", std::to_string(sum));
  std::string piece(48 * 1024, 0);
  for (uint64_t sent = 0; sent < want;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), want - sent));
    // The byte at offset k of the whole download is k % 251, whatever the piece size. A piece is
    // 49152 bytes and 49152 % 251 is 207, so the second piece starts with 207 and not 0; a piece
    // lost, repeated or swapped breaks the pattern.
    for (size_t i = 0; i < n; i++) piece[i] = static_cast<char>((sent + i) % 251);
    if (!(co_await ctx.response().Write(std::string_view(piece).substr(0, n))).ok()) co_return;
    sent += n;
  }
}

TEST(HttpServerTest, StreamsLargeBodiesBothWays) {
  ServerHarness h(StreamingHandler);

  // Upload: 32 MiB in chunked coding, generated as it is sent.
  constexpr uint64_t kUpload = 32 << 20;
  RawClient raw(h.port());
  raw.Send("PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 32 MiB is 33554432 bytes, which makes 335 full chunks of 100000 and a last one of 54432, so
  // both a full and a shorter chunk are sent.
  std::string chunk(100 * 1000, 0);
  uint64_t sum = 0;
  for (uint64_t sent = 0; sent < kUpload;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kUpload - sent));
    for (size_t i = 0; i < n; i++) {
      chunk[i] = static_cast<char>((sent + i) * 7 % 256);
      // The cast matters where char is signed: without it bytes of 128 and up would be added as
      // negative numbers, while the handler sums unsigned ones.
      sum += static_cast<uint8_t>(chunk[i]);
    }
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 100000 goes out as 186a0 and the last 54432 as d4a0.
    snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
    raw.Send(size_line);
    raw.Send(std::string_view(chunk).substr(0, n));
    raw.Send("\r\n");
    sent += n;
  }
  // The zero-length chunk ends the body. The handler's read loop gets its EOF from it, and only
  // then does the answer read below get written.
  raw.Send("0\r\n\r\n");
  auto up = raw.Read();
  EXPECT_EQ(up.result_int(), 200u);
  EXPECT_EQ(up["X-Count"], std::to_string(kUpload));
  EXPECT_EQ(up["X-Sum"], std::to_string(sum));

  // Download: 24 MiB written in pieces, chunked since no length was declared.
  constexpr uint64_t kDownload = 24 << 20;
  ClientOptions options;
  // Set to exactly the size of the download, so the test also depends on a body equal to the limit
  // being accepted.
  options.max_body_bytes = kDownload;
  Client client(options);
  auto down = client.DoSync(Get(h.url() + "/down?download=" + std::to_string(kDownload)));
  ASSERT_TRUE(down.ok()) << down.error().message;
  EXPECT_EQ(down->headers["Transfer-Encoding"], "chunked");
  // An assertion rather than an expectation, since the loop below indexes the body up to
  // kDownload.
  ASSERT_EQ(down->body.size(), kDownload);
  bool intact = true;
  // Stops at the first wrong byte and reports once, instead of running a check for each of
  // 25165824 bytes.
  for (uint64_t i = 0; i < kDownload && intact; i++) {
    intact = static_cast<uint8_t>(down->body[i]) == i % 251;
  }
  EXPECT_TRUE(intact);
}

TEST(HttpServerTest, KeepsConnectionsAliveAsTheClientAsks) {
  ServerHarness h(EchoHandler);
  RawClient raw(h.port());
  // Two requests in one write (pipelined), then a third after the answers.
  raw.Send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  // The query, the X-Test field and the body are all empty, which leaves only the separators
  // EchoHandler puts between them.
  EXPECT_EQ(raw.Read().body(), "GET /1 ?  |  | ");
  EXPECT_EQ(raw.Read().body(), "POST /2 ?  |  | abc");
  // Still one connection after two answers, so both requests were served on the same one.
  EXPECT_EQ(h.server().connection_count(), 1u);
  raw.Send("GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = raw.Read();
  EXPECT_EQ(last.body(), "GET /3 ?  |  | ");
  EXPECT_EQ(last[bhttp::field::connection], "close");
  EXPECT_TRUE(raw.SeesEof());

  RawClient old(h.port());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().body(), "GET /old ?  |  | ");
  EXPECT_TRUE(old.SeesEof()) << "HTTP/1.0 without keep-alive closes";

  // A body the handler left unread is skipped so the next request parses.
  ServerHarness ignoring(StatusHandler(204, ""));
  // Content-Length 5 covers exactly "hello", so the second head starts at the G right after it.
  // StatusHandler does not touch the body, which leaves the skipping to the server.
  RawClient skip(ignoring.port());
  skip.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(skip.Read().result_int(), 204u);
  EXPECT_EQ(skip.Read().result_int(), 204u);
}

// Answers an upgrade with 101, then echoes raw bytes upper-cased until the peer closes.
asio::awaitable<void> UpgradeHandler(Context& ctx) {
  // The fields are set before WriteHeader, as later changes would not be sent. The 101 head goes
  // out through the response writer, and the Hijack after it is expected to succeed; both hijack
  // tests depend on that order.
  ctx.response().headers().Set("Upgrade", "echo");
  ctx.response().headers().Set("Connection", "Upgrade");
  if (!(co_await ctx.response().WriteHeader(101)).ok()) co_return;
  auto stream = co_await ctx.Hijack();
  if (!stream.ok()) co_return;
  EXPECT_FALSE((co_await ctx.Hijack()).ok()) << "a second hijack fails";
  // Unsigned bytes keep each value passed to toupper in 0 to 255, the range it is defined for; a
  // negative char would be outside it.
  std::array<uint8_t, 256> buf;
  for (;;) {
    auto n = co_await (*stream)->ReadSome(buf);
    // The peer's EOF and a real read error both end the echo here, and the stream is then closed
    // by the handler, which owns it after the takeover.
    if (!n.ok()) break;
    for (size_t i = 0; i < *n; i++) buf[i] = static_cast<uint8_t>(toupper(buf[i]));
    if (!(co_await (*stream)->Write(std::span(buf.data(), *n))).ok()) break;
  }
  (void)co_await (*stream)->Close();
}

TEST(HttpServerTest, HijackHandsOverTheConnectionWithBytesReadAhead) {
  ServerHarness h(UpgradeHandler);
  RawClient raw(h.port());
  // The first raw bytes travel in the same write as the request head.
  raw.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello ");
  bhttp::response_parser<bhttp::empty_body> parser;
  // Tells the parser to expect no body, so it is done at the end of the head and leaves the echoed
  // bytes to be read raw.
  parser.skip(true);
  bhttp::read_header(raw.socket, raw.buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 101u);
  raw.Send("world");
  // read_header may have pulled echoed bytes in along with the head, so the result starts with
  // whatever the buffer holds, from nothing up to the 6 bytes of "HELLO ". The loop then reads the
  // socket until all 11 are there.
  std::string got(raw.buffer.size(), 0);
  asio::buffer_copy(asio::buffer(got), raw.buffer.data());
  while (got.size() < 11) {
    char c[64];
    size_t n = raw.socket.read_some(asio::buffer(c));
    got.append(c, n);
  }
  EXPECT_EQ(got, "HELLO WORLD");
  // Closes only the sending side: the handler's read sees EOF and it closes the stream, which the
  // client can still observe because its receiving side is open.
  raw.socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(raw.SeesEof());
}

TEST(HttpServerTest, ServesTlsWithAlpn) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("ph-http-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto ca = certs::GenerateKey();
  ASSERT_TRUE(ca.ok());
  auto ca_cert = certs::CreateCaCertificate(*ca, "test CA", 1);
  ASSERT_TRUE(ca_cert.ok()) << ca_cert.error().message;
  auto key = certs::GenerateKey();
  ASSERT_TRUE(key.ok());
  certs::LeafOptions leaf;
  leaf.common_name = "127.0.0.1";
  // The client connects by IP address, so the certificate has to list the address itself for
  // verification to pass.
  leaf.ip_addresses = {"127.0.0.1"};
  auto cert = certs::CreateLeafCertificate(*key, leaf, &*ca_cert, &*ca);
  ASSERT_TRUE(cert.ok()) << cert.error().message;
  auto ca_path = dir / "ca.pem";
  ASSERT_TRUE(certs::WriteFile(ca_path.string(), certs::CertificatePem(*ca_cert), 0644).ok());

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::string cert_pem = certs::CertificatePem(*cert);
  std::string key_pem = certs::PrivateKeyPem(*key);
  tls->use_certificate_chain(asio::buffer(cert_pem));
  tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // Done before the harness starts accepting, since every connection of the listener shares this
  // context.
  SelectHttp11Alpn(*tls);
  ServerHarness h(EchoHandler, {}, tls);

  // Verified against the test CA through SSL_CERT_FILE, as the client honours it.
  setenv("SSL_CERT_FILE", ca_path.c_str(), 1);
  // The variable is set only while the client is constructed, so the client must take its trusted
  // roots then; the request below runs after the variable is gone.
  Client client(ClientOptions{});
  unsetenv("SSL_CERT_FILE");
  auto res = client.DoSync({"PUT", h.url("https") + "/secure", {}, "over tls"});
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "PUT /secure ?  |  | over tls");

  asio::io_context io;
  // This second client is here for ALPN alone. It sets no verify mode, so the handshake does not
  // depend on the test CA.
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, client_ctx);
  // ALPN's wire format puts a length byte before each name: 2 for h2 and 8 for http/1.1, 12 bytes
  // in all. Offering h2 first shows that the server picks http/1.1 even when the client lists
  // something else before it.
  static constexpr unsigned char kProtos[] = {2,   'h', '2', 8,   'h', 't',
                                              't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(stream.native_handle(), kProtos, sizeof(kProtos));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), h.port()));
  stream.handshake(asio::ssl::stream_base::client);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  // The name stays owned by the SSL object and has no terminating NUL, so the string below is
  // built from pointer and length while the stream is alive.
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "http/1.1");
  std::filesystem::remove_all(dir);
}

TEST(HttpServerTest, CloseEndsConnectionsAndRunningHandlersAtOnce) {
  EventCount started, ended;
  auto handler = [&](Context& ctx) -> asio::awaitable<void> {
    // Counting in a destructor also covers cancellation, where the wait below throws and nothing
    // after it would run.
    struct Count {
      EventCount& n;
      ~Count() { n.Add(); }
    } count{ended};
    started.Add();
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  };
  // Every time-out of the server is longer than the test's bound, so a close that completes
  // within it did not wait for one.
  ServerOptions options;
  // 40 s against a test bound of 20 s. The default read and write time-outs, 30 s and 60 s, are
  // already above the bound.
  options.header_timeout = options.idle_timeout = 2 * kTestTimeout;
  ServerHarness h(handler, options);
  RawClient idle(h.port());  // connected, sent nothing
  RawClient partial(h.port());
  partial.Send("GET / HTTP/1.1\r\nHost");  // half a head
  RawClient busy(h.port());
  busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler must be running before Close, or there would be nothing to cancel. The other two
  // clients connected earlier, so all three connections are expected to be open by now.
  ASSERT_TRUE(started.WaitFor(1));
  EXPECT_EQ(h.server().connection_count(), 3u);

  ASSERT_TRUE(h.Close()) << "close completes without waiting for a time-out";
  EXPECT_EQ(ended.count(), 1) << "the running handler was cancelled";
  EXPECT_EQ(h.server().connection_count(), 0u);
  EXPECT_TRUE(idle.SeesEof());
  EXPECT_TRUE(partial.SeesEof());
  EXPECT_TRUE(busy.SeesEof());
  // The connection is made in RawClient's constructor with the throwing overload, so a refused one
  // surfaces as system_error.
  EXPECT_THROW(RawClient late(h.port()), boost::system::system_error) << "no longer accepting";
}

TEST(HttpServerTest, ChainRunsMiddlewareOutermostFirstAndGuardsCanStop) {
  // Written on the server's thread and read here without a lock of its own. Each read follows a
  // WaitFor on `unwound`, whose mutex makes the earlier writes visible. Both are declared before
  // the harness, so they outlive the handlers that refer to them.
  std::string trace;
  // The response reaches the client before the chain unwinds; wait for the outermost layer.
  EventCount unwound;
  auto tag = [&](std::string name) -> Middleware {
    return [&trace, &unwound, name](Handler next) -> Handler {
      // The name and the next handler are captured by value because the returned handler is called
      // long after this factory has returned.
      return [&trace, &unwound, name, next](Context& ctx) -> asio::awaitable<void> {
        trace += name + "<";
        if (ctx.request().path == "/blocked" && name == "guard") {
          (void)co_await ctx.response().Send(403, "no");
          co_return;
        }
        co_await next(ctx);
        trace += ">" + name;
        // Only the outermost layer signals, and only after its last append, so the trace is
        // complete when the test wakes up.
        if (name == "log") unwound.Add();
      };
    };
  };
  Handler inner = [&](Context& ctx) -> asio::awaitable<void> {
    trace += "h";
    (void)co_await ctx.response().Send(200, "ok");
  };
  ServerHarness h(Chain(inner, {tag("log"), tag("guard")}));
  Client client(ClientOptions{});
  auto ok = client.DoSync(Get(h.url() + "/open"));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(unwound.WaitFor(1));
  EXPECT_EQ(trace, "log<guard<h>guard>log");
  trace.clear();
  auto blocked = client.DoSync(Get(h.url() + "/blocked"));
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(blocked->status_code, 403);
  ASSERT_TRUE(unwound.WaitFor(2));
  // The guard's co_return skips both the inner handler and its own closing mark, while the outer
  // layer still unwinds normally.
  EXPECT_EQ(trace, "log<guard<>log");
}

TEST(HttpServerTest, ListenReportsABusyPort) {
  asio::io_context io;
  // Kept alive through the test, since it is the open listener that makes the second bind fail.
  auto first = ListenTcp(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  uint16_t port = first->local_endpoint().port();
  auto second = ListenTcp(io.get_executor(), "127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_FALSE(ListenTcp(io.get_executor(), "not-an-ip", 0).ok());
}

// ---------------------------------------------------------------------------------------------
// Streams that are not sockets: an in-memory pair stands for a tunnelled stream.

using net::testing::AsBytes;
using net::testing::ReadAll;
using net::testing::RunCo;

// A self-signed server context and a client context that trusts anything, over OpenSSL.
struct MemoryTls {
  // Both configurations are immutable and shared, so one instance can serve several connections in
  // a test.
  std::shared_ptr<const net::TlsConfig> server;
  std::shared_ptr<const net::TlsConfig> client;
  MemoryTls() {
    certs::Key key = certs::GenerateKey().value();
    certs::LeafOptions leaf{"stream-test", {"stream-test"}, {}};
    certs::Certificate cert = certs::CreateLeafCertificate(key, leaf, nullptr, nullptr).value();
    server =
        net::NewServerTlsConfig(certs::CertificatePem(cert), certs::PrivateKeyPem(key)).value();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    client = net::TlsConfig::Adopt(ctx, net::TlsConfig::Role::kClient, "stream-test");
    // SSL_CTX_new gave this function a reference too, which has to be dropped here or the context
    // would leak.
    SSL_CTX_free(ctx);  // Adopt holds a reference of its own
  }
};

TEST(HttpServerStreamTest, ServesRequestsOnHandedOverStreamsPlainAndTls) {
  MemoryTls tls;
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server server(ex, EchoHandler);
    // Plain: two pipelined requests, the second closing the connection.
    auto [client, conn] = net::MakeMemoryStreamPair(ex, {}, {.fail = nullptr, .max_read = 7});
    EXPECT_TRUE(server.ServeConnection(conn).ok());
    EXPECT_TRUE((co_await client->Write(AsBytes(
                     "POST /a?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nx-test: t\r\n\r\nbody"
                     "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")))
                    .ok());
    // ReadAll returns only when the stream ends, which the second request's Connection: close
    // brings about. Both answers are therefore in this one string.
    std::string plain = co_await ReadAll(*client);
    EXPECT_NE(plain.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("POST /a ? q=1 | t | body"), std::string::npos) << plain;
    EXPECT_NE(plain.find("GET /b ?  |  | "), std::string::npos) << plain;
    EXPECT_NE(plain.find("Connection: close"), std::string::npos) << plain;

    // TLS over the same kind of stream: the server does the handshake and marks the request.
    Handler tls_echo = [](Context& ctx) -> asio::awaitable<void> {
      (void)co_await ctx.response().Send(200, ctx.request().tls ? "tls" : "plain");
    };
    Server tls_server(ex, tls_echo);
    auto [raw_client, raw_conn] = net::MakeMemoryStreamPair(ex);
    EXPECT_TRUE(tls_server.ServeConnection(raw_conn, tls.server).ok());
    auto secure = co_await net::TlsClientHandshake(raw_client, tls.client, "server");
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow, so a failed step
    // is recorded by hand and left with co_return.
    if (!secure.ok()) {
      ADD_FAILURE() << secure.error().message;
      co_return;
    }
    EXPECT_TRUE((co_await (*secure)->Write(
                     AsBytes("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")))
                    .ok());
    std::string answer = co_await ReadAll(**secure);
    // Matching the blank line together with the body shows that the body is exactly "tls", the
    // answer the handler gives only to a request marked as TLS.
    EXPECT_TRUE(answer.ends_with("\r\n\r\ntls")) << answer;

    // A failed handshake is one line of the error log, and nothing reaches the handler.
    std::vector<std::string> lines;
    ServerOptions logged;
    logged.error_log = [&lines](std::string_view line) { lines.emplace_back(line); };
    Server strict(ex, tls_echo, logged);
    auto [bad_client, bad_conn] = net::MakeMemoryStreamPair(ex);
    EXPECT_TRUE(strict.ServeConnection(bad_conn, tls.server).ok());
    // A plain HTTP request where the server expects a TLS handshake, which makes the handshake
    // fail.
    EXPECT_TRUE((co_await bad_client->Write(AsBytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n"))).ok());
    std::string refused = co_await ReadAll(*bad_client);
    EXPECT_EQ(refused.find("tls"), std::string::npos) << refused;
    // Awaited before the lines are counted, so the connection's task has ended and can add no
    // more.
    co_await strict.Close();
    EXPECT_EQ(lines.size(), 1u);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.rfind("http: TLS handshake error from ", 0), 0u) << line;
    }

    co_await server.Close();
    co_await tls_server.Close();
    EXPECT_FALSE(server.ServeConnection(net::MakeMemoryStreamPair(ex).second).ok());
  });
}

// Hands each queued stream to the server, as a plugin's in-memory listener does.
class QueueAcceptor final : public net::Acceptor {
 public:
  explicit QueueAcceptor(asio::any_io_executor ex) : queue(ex, 4) {}
  asio::awaitable<Result<std::shared_ptr<net::Stream>>> Accept() override {
    // An empty result means the queue was closed. It becomes an accept error, which is how the
    // server's accept loop learns that no more streams will come.
    auto next = co_await queue.Pop();
    if (!next) co_return net::ClosedError();
    co_return *next;
  }
  void Close() override { queue.Close(); }
  net::Address LocalAddress() const override { return {}; }
  net::Queue<std::shared_ptr<net::Stream>> queue;
};

TEST(HttpServerStreamTest, HijackOverAnAcceptorKeepsReadAheadAndCloseEndsEverything) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server server(ex, UpgradeHandler);
    auto acceptor = std::make_shared<QueueAcceptor>(ex);
    EXPECT_TRUE(server.Serve(acceptor).ok());
    auto [client, conn] = net::MakeMemoryStreamPair(ex);
    EXPECT_TRUE(co_await acceptor->queue.Push(conn));
    // The first raw bytes travel in the same write as the request head.
    EXPECT_TRUE((co_await client->Write(AsBytes(
                     "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"
                     "hello ")))
                    .ok());
    std::string got;
    std::array<uint8_t, 256> buf;
    // The head and the echo may arrive in separate reads, so it collects until the echo shows up.
    // The check after it then requires the echo to follow the head with nothing in between.
    while (got.find("HELLO ") == std::string::npos) {
      Result<size_t> n = co_await client->ReadSome(buf);
      if (!n.ok()) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nHELLO ")) << got;
    EXPECT_TRUE((co_await client->Write(AsBytes("world"))).ok());
    std::array<uint8_t, 5> world;
    EXPECT_TRUE((co_await net::ReadFull(*client, world)).ok());
    EXPECT_EQ(std::string(world.begin(), world.end()), "WORLD");
    EXPECT_EQ(server.connection_count(), 1u);

    // Close ends the hijacked connection whose handler still runs, and the accept loop.
    co_await server.Close();
    // The handler was still waiting for input, so the closed stream must end without a further
    // byte.
    EXPECT_EQ(co_await ReadAll(*client), "");
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_TRUE(acceptor->queue.closed());
  });
}

// Writes `data` one byte every `gap` from a thread of its own until done or the server closes.
class Trickler {
 public:
  // The thread keeps a reference to the client, so the client must outlive this object; the tests
  // declare the client first. The data is moved into the thread's own copy.
  Trickler(RawClient& client, std::string data, std::chrono::milliseconds gap)
      : thread_([&client, data = std::move(data), gap] {
          for (char c : data) {
            // The server is meant to cut the connection midway. Taking the error as a code ends
            // the loop quietly, whereas an exception leaving the thread would terminate the
            // process.
            boost::system::error_code ec;
            asio::write(client.socket, asio::buffer(&c, 1), ec);
            if (ec) return;
            std::this_thread::sleep_for(gap);
          }
        }) {}
  ~Trickler() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(HttpServerTest, HoldsSlowAndIdleClientsToTheTimeBounds) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.idle_timeout = 200ms;
  options.min_body_rate = 1000;
  options.body_rate_grace = 300ms;
  ServerHarness h(EchoHandler, options);

  // Each trickle would take far longer than its bound: the server must give up first, so the
  // outcome (an answer or not) tells whether the bound held, whatever the machine's speed.
  RawClient slow_head(h.port());
  // The head is 96 bytes long, so at 50 ms each it would take about 4.8 s, against a bound of 300
  // ms.
  Trickler head(slow_head,
                "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'a') + "\r\n\r\n", 50ms);
  RawClient slow_body(h.port());
  // Even all 100 bytes would earn only 300 ms + 100 / 1000 s = 400 ms of waiting, while the
  // trickle below needs about 5 s.
  slow_body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  Trickler body(slow_body, std::string(100, 'b'), 50ms);  // 20 B/s, far below 1000 B/s
  RawClient idle(h.port());
  idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");

  EXPECT_TRUE(slow_head.SeesEof()) << "a head trickling in is cut off, not served";
  auto refused = slow_body.Read();
  // The status comes from EchoHandler, which answers any failed body read with 413; the message
  // checked next shows that it was a timeout.
  EXPECT_EQ(refused.result_int(), 413u);
  EXPECT_EQ(refused.body(), net::kTimeoutMessage) << "the body's read gave up on the pace";
  EXPECT_EQ(idle.Read().body(), "GET /first ?  |  | ");
  EXPECT_TRUE(idle.SeesEof()) << "an idle kept-alive connection is closed";
}

TEST(HttpServerTest, ClosesAfterAnUpgradeItDidNotSwitchTo) {
  ServerHarness h(StatusHandler(401, "no\n"));
  for (std::string_view asks : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                                "Upgrade: websocket\r\n\r\n",
                                "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n"}) {
    RawClient raw(h.port());
    // What follows the upgrade may be anything the client likes, a made-up request included.
    raw.Send(std::string(asks) + "GET /next HTTP/1.1\r\nHost: x\r\nX-Real-Ip: 1.2.3.4\r\n\r\n");
    auto answer = raw.Read();
    EXPECT_EQ(answer.result_int(), 401u) << asks;
    EXPECT_EQ(answer[bhttp::field::connection], "close") << asks;
    EXPECT_TRUE(raw.SeesEof()) << asks << ": the next bytes are not taken for a request";
  }
}

TEST(HttpServerTest, RefusesAmbiguousFramingAndTakesAbsoluteTargets) {
  Handler where = [](Context& ctx) -> asio::awaitable<void> {
    const Request& r = ctx.request();
    (void)co_await ctx.response().Send(200,
                                       r.host + " " + r.target + " " + r.path + " " + r.raw_query);
  };
  ServerHarness h(where);
  // With an absolute target the host comes from the target, port included and user part dropped,
  // and not from the Host field; the target is cut down to path and query, with "/" for a missing
  // path. Two Transfer-Encoding fields are read as one list, so gzip followed by chunked is
  // accepted, while a list ending in gzip is refused.
  struct Case {
    std::string name, request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"absolute form", "GET http://app.example:81/a/b?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "app.example:81 /a/b?q=1 /a/b q=1"},
      {"absolute form, no path", "GET https://u@app.example HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "app.example / / "},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"coding other than chunked last",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400, ""},
      {"chunked last",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       200, "a / / "},
  };
  for (const Case& c : cases) {
    RawClient raw(h.port());
    raw.Send(c.request);
    auto res = raw.Read();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    // Only successful answers come from the handler; the text of a 400 is left open.
    if (c.status == 200) EXPECT_EQ(res.body(), c.body) << c.name;
  }
}

TEST(HttpServerTest, ClientLeavingCancelsTheHandler) {
  EventCount started, ended;
  // Atomic because the handler sets it on the loop thread and the test thread reads it.
  std::atomic<bool> finished_waiting{false};
  Handler slow = [&](Context& ctx) -> asio::awaitable<void> {
    // The server watches for a leaving client only once the body has been read, so the body is
    // consumed before the start is signalled.
    auto body = co_await ctx.ReadBody(1024);
    started.Add();
    struct Count {
      EventCount& ended;
      ~Count() { ended.Add(); }
    } count{ended};
    co_await net::SleepFor(2 * kTestTimeout);  // longer than the test waits for its end
    // Tells a sleep that ran its full 40 s from one cut short by cancellation, in case the sleep
    // returns instead of throwing. The flag is set before the guard object counts the end, so its
    // value is final once both ends are counted.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) finished_waiting = true;
    (void)co_await ctx.response().Send(200, body.ok() ? *body : "");
  };
  ServerHarness h(slow);
  {
    RawClient a(h.port());
    a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    RawClient b(h.port());
    b.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
    // Both handlers must be running before the scope ends, or the clients could leave before there
    // is anything to cancel.
    ASSERT_TRUE(started.WaitFor(2));
  }  // both clients close their connections
  EXPECT_TRUE(ended.WaitFor(2)) << "the handlers were cancelled";
  EXPECT_FALSE(finished_waiting);
  EXPECT_TRUE(h.Close());
}

TEST(HttpServerStreamTest, TellsWhenAConnectionWaitsAndCanEvictIt) {
  RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server server(ex, EchoHandler);
    std::vector<std::string> events;
    std::function<void()> evict;
    ConnectionHooks hooks;
    hooks.waiting = [&](std::function<void()> e) {
      events.push_back("waiting");
      // Each wait brings its own function, so this keeps the one for the current wait and drops
      // the previous one.
      evict = std::move(e);
    };
    hooks.busy = [&] { events.push_back("busy"); };
    auto [client, conn] = net::MakeMemoryStreamPair(ex);
    EXPECT_TRUE(server.ServeConnection(conn, nullptr, hooks).ok());
    EXPECT_TRUE((co_await client->Write(AsBytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n"))).ok());
    std::array<uint8_t, 4096> buf;
    auto n = co_await client->ReadSome(buf);
    EXPECT_TRUE(n.ok());
    // Answered and waiting again: evicting it closes the connection.
    for (int i = 0; i < 10 && events.size() < 3; ++i) co_await net::SleepFor(1ms);
    // The first entry is the wait for the request, the second its complete head, the third the
    // wait after the answer. The third may come slightly after the client has the response, hence
    // the short polling above.
    EXPECT_EQ(events, (std::vector<std::string>{"waiting", "busy", "waiting"}));
    // Calling an empty std::function would throw, so a hook that never ran shows up as a failed
    // check above instead.
    if (evict) evict();
    Error error;
    std::string rest = co_await ReadAll(*client, &error);
    EXPECT_TRUE(rest.empty()) << rest;
    // The hooks refer to locals declared after the server, which are destroyed before it, so the
    // connection's task has to be finished here.
    co_await server.Close();
    EXPECT_EQ(events.back(), "busy") << "the connection's end ends the wait";
  });
}

}  // namespace
}  // namespace ph::http
