/*
 * Exercises the proxy manager, the work-connection pipeline and the token bucket inside one
 * process. The manager tests play the server: they pop NewProxy and CloseProxy messages from the
 * send queue, answer through StartProxy and hand in one end of a memory stream pair as the work
 * connection. The pipeline tests skip the manager and run HandleTCPWorkConnection against a
 * loopback service. An answer only counts while a proxy waits for one, so each test takes the
 * NewProxy from the queue before it calls StartProxy.
 */
#include "tunnel/proxy/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tunnel/proxy/proxy.h"
#include "tunnel/proxy/token_bucket.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/snappy_stream.h"
#include "tunnel/wire/test_util.h"

namespace ph::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wire::testing::AsBytes;
using wire::testing::ReadAll;
using wire::testing::RunCo;

// The tuple completion token returns a cancelled wait as a value instead of throwing, so Next can
// drop this timer quietly when a message wins the race.
asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(net::kUseTuple);
}

// The default local port serves tests that never dial the local service. Each call builds a
// separate object, so two calls with equal arguments give equal settings under different pointers.
std::shared_ptr<const tunnel_config::ProxyConf> TcpProxy(std::string name, int32_t remote_port,
                                                         uint16_t local_port = 1) {
  auto conf = std::make_shared<tunnel_config::TCPProxyConf>();
  conf->base.proxy_name = std::move(name);
  conf->base.proxy_type = "tcp";
  conf->base.local_svr.local_ip = "127.0.0.1";
  conf->base.local_svr.local_port = local_port;
  conf->remote_port = remote_port;
  return conf;
}

std::string Describe(const wire::Message& msg) {
  if (auto* p = std::get_if<wire::NewProxy>(&msg)) return "NewProxy:" + p->proxy_name;
  if (auto* c = std::get_if<wire::CloseProxy>(&msg)) return "CloseProxy:" + c->proxy_name;
  return "other";
}

// Takes what is queued now, as "NewProxy:name" / "CloseProxy:name".
std::vector<std::string> Drain(SendQueue& queue) {
  // Never suspends: it takes what is there at this moment, so an empty result says nothing about
  // messages a worker is about to queue. Use Next to wait for those.
  std::vector<std::string> out;
  while (std::optional<wire::Message> msg = queue.TryPop()) out.push_back(Describe(*msg));
  return out;
}

// Waits (bounded) for the next n messages the manager sends, in their order.
asio::awaitable<std::vector<std::string>> Next(SendQueue& queue, size_t n) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> out;
  // The five seconds apply to each message, not to the whole call. A manager that stays silent
  // yields a short list, and the caller's comparison fails instead of the test hanging.
  while (out.size() < n) {
    std::variant<std::optional<wire::Message>, std::monostate> got =
        co_await (queue.Pop() || Pause(5s));
    // Index 1 means the timer won; an empty optional at index 0 means the queue gave no message.
    // Both end the wait with what has been collected so far.
    if (got.index() != 0 || !std::get<0>(got)) break;
    out.push_back(Describe(*std::get<0>(got)));
  }
  co_return out;
}

// "(none)" is not one of the manager's phases, so a proxy missing from the listing can't be
// mistaken for one in some state.
std::string PhaseOf(const Manager& manager, const std::string& name) {
  for (const WorkingStatus& status : manager.GetAllProxyStatus()) {
    if (status.name == name) return status.phase;
  }
  return "(none)";
}

// The pass must be much shorter than the other two, since the timeouts are acted on by status
// passes: with 10 ms passes, a 100 ms retry is due about ten passes after the error.
StatusTiming FastTiming() {
  StatusTiming timing;
  timing.pass = 10ms;
  timing.resend = 200ms;
  timing.retry_after_error = 100ms;
  return timing;
}

// One manager goes through the whole life of two proxies, and each block starts from the phases
// and the empty queue the block before it left behind.
TEST(ProxyManagerTest, StatusMachineRegistersRetriesAndReloads) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto queue = std::make_shared<SendQueue>(ex, 100);
    Manager manager(ex, queue, {}, 0, log::Logger(), FastTiming());
    tunnel_config::ProxyConfMap proxies{{"a", TcpProxy("a", 7001)}, {"b", TcpProxy("b", 7002)}};
    co_await manager.Reload(proxies);
    std::vector<std::string> sent = co_await Next(*queue, 2);
    EXPECT_EQ(sent, (std::vector<std::string>{"NewProxy:a", "NewProxy:b"}));
    // No extra wait is needed after Next: the phase changes together with queueing the message, so
    // whoever has popped NewProxy already sees the new phase.
    EXPECT_EQ(PhaseOf(manager, "a"), "wait start");

    // The server refuses "a": start error, registered again after the retry interval.
    Status refused = co_await manager.StartProxy("a", "", "port already used");
    // The server's refusal comes back as StartProxy's own error, with the text unchanged.
    EXPECT_EQ(refused.error().message, "port already used");
    EXPECT_EQ(PhaseOf(manager, "a"), "start error");
    Status ok_b = co_await manager.StartProxy("b", ":7002", "");
    EXPECT_TRUE(ok_b.ok());
    EXPECT_EQ(PhaseOf(manager, "b"), "running");
    // "b" is already running, so a repeated answer is rejected; the proxy itself goes on running.
    Status again = co_await manager.StartProxy("b", ":7002", "");
    EXPECT_EQ(again.error().message, "status not wait start, ignore start message");
    Status unknown = co_await manager.StartProxy("zz", "", "");
    EXPECT_EQ(unknown.error().message, "proxy [zz] not found");
    // Asking for a single message is enough because "b" runs and has nothing to send; the next one
    // must be the retry of "a", due 100 ms after the refusal.
    sent = co_await Next(*queue, 1);
    EXPECT_EQ(sent, (std::vector<std::string>{"NewProxy:a"}));

    // An unanswered NewProxy is sent again after the resend interval; once answered, "a" runs
    // and nothing more is sent for it.
    sent = co_await Next(*queue, 1);
    EXPECT_EQ(sent, (std::vector<std::string>{"NewProxy:a"}));
    // The plain gtest ASSERT_TRUE expands to a return statement, which a coroutine body may not
    // contain, hence the coroutine variant.
    CO_ASSERT_TRUE((co_await manager.StartProxy("a", ":7001", "")).ok());
    EXPECT_EQ(PhaseOf(manager, "a"), "running");

    // Identical settings change nothing; a changed proxy is closed and registered anew; a
    // removed one is closed. (The pause only gives a wrong message the chance to show.)
    co_await manager.Reload(proxies);
    // 30 ms covers about three status passes of 10 ms, enough for a needlessly restarted proxy to
    // register itself again.
    co_await Pause(30ms);
    EXPECT_TRUE(Drain(*queue).empty());
    // One reload covers both cases: "a" moves from remote port 7001 to 7009, and "b" is left out.
    tunnel_config::ProxyConfMap changed{{"a", TcpProxy("a", 7009)}};
    co_await manager.Reload(changed);
    sent = co_await Next(*queue, 3);
    // Sorting gives up the order of arrival, so the check covers which messages were sent, not
    // that "a" was closed before it was registered anew.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"CloseProxy:a", "CloseProxy:b", "NewProxy:a"}));
    EXPECT_EQ(manager.GetAllProxyStatus().size(), 1u);

    // Once the session's queue is closed, stopping proxies sends nothing and fails nothing.
    queue->Close();
    co_await manager.Close();
    EXPECT_TRUE(manager.GetAllProxyStatus().empty());
  });
}

// Serves each work connection with a fixed greeting.
class GreetingPlugin final : public plugin::Plugin {
 public:
  asio::awaitable<Status> Close() override { co_return Status::Ok(); }
  // The handler has to close both streams itself, because the pipeline returns right after Handle
  // without closing either. Without this the reader at the other end would wait forever.
  asio::awaitable<void> Handle(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<net::Stream> raw, std::string) override {
    (void)co_await stream->Write(AsBytes("hi from plugin"));
    (void)co_await stream->Close();
    (void)co_await raw->Close();
  }
  std::string Name() const override { return "greeting"; }
};

// Runs the same plugin proxy under two managers, one with a registry and one without, and checks
// both the start result and what a work connection then receives.
TEST(ProxyManagerTest, PluginsComeFromTheManagersRegistry) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    plugin::Registry registry;
    registry.Register("greeting", [](const plugin::Params&) {
      return Result<std::shared_ptr<plugin::Plugin>>(std::make_shared<GreetingPlugin>());
    });
    // TcpProxy returns a pointer to a const base, so the concrete settings are copied into a new,
    // mutable object before the plugin name is set. The reference cast throws if the type were
    // ever different.
    auto conf = std::make_shared<tunnel_config::TCPProxyConf>(
        dynamic_cast<const tunnel_config::TCPProxyConf&>(*TcpProxy("g", 7003)));
    conf->base.local_svr.plugin = "greeting";
    struct Case {
      const char* name;
      const plugin::Registry* registry;
      // Empty when the start is expected to succeed.
      std::string start_error;
      std::string served;
    };
    const std::vector<Case> cases = {
        {"own registry", &registry, "", "hi from plugin"},
        {"no registry", nullptr, "plugin [greeting] is not registered", ""}};
    for (const Case& c : cases) {
      auto queue = std::make_shared<SendQueue>(ex, 100);
      Manager manager(ex, queue, {}, 0, log::Logger(), FastTiming(), c.registry);
      tunnel_config::ProxyConfMap proxies = {{"g", conf}};
      co_await manager.Reload(proxies);
      std::vector<std::string> announced = co_await Next(*queue, 1);
      // Both cases announce the proxy: the missing registry only shows when the server's answer
      // makes the proxy run.
      EXPECT_EQ(announced, (std::vector<std::string>{"NewProxy:g"})) << c.name;
      Status started = co_await manager.StartProxy("g", ":7003", "");
      EXPECT_EQ(started.ok() ? "" : started.error().message, c.start_error) << c.name;
      auto pair = net::MakeMemoryStreamPair(ex);
      co_await manager.HandleWorkConn("g", pair.first, {});
      std::string served = co_await ReadAll(*pair.second);
      // Without a registry the start failed, so the proxy is not running and the connection is
      // closed unserved, which reads as an empty string.
      EXPECT_EQ(served, c.served) << c.name;
      // Closing the queue first means the manager's shutdown has no CloseProxy to deliver. The
      // registry is declared outside the loop and so outlives both managers.
      queue->Close();
      co_await manager.Close();
    }
  });
}

TEST(ProxyManagerTest, WorkConnectionsReachRunningProxiesAndOutliveTheirReload) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A local echo service.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Binding to port 0 lets the system pick a free port, which is read back here for the proxy
    // settings.
    const uint16_t port = acceptor.local_endpoint().port();
    // co_spawn receives the lambda itself, not the result of calling it, so its captures live as
    // long as the coroutine does.
    asio::co_spawn(
        ex,
        [&acceptor]() -> asio::awaitable<void> {
          for (;;) {
            // The loop ends once the acceptor is closed at the end of the test, which makes the
            // pending accept fail.
            auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
            if (ec) co_return;
            auto conn = std::make_shared<net::TcpStream>(std::move(socket));
            asio::any_io_executor executor = co_await asio::this_coro::executor;
            // Each connection echoes in its own coroutine, so a long-lived one doesn't keep the
            // next from being accepted.
            asio::co_spawn(
                executor,
                [conn]() -> asio::awaitable<void> {
                  uint8_t buf[1024];
                  for (;;) {
                    Result<size_t> n = co_await conn->ReadSome(buf);
                    if (!n.ok()) break;
                    Result<size_t> w = co_await conn->Write(std::span<const uint8_t>(buf, *n));
                    if (!w.ok()) break;
                  }
                  (void)co_await conn->Close();
                },
                asio::detached);
          }
        },
        asio::detached);

    auto queue = std::make_shared<SendQueue>(ex, 100);
    Manager manager(ex, queue, {}, 0, log::Logger(), FastTiming());
    tunnel_config::ProxyConfMap proxies{{"echo", TcpProxy("echo", 7001, port)}};
    co_await manager.Reload(proxies);
    std::vector<std::string> announced = co_await Next(*queue, 1);
    CO_ASSERT_TRUE(announced == (std::vector<std::string>{"NewProxy:echo"}));

    // In "wait start" a work connection is closed at once.
    auto early = net::MakeMemoryStreamPair(ex);
    // The proxy is registered but not yet answered. ReadAll returning at all shows that the stream
    // was closed, and the empty text that nothing was served on it.
    co_await manager.HandleWorkConn("echo", early.first, {});
    std::string nothing = co_await ReadAll(*early.second);
    EXPECT_EQ(nothing, "");
    // An unknown proxy's work connection too.
    auto stray = net::MakeMemoryStreamPair(ex);
    co_await manager.HandleWorkConn("nope", stray.first, {});
    std::string nothing_either = co_await ReadAll(*stray.second);
    EXPECT_EQ(nothing_either, "");

    Status started = co_await manager.StartProxy("echo", ":7001", "");
    EXPECT_TRUE(started.ok());
    auto pair = net::MakeMemoryStreamPair(ex);
    // Returns while the connection is still being served, since a running proxy's connection gets
    // its own task; the test then talks through the second end as the server would.
    co_await manager.HandleWorkConn("echo", pair.first, {});
    // Both texts are five bytes long to match the fixed buffer below. "hello" goes through before
    // the reload, "again" after it on the same connection.
    const std::vector<std::string> texts = {"hello", "again"};
    for (const std::string& text : texts) {
      Result<size_t> written = co_await pair.second->Write(AsBytes(text));
      EXPECT_TRUE(written.ok());
      uint8_t buf[5];
      Status read = co_await net::ReadFull(*pair.second, buf);
      EXPECT_TRUE(read.ok());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), text);
      if (text != "hello") break;
      // A reload that restarts the proxy leaves its established work connection running.
      tunnel_config::ProxyConfMap restarted = {{"echo", TcpProxy("echo", 7002, port)}};
      // Only the remote port differs, 7002 instead of 7001, which is enough for the proxy to be
      // stopped and replaced.
      co_await manager.Reload(restarted);
      std::vector<std::string> sent = Drain(*queue);
      // Looks for the close message only; the new registration may or may not be queued by now, so
      // it is not checked.
      EXPECT_NE(std::find(sent.begin(), sent.end(), "CloseProxy:echo"), sent.end());
    }
    // Closing the manager closes it, and returns only once its task has ended.
    queue->Close();
    co_await manager.Close();
    // Both echoes were already read, so only the end of the stream is left.
    std::string rest = co_await ReadAll(*pair.second);
    EXPECT_EQ(rest, "");
    acceptor.close();
  });
}

// Runs the pipeline for one work connection against a local service that records what it gets
// and answers "pong"; returns what the service received.
struct PipelineCase {
  std::string name;
  bool encryption, compression;
  std::string proxy_protocol;
  wire::StartWorkConn start;
  // What the local service must receive ahead of "ping"; empty when no header is expected.
  std::string expect_prefix;
};

TEST(WorkConnPipelineTest, LayersAndHeaderReachTheLocalService) {
  wire::StartWorkConn from_v4;
  // dst_addr stays unset here; the v1 case expects the loopback address in its place.
  from_v4.src_addr = "203.0.113.7";
  from_v4.src_port = 5555;
  from_v4.dst_port = 8080;
  // Source port 0 stands for an unknown source: even with v2 requested, no header is expected.
  wire::StartWorkConn no_port = from_v4;
  no_port.src_port = 0;
  const PipelineCase cases[] = {
      {"plain", false, false, "", from_v4, ""},
      {"encrypted and compressed", true, true, "", from_v4, ""},
      {"proxy v1", false, false, "v1", from_v4, "PROXY TCP4 203.0.113.7 127.0.0.1 5555 8080\r\n"},
      {"proxy v2 without source port", false, false, "v2", no_port, ""},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      std::string received;
      asio::co_spawn(
          ex,
          [&acceptor, &received]() -> asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
            if (ec) co_return;
            net::TcpStream conn(std::move(socket));
            uint8_t buf[256];
            // TCP may deliver the header and the payload in separate reads, so the service
            // collects bytes until the payload shows up.
            while (received.find("ping") == std::string::npos) {
              Result<size_t> n = co_await conn.ReadSome(buf);
              if (!n.ok()) co_return;
              received.append(reinterpret_cast<char*>(buf), *n);
            }
            (void)co_await conn.Write(AsBytes("pong"));
            (void)co_await conn.Close();
          },
          asio::detached);

      auto pair = net::MakeMemoryStreamPair(ex);
      WorkConnJob job;
      job.local.local_ip = "127.0.0.1";
      job.local.local_port = acceptor.local_endpoint().port();
      job.use_encryption = c.encryption;
      job.use_compression = c.compression;
      job.proxy_protocol_version = c.proxy_protocol;
      job.work_conn = pair.first;
      job.encryption_key = "secret";
      job.start = c.start;
      // Runs beside this coroutine rather than being awaited: the pipeline finishes only after the
      // exchange that the lines below carry out.
      asio::co_spawn(ex, HandleTCPWorkConnection(std::move(job)), asio::detached);

      // The server side of the work connection applies the same layers.
      std::shared_ptr<net::Stream> server = pair.second;
      // The wrapping order must mirror the pipeline's, encryption next to the transport and
      // compression on top, with the same key at both ends.
      if (c.encryption) server = *wire::WithEncryption(server, "secret");
      if (c.compression) server = wire::WithCompression(server);
      CO_ASSERT_TRUE((co_await server->Write(AsBytes("ping"))).ok());
      std::string answer = co_await ReadAll(*server);
      EXPECT_EQ(answer, "pong");
      // Full equality also shows that the header comes first and only once, and that encryption
      // and compression are undone before the local service.
      EXPECT_EQ(received, c.expect_prefix + "ping");
    });
  }
}

TEST(WorkConnPipelineTest, LocalServiceDownClosesTheWorkConnection) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Binding and closing again yields a port on which nothing listens, so the dial is refused.
    asio::ip::tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t dead_port = probe.local_endpoint().port();
    probe.close();
    auto pair = net::MakeMemoryStreamPair(ex);
    WorkConnJob job;
    job.local.local_ip = "127.0.0.1";
    job.local.local_port = dead_port;
    job.work_conn = pair.first;
    // Can be awaited directly, since a failed dial ends the pipeline without any exchange with the
    // peer.
    co_await HandleTCPWorkConnection(std::move(job));
    std::string rest = co_await ReadAll(*pair.second);
    EXPECT_EQ(rest, "");
  });
}

TEST(TokenBucketTest, BurstThenDebtPaidInOrder) {
  TokenBucket bucket(1000);
  EXPECT_EQ(bucket.Reserve(1000).count(), 0);  // a full bucket: the first burst is free
  const auto first = bucket.Reserve(500);      // half a second of debt
  const auto second = bucket.Reserve(500);     // queued behind it: a whole second
  // At 1000 per second, a debt of 500 takes 500/1000 = 0.5 s and a debt of 1000 takes 1 s. The
  // tolerance covers what refills between the calls.
  EXPECT_NEAR(std::chrono::duration<double>(first).count(), 0.5, 0.05);
  EXPECT_NEAR(std::chrono::duration<double>(second).count(), 1.0, 0.05);
}

}  // namespace
}  // namespace ph::proxy
