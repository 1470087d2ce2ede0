/*
 * Runs the tunnel server end to end over loopback, against a client put together from the dial,
 * mux and codec pieces. Bytes go from an outside socket to the server, through a work stream to a
 * small local service, and back the same way. A shared Client holds the connection, the registered
 * proxies and what the control loop saw. The order is Login, then Register for the proxies, then
 * RunControl: Register and RunControl read the same control reader, so they must not run at the
 * same time.
 */
#include "devstack/tunnel/tunnel_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "devstack/console/state_dir.h"
#include "devstack/tunnel/admin.h"
#include "devstack/tunnel/auth_key.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/yamux.h"
#include "tunnel/wire/codec.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/snappy_stream.h"
#include "tunnel/wire/test_util.h"

namespace ph::devstack::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::kUseTuple;
using wire::testing::AsBytes;
using wire::testing::RunCo;

// One value serves as the server's token, the default login token and the key of the encrypted
// control and work streams. The transport test also searches the server log for it.
constexpr char kToken[] = "tunnel-test-token";
// Bound of every loop that waits for a peer: far more steps than any test needs.
constexpr int kMaxLoopSteps = 100'000;
// A proxy's subdomain is put in front of this: "sub" is reached as sub.tunnel.test.
constexpr char kBaseDomain[] = "tunnel.test";

// The certificates are made on the first call and shared by all tests of the process. The process
// id in the directory name keeps test processes that run at the same time apart.
const ServerTls& Pki() {
  static const ServerTls pki = [] {
    std::string dir = ::testing::TempDir() + "/tunnel_server_test_" + std::to_string(::getpid());
    Result<ServerTls> made = PrepareStateDir(dir, "127.0.0.1");
    EXPECT_TRUE(made.ok()) << made.error().message;
    return *made;
  }();
  return pki;
}

// How the client reaches the server; the server's tls and tcp_mux settings follow it.
struct Transport {
  // The test instantiation fills these fields by position, so their order matters. It also uses
  // the name as the test suffix, so names must be unique and made of letters and digits.
  const char* name;
  bool tls = true;
  // Only the client is told about this one and about websocket. The server gets no matching
  // setting and has to recognise the opening bytes itself.
  bool first_byte = true;
  bool websocket = false;
  // Both ends must agree: Settings copies it to tcp_mux and NewClient to mux_on.
  bool mux = true;
};

TunnelSettings Settings(const Transport& t) {
  TunnelSettings s;
  s.tls = t.tls;
  s.tcp_mux = t.mux;
  s.token = kToken;
  s.base_domain = kBaseDomain;
  return s;
}

// Log lines of a server, from any thread.
struct LogLines {
  // Guards lines: the sink appends on the server's thread while a test reads from its own.
  std::mutex mu;
  std::vector<std::string> lines;
};

// An event loop of its own run by one thread, as in porthop-devstack, for a server under test.
class ServerLoop {
 public:
  // The work guard keeps run() from returning while no task has been posted yet.
  ServerLoop() : guard_(asio::make_work_guard(io_)) {
    threads_.emplace_back([this] { io_.run(); });
  }
  // Call after the server was closed: its tasks have ended, so the loop runs dry at once.
  ~ServerLoop() {
    // Without the guard, run() returns as soon as the last task is done, and the context then
    // reports itself stopped.
    guard_.reset();
    // Waits at most 500 times 10 ms, about 5 seconds, for the remaining tasks.
    for (int i = 0; i < 500 && !io_.stopped(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(io_.stopped()) << "server tasks outlived Close";
    // Needed when tasks are left over: it forces run() to return, so the join below cannot hang
    // after the failure was reported.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  // Declared before the guard and the threads because both use it: members are built in this order
  // and destroyed in reverse.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The server's log lines go to `log` when given.
std::shared_ptr<TunnelServer> StartServer(asio::any_io_executor ex, TunnelSettings settings,
                                          std::shared_ptr<LogLines> log = nullptr) {
  // The certificate is loaded for plain transports too; settings.tls decides whether clients must
  // use it.
  Result<std::shared_ptr<const net::TlsConfig>> tls =
      net::NewServerTlsConfig(Pki().cert_pem, Pki().key_pem);
  EXPECT_TRUE(tls.ok());
  // Stays empty when no log is given.
  TunnelServer::LogSink sink;
  if (log) {
    // Captures the shared pointer by value, so the lines live as long as the server keeps the
    // sink.
    sink = [log](std::string_view line) {
      std::lock_guard lock(log->mu);
      log->lines.emplace_back(line);
    };
  }
  Result<std::shared_ptr<TunnelServer>> server =
      TunnelServer::Start(ex, std::move(settings), *tls, sink);
  EXPECT_TRUE(server.ok()) << server.error().message;
  // Null tells the caller to stop; the tests check for it before they use the server.
  return server.ok() ? *server : nullptr;
}

// Suspends only the calling coroutine and not the thread, so the control loop on the same executor
// can make progress while a test polls its flags.
asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kUseTuple);
}

// ---------------------------------------------------------------------------------------------
// A small tunnel client built from the product's own pieces.

struct Client {
  // ServeWork tasks are spawned here, and connections are dialed on it.
  asio::any_io_executor ex;
  transport::DialPlan plan;
  bool mux_on = true;
  // Null until Login sets it, and it stays null when mux_on is false. OpenStream picks its way by
  // this pointer and not by mux_on.
  std::shared_ptr<transport::MuxSession> mux;
  std::shared_ptr<net::Stream> conn;
  std::shared_ptr<net::Stream> control;
  // Writer and reader exist only after an accepted login. Send, Register and RunControl
  // dereference them unchecked, so they must not be called earlier.
  std::shared_ptr<wire::crypto::Writer> writer;
  std::shared_ptr<wire::crypto::Reader> reader;
  std::string run_id;
  // Keyed by proxy name. ServeWork looks up here which layers to put on a work stream and which
  // local service to run.
  std::map<std::string, wire::NewProxy> proxies;  // registered
  int unanswered_requests = 0;                    // ReqWorkConn seen before the loop ran
  std::vector<wire::StartWorkConn> starts;        // every work connection served
  // An end of stream before StartWorkConn is not listed, because a pooled stream may be closed
  // without having been used.
  std::vector<std::string> work_errors;
  // Counts only what RunControl reads; requests met by Register go to unanswered_requests instead.
  int requests_seen = 0;
  // When false, RunControl still counts requests but leaves them open, which keeps an outside
  // connection waiting.
  bool answer_requests = true;
  // Set after end_error, so whoever sees it true can read the error.
  bool ended = false;
  Error end_error;
};

// Only works out how to dial; no connection is made before Login.
std::shared_ptr<Client> NewClient(asio::any_io_executor ex, uint16_t port, const Transport& t) {
  tunnel_config::ClientCommonConf conf;
  conf.server_addr = "127.0.0.1";
  conf.server_port = port;
  conf.http_proxy.clear();
  conf.tls_enable = t.tls;
  conf.tls_trusted_ca_file = Pki().ca_file;
  // The sense is inverted: first_byte true means the custom byte is not disabled.
  conf.disable_custom_tls_first_byte = !t.first_byte;
  conf.protocol = t.websocket ? "websocket" : "tcp";
  Result<transport::DialPlan> plan = transport::MakeDialPlan(conf);
  EXPECT_TRUE(plan.ok()) << plan.error().message;
  auto c = std::make_shared<Client>();
  c->ex = ex;
  c->plan = *plan;
  c->mux_on = t.mux;
  return c;
}

struct LoginOptions {
  std::string token = kToken;
  int64_t clock_offset = 0;  // seconds added to the timestamp
  std::string run_id;
  int32_t pool_count = 0;
  // Bounds only the wait for LoginResp; Login lifts the deadline afterwards so that the control
  // stream can stay idle.
  std::chrono::milliseconds read_timeout{5000};
};

// A stream to the server: a new multiplexed stream, or a connection of its own.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> OpenStream(std::shared_ptr<Client> c) {
  // With a session the new stream shares the connection dialed by Login; without one each call
  // dials again.
  if (c->mux) {
    Result<std::shared_ptr<transport::MuxStream>> s = co_await c->mux->OpenStream();
    if (!s.ok()) co_return s.error();
    co_return std::shared_ptr<net::Stream>(*s);
  }
  co_return co_await transport::Dial(c->ex, c->plan);
}

// A refusal by the server is still an ok result, with resp.error filled in. An error result means
// that dialing, sending or reading failed, a read timeout included. Callers therefore check both.
asio::awaitable<Result<wire::LoginResp>> Login(std::shared_ptr<Client> c, LoginOptions o) {
  Result<std::shared_ptr<net::Stream>> conn = co_await transport::Dial(c->ex, c->plan);
  if (!conn.ok()) co_return conn.error();
  c->conn = *conn;
  if (c->mux_on) {
    transport::MuxConfig config;
    Result<std::shared_ptr<transport::MuxSession>> mux =
        transport::MuxSession::Client(*conn, config, c->ex);
    if (!mux.ok()) co_return mux.error();
    c->mux = *mux;
  }
  Result<std::shared_ptr<net::Stream>> control = co_await OpenStream(c);
  if (!control.ok()) co_return control.error();
  c->control = *control;
  wire::Login login;
  login.version = "0.45.0";
  login.os = "linux";
  login.arch = "386";
  login.user = "alice";
  // The key is computed from this same timestamp. A shifted clock thus still gives a matching key,
  // and the server can object only to the time.
  login.timestamp = Time::Now().Unix() + o.clock_offset;
  login.privilege_key = GetAuthKey(o.token, login.timestamp);
  login.run_id = o.run_id;
  login.metas["agent"] = "dev";
  login.pool_count = o.pool_count;
  const wire::Message login_msg = login;
  // Login and its answer travel without the crypto layer; encryption of the control stream starts
  // after the answer.
  Status sent = co_await wire::WriteMsg(*c->control, login_msg);
  if (!sent.ok()) co_return sent.error();
  (void)c->control->SetReadDeadline(net::Clock::now() + o.read_timeout);
  wire::LoginResp resp;
  Status read = co_await wire::ReadMsgInto(*c->control, resp);
  (void)c->control->SetReadDeadline(net::kNoDeadline);
  if (!read.ok()) co_return read.error();
  // After a refusal run_id, writer and reader stay unset, but the connection stays open until
  // CloseClient.
  if (resp.error.empty()) {
    c->run_id = resp.run_id;
    // Uses kToken and not o.token: a login with a different token has been refused by now.
    Result<std::shared_ptr<wire::crypto::Writer>> writer =
        wire::crypto::NewWriter(c->control, kToken);
    if (!writer.ok()) co_return writer.error();
    c->writer = *writer;
    c->reader = wire::crypto::NewReader(c->control, kToken);
  }
  co_return resp;
}

// Closes from the inside out: the control stream, the session that carries it, then the
// connection. The null checks make it usable after a Login that failed at any step.
asio::awaitable<void> CloseClient(std::shared_ptr<Client> c) {
  if (c->control) (void)co_await c->control->Close();
  if (c->mux) (void)co_await c->mux->Close();
  if (c->conn) (void)co_await c->conn->Close();
}

// The message is taken by value so that the coroutine frame owns it while the write is suspended.
asio::awaitable<Status> Send(std::shared_ptr<Client> c, wire::Message msg) {
  co_return co_await wire::WriteMsg(*c->writer, msg);
}

// Sends NewProxy and waits for its answer (ReqWorkConn met on the way are counted).
asio::awaitable<wire::NewProxyResp> Register(std::shared_ptr<Client> c, wire::NewProxy p) {
  wire::NewProxyResp resp;
  const wire::Message msg = p;
  Status sent = co_await Send(c, msg);
  if (!sent.ok()) {
    // Connection failures are reported in the same field as a refusal, with a "send: " or "read: "
    // prefix, so callers check one string.
    resp.error = "send: " + sent.error().message;
    co_return resp;
  }
  // Gives up after 100 messages, so a server that sends only other messages cannot hold the test
  // forever.
  for (int i = 0; i < 100; i++) {
    Result<wire::Message> msg = co_await wire::ReadMsg(*c->reader);
    if (!msg.ok()) {
      resp.error = "read: " + msg.error().message;
      co_return resp;
    }
    // A pooled login can bring such a request before the proxies are registered. It is only
    // counted here, and RunControl serves it once ServeWork can find the proxy.
    if (std::holds_alternative<wire::ReqWorkConn>(*msg)) c->unanswered_requests++;
    if (auto* r = std::get_if<wire::NewProxyResp>(&*msg)) {
      // The name in the answer is not compared, so only one registration may be under way at a
      // time. Refused proxies are not stored.
      if (r->error.empty()) c->proxies[p.proxy_name] = p;
      co_return *r;
    }
  }
  resp.error = "no answer";
  co_return resp;
}

// Sets no remote_port; tests learn the port in use from remote_addr in the answer.
wire::NewProxy TcpProxy(std::string name, bool encrypt = false, bool compress = false) {
  wire::NewProxy p;
  p.proxy_name = std::move(name);
  p.proxy_type = "tcp";
  p.use_encryption = encrypt;
  p.use_compression = compress;
  return p;
}

wire::NewProxy HttpProxy(std::string name, std::vector<std::string> domains, std::string sub = "") {
  wire::NewProxy p;
  p.proxy_name = std::move(name);
  p.proxy_type = "http";
  p.custom_domains = std::move(domains);
  p.subdomain = std::move(sub);
  return p;
}

int PortOf(const std::string& remote_addr) {
  return std::stoi(remote_addr.substr(remote_addr.rfind(':') + 1));
}

// Reads one request head from `s`; empty at end of stream.
asio::awaitable<std::string> ReadHead(net::Stream& s, std::string& buffered) {
  // `buffered` belongs to the caller and keeps the bytes behind the head. When two pipelined
  // requests arrive in one read, the first call returns one and the next call finds the other
  // without reading.
  uint8_t buf[1024];
  for (int i = 0; i < 1000; i++) {
    if (size_t end = buffered.find("\r\n\r\n"); end != std::string::npos) {
      // The 4 keeps the closing blank line in the head, so the last header still ends in a line
      // break for HeaderValues.
      std::string head = buffered.substr(0, end + 4);
      buffered.erase(0, end + 4);
      co_return head;
    }
    Result<size_t> n = co_await s.ReadSome(buf);
    // A read error and a head cut off by the end of the stream also give the empty string.
    if (!n.ok()) co_return std::string();
    buffered.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return std::string();
}

// Every value of header `name` in `head`.
std::vector<std::string> HeaderValues(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The leading line break keeps the request line from matching. Upper and lower case count, and
  // exactly one space must follow the colon.
  while ((pos = head.find("\r\n" + name + ": ", pos)) != std::string::npos) {
    // Skips the line break, the name, the colon and the space: for "Host" that is 4 + 4 = 8
    // characters.
    pos += name.size() + 4;
    // The position stays at the start of the value, so the line break that ends it can also begin
    // the next match.
    out.push_back(head.substr(pos, head.find("\r\n", pos) - pos));
  }
  return out;
}

// The local services behind the proxies: "tcp" echoes, "http" answers every request with what
// it saw.
asio::awaitable<void> ServeLocal(std::shared_ptr<net::Stream> s, std::string type) {
  if (type == "tcp") {
    uint8_t buf[16384];
    for (int i = 0; i < kMaxLoopSteps; i++) {
      Result<size_t> n = co_await s->ReadSome(buf);
      if (!n.ok()) break;
      // Writes back just the n bytes read, before the next read, which keeps the order of the
      // stream.
      Result<size_t> w = co_await s->Write(std::span<const uint8_t>(buf, *n));
      if (!w.ok()) break;
    }
  } else {
    std::string buffered;
    for (int i = 0; i < 100; i++) {
      std::string head = co_await ReadHead(*s, buffered);
      if (head.empty()) break;
      // Assumes the method is GET: the path starts at index 4. For "GET /one HTTP/1.1" the next
      // space is at 8, so 8 - 4 = 4 characters, "/one", are taken.
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      // Value and count both go into the body. If the server added its own header behind one sent
      // from outside, real-ips would be 2.
      std::vector<std::string> ips = HeaderValues(head, "X-Real-Ip");
      std::string body = "path=" + path + ";host=" + HeaderValues(head, "Host").at(0) +
                         ";real-ip=" + (ips.empty() ? "" : ips[0]) +
                         ";real-ips=" + std::to_string(ips.size());
      std::string response =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      Result<size_t> w = co_await s->Write(AsBytes(response));
      // Honouring Connection: close ends the work stream after the answer, which lets a caller
      // that reads to the end finish.
      if (!w.ok() || head.find("Connection: close") != std::string::npos) break;
    }
  }
  (void)co_await s->Close();
}

// Answers one ReqWorkConn: a new stream, NewWorkConn, StartWorkConn, then the local service.
asio::awaitable<void> ServeWork(std::shared_ptr<Client> c) {
  Result<std::shared_ptr<net::Stream>> stream = co_await OpenStream(c);
  if (!stream.ok()) {
    c->work_errors.push_back("open: " + stream.error().message);
    co_return;
  }
  std::shared_ptr<net::Stream> s = *stream;
  wire::NewWorkConn hello;
  // The run id tells the server which session the new stream belongs to.
  hello.run_id = c->run_id;
  const wire::Message hello_msg = hello;
  Status read = co_await wire::WriteMsg(*s, hello_msg);
  wire::StartWorkConn start;
  // `read` holds the result of the write until here, so a failed write skips the read and is
  // reported like a failed read. The read can wait long: a pooled stream gets its StartWorkConn
  // only when an outside connection needs it.
  if (read.ok()) read = co_await wire::ReadMsgInto(*s, start);
  // After a failed read the name may be empty; the check of `read` in the next line covers that.
  auto proxy = c->proxies.find(start.proxy_name);
  if (!read.ok() || !start.error.empty() || proxy == c->proxies.end()) {
    if (!read.ok() && !net::IsEof(read.error())) c->work_errors.push_back(read.error().message);
    if (!start.error.empty()) c->work_errors.push_back(start.error);
    (void)co_await s->Close();
    co_return;
  }
  // Kept in order of arrival; the transport test finds its proxies by index.
  c->starts.push_back(start);
  // Encryption goes directly on the stream and compression on top of it, so data is compressed
  // first and then encrypted. The server must use the same order, or neither side can decode the
  // other.
  if (proxy->second.use_encryption) {
    Result<std::shared_ptr<net::Stream>> encrypted = wire::WithEncryption(s, kToken);
    if (!encrypted.ok()) co_return;
    s = *encrypted;
  }
  if (proxy->second.use_compression) s = wire::WithCompression(s);
  co_await ServeLocal(s, proxy->second.proxy_type);
}

// The client's control loop: answers every ReqWorkConn until the session ends.
asio::awaitable<void> RunControl(std::shared_ptr<Client> c) {
  for (; c->unanswered_requests > 0; c->unanswered_requests--) {
    // Spawned and not awaited, because ServeWork runs as long as its outside connection and would
    // hold up the control loop.
    asio::co_spawn(c->ex, ServeWork(c), asio::detached);
  }
  for (int i = 0; i < kMaxLoopSteps; i++) {
    Result<wire::Message> msg = co_await wire::ReadMsg(*c->reader);
    if (!msg.ok()) {
      c->end_error = msg.error();
      c->ended = true;
      co_return;
    }
    if (std::holds_alternative<wire::ReqWorkConn>(*msg)) {
      // Counted before the test of answer_requests, so a test can wait for a request that it
      // leaves unanswered.
      c->requests_seen++;
      if (c->answer_requests) asio::co_spawn(c->ex, ServeWork(c), asio::detached);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Outside clients

asio::awaitable<Result<std::shared_ptr<tcp::socket>>> ConnectOutside(uint16_t port) {
  // A plain TCP socket that knows nothing of the tunnel, as a visitor of a proxy would use.
  auto sock = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await sock->async_connect(ep, kUseTuple);
  if (ec) co_return Error(ec.message());
  co_return sock;
}

// Runs detached, so it takes the socket and the data by value: both must outlive the write even
// when Exchange has already returned.
asio::awaitable<void> WriteAll(std::shared_ptr<tcp::socket> sock, std::string data) {
  (void)co_await asio::async_write(*sock, asio::buffer(data), kUseTuple);
}

// Sends `data` while reading; returns what came back until `want` bytes arrived or the
// connection ended.
asio::awaitable<std::string> Exchange(uint16_t port, std::string data, size_t want) {
  Result<std::shared_ptr<tcp::socket>> sock = co_await ConnectOutside(port);
  // The failure is returned as text, so it shows up in the comparison made by the caller.
  if (!sock.ok()) co_return "connect: " + sock.error().message;
  // Writing goes on beside reading. An echo sends data back while more is still coming in; if all
  // 256 KiB were written first, full socket buffers could stall both directions.
  asio::co_spawn(co_await asio::this_coro::executor, WriteAll(*sock, data), asio::detached);
  std::string got;
  char buf[16384];
  // With SIZE_MAX as `want` the loop reads until the peer closes, so the request must lead to a
  // closed connection.
  for (int i = 0; i < kMaxLoopSteps && got.size() < want; i++) {
    auto [ec, n] = co_await (*sock)->async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
    got.append(buf, n);
  }
  boost::system::error_code ignored;
  (*sock)->close(ignored);
  co_return got;
}

std::string TestData(size_t n) {
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(42);
  std::string out;
  // Half random (stored chunks when compressed), half text (compressed chunks).
  while (out.size() < n / 2) out += static_cast<char>(rng());
  while (out.size() < n) out += "the quick brown fox jumps over the lazy dog ";
  // Cuts the overshoot of the last phrase. For 262144 bytes the text half needs 131072; 2979
  // phrases of 44 characters make 131076, so 4 are dropped.
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------------------------

class TransportTest : public ::testing::TestWithParam<Transport> {};

// Over each transport: a plain and an encrypted + compressed TCP proxy echo byte-exact, an HTTP
// proxy gets every pipelined request with the outside address in X-Real-Ip, and an unknown host
// is answered 404.
TEST_P(TransportTest, TcpAndHttpProxiesCarryBytesExactly) {
  const Transport t = GetParam();
  // Declared outside the coroutine, so its destructor runs after the server was closed in there.
  ServerLoop loop;  // the server runs on a thread of its own, the client here
  RunCo([t, &loop](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto log = std::make_shared<LogLines>();
    std::shared_ptr<TunnelServer> server = StartServer(loop.executor(), Settings(t), log);
    CO_ASSERT_TRUE(server != nullptr);
    std::shared_ptr<Client> c = NewClient(ex, server->port(), t);
    LoginOptions options;
    options.pool_count = 1;  // the first outside connection takes the pooled work connection
    Result<wire::LoginResp> login = co_await Login(c, options);
    CO_ASSERT_TRUE(login.ok());
    EXPECT_EQ(login->error, "");
    // No run id was sent, so the server made up this one.
    EXPECT_EQ(login->run_id.size(), 16u);

    // Arguments are built outside the co_await expressions: GCC 12 miscompiles literals and
    // braced lists inside them.
    const wire::NewProxy echo_proxy = TcpProxy("echo");
    const wire::NewProxy sealed_proxy = TcpProxy("sealed", true, true);
    const wire::NewProxy web_proxy = HttpProxy("web", {"App.Test"}, "sub");
    wire::NewProxyResp plain = co_await Register(c, echo_proxy);
    wire::NewProxyResp sealed = co_await Register(c, sealed_proxy);
    wire::NewProxyResp web = co_await Register(c, web_proxy);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(sealed.error, "");
    EXPECT_EQ(web.error, "");
    EXPECT_EQ(web.remote_addr, "http://app.test:" + std::to_string(server->http_port()));
    // Started only after the last Register, because both read the control stream. It first serves
    // the requests that Register counted.
    asio::co_spawn(ex, RunControl(c), asio::detached);

    // Much larger than the 16 KiB buffers used here, so the data crosses many reads and writes.
    const std::string data = TestData(256 * 1024);
    std::vector<const wire::NewProxyResp*> tcp_proxies;  // (no braced lists in coroutines)
    tcp_proxies.push_back(&plain);
    tcp_proxies.push_back(&sealed);
    for (const wire::NewProxyResp* r : tcp_proxies) {
      CO_ASSERT_TRUE(r->error.empty());
      std::string back =
          co_await Exchange(static_cast<uint16_t>(PortOf(r->remote_addr)), data, data.size());
      EXPECT_EQ(back.size(), data.size()) << r->proxy_name;
      // Compares inside EXPECT_TRUE so that a mismatch does not print the binary data.
      EXPECT_TRUE(back == data) << r->proxy_name << ": echo differs";
    }

    const std::string port = std::to_string(server->http_port());
    // Both requests go out in one write. The first brings a forged X-Real-Ip that must be
    // replaced; the second comes by subdomain and asks to close, which ends the exchange.
    std::string pipelined =
        "GET /one HTTP/1.1\r\nHost: app.test:" + port +
        "\r\nX-Real-Ip: 6.6.6.6\r\n\r\n"
        "GET /two HTTP/1.1\r\nHost: sub.tunnel.test\r\nConnection: close\r\n\r\n";
    std::string answers = co_await Exchange(server->http_port(), pipelined, SIZE_MAX);
    // (Plain bools: EXPECT_NE on find() misbehaves inside coroutines with GCC 12.)
    const bool first_seen = answers.find("path=/one;host=app.test:" + port +
                                         ";real-ip=127.0.0.1;real-ips=1") != std::string::npos;
    const bool second_seen =
        answers.find("path=/two;host=sub.tunnel.test;real-ip=127.0.0.1;real-ips=1") !=
        std::string::npos;
    EXPECT_TRUE(first_seen) << answers;
    EXPECT_TRUE(second_seen) << answers;
    const std::string unknown_host = "GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n";
    std::string unknown = co_await Exchange(server->http_port(), unknown_host, SIZE_MAX);
    EXPECT_EQ(unknown.substr(0, 12), "HTTP/1.1 404") << unknown;

    // StartWorkConn names the proxy and both ends of the outside connection.
    CO_ASSERT_TRUE(c->starts.size() == 3u);
    // Three in all: echo, sealed and one for web. The two pipelined requests share a work
    // connection, and the unknown host got none.
    for (const wire::StartWorkConn& s : c->starts) {
      EXPECT_EQ(s.src_addr, "127.0.0.1");
      EXPECT_NE(s.src_port, 0);
      EXPECT_EQ(s.dst_addr, "127.0.0.1");
    }
    EXPECT_EQ(c->starts[0].proxy_name, "echo");
    EXPECT_EQ(c->starts[0].dst_port, PortOf(plain.remote_addr));
    // HTTP proxies share the server's HTTP port, while a TCP proxy has its own.
    EXPECT_EQ(c->starts[2].dst_port, server->http_port());
    // The message is built only when the check fails, that is, when front() has an element to
    // return.
    EXPECT_TRUE(c->work_errors.empty()) << c->work_errors.front();

    // Closed before the log is read, since the line for the session's end is written only then.
    co_await server->Close();
    for (int i = 0; i < 500 && !c->ended; i++) co_await Pause(std::chrono::milliseconds(10));
    EXPECT_TRUE(c->ended);
    co_await CloseClient(c);

    // One line per login, proxy and session end; never the token.
    int logins = 0, proxies = 0, ends = 0, secrets = 0;
    // Nothing below suspends, so the lock is not held across a co_await.
    std::lock_guard lock(log->mu);
    for (const std::string& line : log->lines) {
      // Each comparison adds 0 or 1 to its counter.
      logins += line.starts_with("tunnel: login from 127.0.0.1:");
      proxies += line.find(": proxy [") != std::string::npos;
      ends += line.find(" ended: ") != std::string::npos;
      secrets += line.find(kToken) != std::string::npos;
    }
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(proxies, 3);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(secrets, 0);
  });
}

// The values after the name are tls, first_byte, websocket and mux; those left out keep their
// defaults. "PlainMux" with one false thus turns off TLS and keeps the first byte and
// multiplexing.
INSTANTIATE_TEST_SUITE_P(
    Transports, TransportTest,
    ::testing::Values(Transport{"TlsFirstByteMux"}, Transport{"TlsHelloFirstMux", true, false},
                      Transport{"PlainMux", false},
                      Transport{"TlsOwnConnections", true, true, false, false},
                      Transport{"PlainOwnConnections", false, true, false, false},
                      Transport{"WebSocketTlsMux", true, true, true},
                      Transport{"WebSocketPlainOwnConnections", false, true, true, false}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

TEST(TunnelServerTest, LoginChecksKeyTimeAndRunId) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const Transport t{"default"};
    // Here the server shares the executor with the client, unlike in the transport test.
    std::shared_ptr<TunnelServer> server = StartServer(ex, Settings(t));
    CO_ASSERT_TRUE(server != nullptr);
    struct Case {
      const char* name;
      std::string token;
      int64_t offset;
      std::string run_id;
      std::string error;
    };
    const Case cases[] = {
        {"good", kToken, 0, "", ""},
        {"wrong token", "other", 0, "", "authorization failed"},
        {"stale", kToken, -3600, "", "authorization timeout"},
        {"from the future", kToken, 3600, "", "authorization timeout"},
        {"reconnect keeps its run id", kToken, 0, "feedbeef", ""},
    };
    for (const Case& k : cases) {
      std::shared_ptr<Client> c = NewClient(ex, server->port(), t);
      LoginOptions o;
      o.token = k.token;
      o.clock_offset = k.offset;
      o.run_id = k.run_id;
      Result<wire::LoginResp> resp = co_await Login(c, o);
      CO_ASSERT_TRUE(resp.ok());
      EXPECT_EQ(resp->error, k.error) << k.name;
      // A run id comes with accepted logins only.
      EXPECT_EQ(resp->run_id.empty(), !k.error.empty()) << k.name;
      if (!k.run_id.empty()) {
        EXPECT_EQ(resp->run_id, k.run_id) << k.name;
      }
      co_await CloseClient(c);
    }
    // The server keeps one record per login in order of arrival, refused ones included, so record
    // i belongs to case i.
    std::vector<LoginRecord> logins = server->Logins();
    CO_ASSERT_TRUE(logins.size() == std::size(cases));
    for (size_t i = 0; i < logins.size(); i++) {
      EXPECT_EQ(logins[i].error, cases[i].error) << cases[i].name;
      EXPECT_EQ(logins[i].user, "alice");
      EXPECT_EQ(logins[i].metas.at("agent"), "dev");
    }
    // Index 4 is the reconnect case, the only one that sent a run id.
    EXPECT_EQ(logins[4].run_id, "feedbeef");

    // TLS is required: a plain client gets no answer but a closed connection.
    Transport plain = t;
    plain.tls = false;
    std::shared_ptr<Client> cleartext = NewClient(ex, server->port(), plain);
    const LoginOptions plain_options;
    Result<wire::LoginResp> refused = co_await Login(cleartext, plain_options);
    EXPECT_FALSE(refused.ok());
    co_await CloseClient(cleartext);
    // The cleartext attempt left no record, so it was turned away before its Login counted.
    EXPECT_EQ(server->Logins().size(), std::size(cases));

    // A work connection must name a live run id.
    std::shared_ptr<Client> stranger = NewClient(ex, server->port(), t);
    const LoginOptions defaults;
    Result<wire::LoginResp> ok = co_await Login(stranger, defaults);
    CO_ASSERT_TRUE(ok.ok());
    // This client is logged in properly, so only the run id in the message can be the reason for
    // the refusal.
    Result<std::shared_ptr<net::Stream>> s = co_await OpenStream(stranger);
    CO_ASSERT_TRUE(s.ok());
    wire::NewWorkConn hello;
    hello.run_id = "no-such-run";
    const wire::Message hello_msg = hello;
    Status sent = co_await wire::WriteMsg(**s, hello_msg);
    EXPECT_TRUE(sent.ok());
    wire::StartWorkConn start;
    Status read = co_await wire::ReadMsgInto(**s, start);
    EXPECT_TRUE(read.ok());
    // The refusal comes as a StartWorkConn with its error set, not just as a closed stream.
    EXPECT_EQ(start.error, "unknown run id");
    (void)co_await (*s)->Close();
    co_await CloseClient(stranger);
    co_await server->Close();
  });
}

TEST(TunnelServerTest, RefusedRegistrationsSayWhy) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const Transport t{"default"};
    std::shared_ptr<TunnelServer> server = StartServer(ex, Settings(t));
    CO_ASSERT_TRUE(server != nullptr);
    std::shared_ptr<Client> c = NewClient(ex, server->port(), t);
    const LoginOptions defaults;  // (no braced temporaries inside co_await with GCC 12)
    Result<wire::LoginResp> login = co_await Login(c, defaults);
    CO_ASSERT_TRUE(login.ok() && login->error.empty());

    const wire::NewProxy t1 = TcpProxy("t1");
    // Stays registered through the test: it holds the name and the port that later cases collide
    // with.
    wire::NewProxyResp first = co_await Register(c, t1);
    CO_ASSERT_TRUE(first.error.empty());
    wire::NewProxy busy_port = TcpProxy("t2");
    // The name t2 is new, so the refusal comes from the port and not from the name.
    busy_port.remote_port = PortOf(first.remote_addr);
    wire::NewProxy udp = TcpProxy("u1");
    udp.proxy_type = "udp";
    wire::NewProxy guarded = HttpProxy("h3", {"guarded.test"});
    guarded.http_user = "u";
    guarded.http_pwd = "p";
    struct Case {
      wire::NewProxy proxy;
      std::string error;  // a prefix of the answer's error
    };
    // The cases run in this order on one session and build on each other: h1 must take a.test
    // before h2 asks for it. "A.Test" shows that domains are compared without regard to case.
    const Case cases[] = {
        {udp, "proxy type not supported by devstack"},
        {TcpProxy(""), "proxy name is empty"},
        {TcpProxy("t1"), "proxy [t1] is already in use"},
        {busy_port, "listen tcp 127.0.0.1:" + std::to_string(busy_port.remote_port) + ": "},
        {HttpProxy("h0", {}), "custom_domains or subdomain is required"},
        {HttpProxy("h1", {"a.test"}), ""},
        {HttpProxy("h2", {"A.Test"}), "domain [a.test] is already registered by another proxy"},
        {guarded, "http_user is not supported by devstack"},
        {HttpProxy("h4", {}, "x.y"), "invalid subdomain [x.y]"},
    };
    for (const Case& k : cases) {
      wire::NewProxyResp r = co_await Register(c, k.proxy);
      EXPECT_EQ(r.proxy_name, k.proxy.proxy_name);
      EXPECT_EQ(r.error.substr(0, k.error.size()), k.error) << k.proxy.proxy_name;
      // An empty prefix matches any error, so cases that should succeed need this exact check.
      if (k.error.empty()) {
        EXPECT_EQ(r.error, "") << k.proxy.proxy_name;
      }
    }

    // CloseProxy frees the name and the domains.
    wire::CloseProxy close;
    close.proxy_name = "h1";
    const wire::Message close_msg = close;
    // CloseProxy gets no answer here. The next registration follows on the same control stream, so
    // it succeeds only if the close was handled first.
    Status sent = co_await Send(c, close_msg);
    EXPECT_TRUE(sent.ok());
    const wire::NewProxy h2 = HttpProxy("h2", {"a.test"});
    wire::NewProxyResp again = co_await Register(c, h2);
    EXPECT_EQ(again.error, "");
    std::vector<SessionInfo> sessions = server->Sessions();
    CO_ASSERT_TRUE(sessions.size() == 1u);
    std::vector<std::string> names;
    for (const ProxyInfo& p : sessions[0].proxies) names.push_back(p.name);
    // Refused proxies leave nothing behind and h1 is gone. The list is in order of name: t1 was
    // registered first but comes second.
    EXPECT_EQ(names, (std::vector<std::string>{"h2", "t1"}));
    co_await CloseClient(c);
    co_await server->Close();
  });
}

// The admin routes list the session and drop it; the client sees its control connection end,
// and an outside connection waiting for a work connection is released at once.
TEST(TunnelServerTest, AdminDropEndsTheSession) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const Transport t{"default"};
    std::shared_ptr<TunnelServer> server = StartServer(ex, Settings(t));
    CO_ASSERT_TRUE(server != nullptr);
    AdminExtension admin = TunnelAdminRoutes(server);
    std::shared_ptr<Client> c = NewClient(ex, server->port(), t);
    const LoginOptions defaults;  // (no braced temporaries inside co_await with GCC 12)
    Result<wire::LoginResp> login = co_await Login(c, defaults);
    CO_ASSERT_TRUE(login.ok() && login->error.empty());
    const wire::NewProxy echo_proxy = TcpProxy("echo");
    wire::NewProxyResp echo = co_await Register(c, echo_proxy);
    CO_ASSERT_TRUE(echo.error.empty());
    // Set before RunControl starts, so that the first request is already left unanswered.
    c->answer_requests = false;
    asio::co_spawn(ex, RunControl(c), asio::detached);

    ApiRequest list{"GET", "/devstack/tunnel/sessions", "", std::nullopt, std::nullopt, ""};
    // The second argument is the route without its "/devstack/" prefix.
    std::optional<ApiResponse> listed = admin(list, "tunnel/sessions");
    CO_ASSERT_TRUE(listed.has_value());
    nlohmann::json sessions = nlohmann::json::parse(listed->body);
    EXPECT_EQ(sessions.at(0).at("run_id"), c->run_id);
    EXPECT_EQ(sessions.at(0).at("user"), "alice");
    EXPECT_EQ(sessions.at(0).at("proxies").at(0).at("remote_addr"), echo.remote_addr);
    EXPECT_FALSE(admin(list, "statistics").has_value());  // not ours: passed on

    // An outside connection that waits: the client saw the request and does not answer.
    Result<std::shared_ptr<tcp::socket>> outside =
        co_await ConnectOutside(static_cast<uint16_t>(PortOf(echo.remote_addr)));
    CO_ASSERT_TRUE(outside.ok());
    // Polls for up to 5 seconds until the request has reached the client, so that the outside
    // connection is surely waiting when the session is dropped.
    for (int i = 0; i < 500 && c->requests_seen == 0; i++) {
      co_await Pause(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(c->requests_seen, 1);

    ApiRequest drop{
        "POST", "/devstack/tunnel/drop", "run_id=" + c->run_id, std::nullopt, std::nullopt, ""};
    std::optional<ApiResponse> dropped = admin(drop, "tunnel/drop");
    CO_ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->body, R"({"dropped":1})");
    for (int i = 0; i < 500 && !c->ended; i++) co_await Pause(std::chrono::milliseconds(10));
    EXPECT_TRUE(c->ended);
    char byte;
    // No byte was sent to this socket, so the read ends only when the server closes it.
    auto [ec, n] = co_await (*outside)->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);  // released, not left to time out
    EXPECT_TRUE(server->Sessions().empty());
    co_await CloseClient(c);
    co_await server->Close();
  });
}

// With the silent_login fault the server takes the Login and never answers: the client's login
// read times out. Lifting the fault through the admin API lets the next login in.
TEST(TunnelServerTest, SilentLoginFaultLeavesTheLoginUnanswered) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const Transport t{"default"};
    std::shared_ptr<TunnelServer> server = StartServer(ex, Settings(t));
    CO_ASSERT_TRUE(server != nullptr);
    AdminExtension admin = TunnelAdminRoutes(server);
    ApiRequest set{"POST",       "/devstack/tunnel/faults",  "", std::nullopt,
                   std::nullopt, R"({"silent_login": true})"};
    std::optional<ApiResponse> r = admin(set, "tunnel/faults");
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(server->faults().silent_login);

    std::shared_ptr<Client> c = NewClient(ex, server->port(), t);
    LoginOptions o;
    // Short, so the test does not sit through the default 5 seconds.
    o.read_timeout = std::chrono::milliseconds(300);
    Result<wire::LoginResp> login = co_await Login(c, o);
    CO_ASSERT_TRUE(!login.ok());
    // It must be a timeout: a closed connection would also fail the login, but would not be
    // silence.
    EXPECT_TRUE(net::IsTimeout(login.error())) << login.error().message;
    co_await CloseClient(c);
    // The unanswered login is recorded all the same, with the fault as its error.
    EXPECT_EQ(server->Logins().back().error, "not answered (silent_login fault)");

    // The number 1 is not taken for true; the field must be a JSON boolean.
    set.body = R"({"silent_login": 1})";
    EXPECT_EQ(admin(set, "tunnel/faults")->status, 400);
    // A body without the field switches the fault off, as the answered login below shows.
    set.body = "{}";
    EXPECT_EQ(admin(set, "tunnel/faults")->status, 200);
    std::shared_ptr<Client> again = NewClient(ex, server->port(), t);
    const LoginOptions defaults;
    Result<wire::LoginResp> answered = co_await Login(again, defaults);
    CO_ASSERT_TRUE(answered.ok());
    EXPECT_EQ(answered->error, "");
    co_await CloseClient(again);
    co_await server->Close();
  });
}

}  // namespace
}  // namespace ph::devstack::tunnel
