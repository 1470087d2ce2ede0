/*
 * Runs a control session against a fake server over an in-memory stream pair and checks what it
 * sends and what makes it end. Each test gives one end of the pair to MakeControl, calls Run, then
 * wraps the other end with the same token so that it can read the session's messages and answer
 * them. One test registers a proxy and then ends the session with a failed heartbeat answer; the
 * other never answers the pings. The waits for a status and for the end of a session are bounded,
 * so a hang there fails the test instead of stalling it.
 */
#include "tunnel/client/control.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tunnel/wire/codec.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/test_util.h"

namespace ph::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wire::testing::RunCo;

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(net::kUseTuple);
}

// The server end of a control connection: decrypts what the client sends, encrypts answers.
struct FakeServer {
  std::shared_ptr<wire::crypto::Reader> reader;
  std::shared_ptr<wire::crypto::Writer> writer;
};

// Both directions are set up from the token, so it has to be the one in the client's
// configuration, or neither end can read the other.
FakeServer MakeServer(std::shared_ptr<net::Stream> conn, const std::string& token) {
  return {wire::crypto::NewReader(conn, token), *wire::crypto::NewWriter(conn, token)};
}

// Leaves session and dial_plan null, so the control messages run directly over conn. A test in
// which the server asks for a work connection would have to supply one of them first.
std::shared_ptr<Control> MakeControl(asio::any_io_executor ex, std::shared_ptr<net::Stream> conn,
                                     tunnel_config::ClientCommonConf cfg,
                                     tunnel_config::ProxyConfMap proxies = {}) {
  ControlOptions options;
  options.io = ex;
  options.run_id = "run-1";
  options.conn = std::move(conn);
  options.client_cfg = cfg;
  options.proxies = std::move(proxies);
  options.auth_setter = *NewAuthSetter(cfg);
  return Control::NewControl(std::move(options));
}

// Waits (bounded) for the session to end; true when it did.
asio::awaitable<bool> Ended(Control& ctl, std::chrono::milliseconds limit) {
  // The operator cancels whichever wait loses, and the index tells which one won: 0 for the event,
  // 1 for the pause.
  auto result = co_await (ctl.ClosedDone().Wait() || Pause(limit));
  co_return result.index() == 0;
}

TEST(ControlTest, RegistersProxiesIgnoresStrayMessagesAndEndsOnPongError) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = net::MakeMemoryStreamPair(ex);
    tunnel_config::ClientCommonConf cfg;
    cfg.token = "tok";
    cfg.heartbeat_interval = 0;  // no pings at all
    auto proxy = std::make_shared<tunnel_config::TCPProxyConf>();
    proxy->base.proxy_name = "p";
    proxy->base.proxy_type = "tcp";
    proxy->remote_port = 7001;
    auto ctl = MakeControl(ex, pair.first, cfg, {{"p", proxy}});
    ctl->Run();
    FakeServer server = MakeServer(pair.second, "tok");

    Result<wire::Message> first = co_await wire::ReadMsg(*server.reader);
    CO_ASSERT_TRUE(first.ok());
    auto* new_proxy = std::get_if<wire::NewProxy>(&*first);
    CO_ASSERT_TRUE(new_proxy != nullptr);
    EXPECT_EQ(new_proxy->proxy_name, "p");
    EXPECT_EQ(new_proxy->remote_port, 7001);

    // A stray message for the session to skip: the proxy can reach the running phase below only if
    // the session survives it and reads on.
    wire::Login stray;
    CO_ASSERT_TRUE((co_await wire::WriteMsg(*server.writer, stray)).ok());
    wire::NewProxyResp resp;
    resp.proxy_name = "p";
    resp.remote_addr = ":7001";
    CO_ASSERT_TRUE((co_await wire::WriteMsg(*server.writer, resp)).ok());
    std::vector<proxy::WorkingStatus> status;
    // The session's own tasks handle the answer some time after the write returns, so the status
    // is polled, with a pause between looks to let them run.
    for (int i = 0; i < 2500; ++i) {  // at most 5 s
      status = ctl->GetAllProxyStatus();
      if (status.size() == 1 && status[0].phase == "running") break;
      co_await Pause(2ms);
    }
    // The loop also ends when its time is up, possibly with an empty list, so the size is checked
    // before the first element is used.
    CO_ASSERT_TRUE(status.size() == 1);
    EXPECT_EQ(status[0].phase, "running");
    EXPECT_EQ(status[0].remote_addr, ":7001");
    // Still running at this point, which ties the end seen below to the failed Pong.
    EXPECT_FALSE(ctl->ClosedDone().IsSet());

    wire::Pong pong;
    pong.error = "token expired";
    CO_ASSERT_TRUE((co_await wire::WriteMsg(*server.writer, pong)).ok());
    const bool ended = co_await Ended(*ctl, 5s);
    EXPECT_TRUE(ended);
    // The session's proxies are gone with it.
    EXPECT_TRUE(ctl->GetAllProxyStatus().empty());
  });
}

TEST(ControlTest, SilentServerEndsTheSessionAfterTheHeartbeatTimeout) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = net::MakeMemoryStreamPair(ex);
    tunnel_config::ClientCommonConf cfg;
    cfg.token = "tok";
    cfg.tcp_mux = false;
    cfg.heartbeat_interval = 1;
    cfg.heartbeat_timeout = 2;
    auto ctl = MakeControl(ex, pair.first, cfg);
    const auto started = std::chrono::steady_clock::now();
    ctl->Run();
    FakeServer server = MakeServer(pair.second, "tok");
    // Pings arrive but are never answered.
    Result<wire::Message> ping = co_await wire::ReadMsg(*server.reader);
    // A ping that got through shows that the connection works, which leaves the missing answers as
    // the reason for the end.
    CO_ASSERT_TRUE(ping.ok());
    EXPECT_TRUE(std::holds_alternative<wire::Ping>(*ping));
    const bool ended = co_await Ended(*ctl, 10s);
    EXPECT_TRUE(ended);
    // A lower bound on the monotonic clock: a slow machine only lengthens the wait.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 2s);
  });
}

}  // namespace
}  // namespace ph::client
