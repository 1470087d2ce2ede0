/*
 * Keeps a control session to the tunnel server running. Login connects, optionally puts a
 * multiplexer on the connection and exchanges the login messages; StartControl turns the result
 * into a running session. Run makes the first login, starts the reconnect task and then waits for
 * closing_, while that task logs in again whenever the current session ends. GracefulClose sets
 * exit_, which both loops test after their waits. The members are shared by these coroutines
 * without a lock, so the service's methods must not run on several threads at once.
 */
#include "tunnel/client/service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>

#include "net/encoding.h"
#include "porthop/build_settings.h"
#include "tunnel/transport/dial.h"
#include "tunnel/wire/codec.h"
#include "tunnel/wire/crypto.h"

namespace ph::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Guards the process-wide engine in RandomSource(); seeding and drawing both hold it.
std::mutex random_mu;
std::mt19937_64& RandomSource() {
  static std::mt19937_64 source(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return source;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  return fmt::format("{}s", seconds);
}

}  // namespace

void InitTunnelClient() {
  wire::SetStreamSalt(build::kStreamSalt);
  std::lock_guard lock(random_mu);
  RandomSource().seed(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

// Works in whole thousandths. For 10 s with 0.9 and 1.1, r is drawn from 900 to 1099, which gives
// 9 s to 10.99 s. When the range is empty, the factor is simply low.
std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds duration, double low,
                                        double high) {
  const int64_t lo = static_cast<int64_t>(low * 1000);
  const int64_t hi = static_cast<int64_t>(high * 1000);
  int64_t r = lo;
  if (hi > lo) {
    std::lock_guard lock(random_mu);
    // The distribution includes both of its ends, hence the - 1 that keeps hi itself out.
    r = std::uniform_int_distribution<int64_t>(lo, hi - 1)(RandomSource());
  }
  // Multiplying before dividing keeps the fraction. The product has to fit in 64 bits, which at a
  // factor of 1.1 limits the duration to about 97 days.
  return std::chrono::nanoseconds(duration.count() * r / 1000);
}

asio::awaitable<std::chrono::nanoseconds> RandomSleep(std::chrono::nanoseconds duration, double low,
                                                      double high) {
  const std::chrono::nanoseconds d = RandomDuration(duration, low, high);
  co_await net::SleepFor(d);
  co_return d;
}

transport::MuxConfig LoginMuxConfig(const tunnel_config::ClientCommonConf& cfg) {
  transport::MuxConfig mux;
  mux.accept_backlog = 256;
  mux.enable_keep_alive = true;
  mux.keep_alive_interval = std::chrono::seconds(cfg.tcp_mux_keepalive_interval);
  mux.connection_write_timeout = std::chrono::seconds(10);
  mux.max_stream_window = 262144;
  mux.stream_open_timeout = std::chrono::seconds(75);
  mux.stream_close_timeout = std::chrono::seconds(300);
  return mux;
}

Result<std::shared_ptr<Service>> Service::NewService(asio::any_io_executor io,
                                                     tunnel_config::ClientCommonConf cfg,
                                                     tunnel_config::ProxyConfMap proxies,
                                                     tunnel_config::VisitorConfMap visitors,
                                                     std::string cfg_file, ServiceOptions options) {
  Result<std::shared_ptr<Setter>> setter = NewAuthSetter(cfg);
  if (!setter.ok()) return setter.error();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Service>(new Service(std::move(io), std::move(cfg), std::move(proxies),
                                              std::move(visitors), std::move(cfg_file),
                                              std::move(*setter), options));
}

Service::Service(asio::any_io_executor io, tunnel_config::ClientCommonConf cfg,
                 tunnel_config::ProxyConfMap proxies, tunnel_config::VisitorConfMap visitors,
                 std::string cfg_file, std::shared_ptr<Setter> setter, ServiceOptions options)
    : io_(std::move(io)),
      cfg_(std::move(cfg)),
      cfg_file_(std::move(cfg_file)),
      auth_setter_(std::move(setter)),
      options_(options),
      pxy_cfgs_(std::move(proxies)),
      visitor_cfgs_(std::move(visitors)),
      closing_(io_),
      tasks_(io_) {}

std::shared_ptr<Control> Service::CurrentControl() const { return ctl_; }

std::string Service::run_id() const { return run_id_; }

std::vector<proxy::WorkingStatus> Service::GetAllProxyStatus() const {
  std::shared_ptr<Control> ctl = CurrentControl();
  // There is no session until the first login has succeeded.
  if (!ctl) return {};
  return ctl->GetAllProxyStatus();
}

// Makes one login attempt. On success the caller receives the open connection, the multiplexer if
// there is one, and the dial plan; on failure whatever was opened is closed and run_id_ keeps its
// value, ready for the next attempt.
asio::awaitable<Result<Service::LoginResult>> Service::Login() {
  log::Logger xl;
  std::string run_id;
  {
    xl = xl_;
    run_id = run_id_;
  }
  // The configuration built here is only tested and then dropped, so that a TLS mistake is logged
  // as such before anything is dialled.
  if (cfg_.tls_enable) {
    Result<std::shared_ptr<const net::TlsConfig>> tls = transport::NewClientTlsConfig(cfg_);
    if (!tls.ok()) {
      xl.Warn("fail to build tls configuration when service login, err: {}", tls.error().message);
      co_return tls.error();
    }
  }
  Result<transport::DialPlan> plan = transport::MakeDialPlan(cfg_);
  if (!plan.ok()) co_return plan.error();
  auto shared_plan = std::make_shared<const transport::DialPlan>(std::move(*plan));
  Result<std::shared_ptr<net::Stream>> dialled = co_await transport::Dial(io_, *shared_plan);
  if (!dialled.ok()) co_return dialled.error();
  std::shared_ptr<net::Stream> conn = *dialled;

  LoginResult result;
  result.plan = shared_plan;
  // With multiplexing, the login travels on the first stream of a new session, and that stream
  // becomes the control connection. Without it, the dialled connection takes that role itself.
  if (cfg_.tcp_mux) {
    Result<std::shared_ptr<transport::MuxSession>> session =
        transport::MuxSession::Client(conn, LoginMuxConfig(cfg_), io_);
    if (!session.ok()) {
      (void)co_await conn->Close();
      co_return session.error();
    }
    Result<std::shared_ptr<transport::MuxStream>> stream = co_await (*session)->OpenStream();
    if (!stream.ok()) {
      (void)co_await (*session)->Close();
      co_return stream.error();
    }
    result.session = *session;
    result.conn = *stream;
  } else {
    result.conn = conn;
  }

  // Every failure from here on closes what was opened.
  auto fail = [&result](Error error) -> asio::awaitable<Result<LoginResult>> {
    (void)co_await result.conn->Close();
    if (result.session) (void)co_await result.session->Close();
    co_return error;
  };

  wire::Login login;
  login.version = kLoginVersion;
  login.os = kLoginOs;
  login.arch = kLoginArch;
  login.pool_count = cfg_.pool_count;
  login.user = cfg_.user;
  login.timestamp = NowSeconds();
  login.run_id = run_id;
  login.metas = cfg_.metas;
  Status status = co_await auth_setter_->SetLogin(login);
  // fail is a coroutine that refers to result and to its own closure, so it is awaited on the
  // spot, while both still exist.
  if (!status.ok()) co_return co_await fail(status.error());
  status = co_await wire::WriteMsg(*result.conn, login);
  if (!status.ok()) co_return co_await fail(status.error());

  (void)result.conn->SetReadDeadline(Clock::now() + kLoginResponseTimeout);
  wire::LoginResp resp;
  status = co_await wire::ReadMsgInto(*result.conn, resp);
  (void)result.conn->SetReadDeadline(net::kNoDeadline);
  // The deadline is lifted before this check because the same stream goes on to carry the control
  // session, whose reads a leftover limit would cut off.
  if (!status.ok()) co_return co_await fail(status.error());
  if (!resp.error.empty()) {
    std::string reason = SanitizeRemoteText(resp.error);
    xl.Error("{}", reason);
    co_return co_await fail(Error(reason));
  }
  {
    // The next login sends this id back to the server; the very first one sends an empty id.
    run_id_ = resp.run_id;
    // Without the reset, each reconnect would add one more run id to the log prefix.
    xl_.ResetPrefixes();
    xl_.AppendPrefix(run_id_);
    server_udp_port_ = resp.server_udp_port;
    xl = xl_;
  }
  xl.Info("login to server success, get run id [{}], server udp port [{}]", resp.run_id,
          resp.server_udp_port);
  ++login_count_;
  co_return result;
}

// Needs a successful Login just before it, which has stored the run id, logger prefix and UDP port
// read here. The proxies and visitors come from the members too, so a session started after a
// reload gets the new settings.
std::shared_ptr<Control> Service::StartControl(LoginResult login) {
  ControlOptions options;
  options.io = io_;
  {
    options.xl = xl_;
    options.run_id = run_id_;
    options.server_udp_port = server_udp_port_;
    options.proxies = pxy_cfgs_;
    options.visitors = visitor_cfgs_;
  }
  options.conn = std::move(login.conn);
  options.session = std::move(login.session);
  options.dial_plan = std::move(login.plan);
  options.client_cfg = cfg_;
  options.auth_setter = auth_setter_;
  options.timing = options_.status;
  options.plugins = options_.plugins;
  std::shared_ptr<Control> ctl = Control::NewControl(std::move(options));
  ctl->Run();
  return ctl;
}

asio::awaitable<void> Service::SleepUnlessClosing(std::chrono::nanoseconds d) {
  (void)co_await (closing_.Wait() || net::SleepFor(d));
}

asio::awaitable<Status> Service::Run() {
  LoginResult login;
  for (;;) {
    Result<LoginResult> attempt = co_await Login();
    if (attempt.ok()) {
      login = std::move(*attempt);
      break;
    }
    log::Logger xl;
    { xl = xl_; }
    xl.Warn("login to server failed: {}", attempt.error().message);
    if (cfg_.login_fail_exit) co_return attempt.error();
    // A service being closed stops retrying instead of holding its caller for ever.
    if (exit_ != 0) co_return Status::Ok();
    co_await SleepUnlessClosing(RandomDuration(options_.reconnect.first_login_retry, 0.9, 1.1));
    // SleepUnlessClosing does not tell why it returned, so the flag is tested again before another
    // login.
    if (exit_ != 0) co_return Status::Ok();
  }
  // ctl_ has to be set before the reconnect task starts: finding no session, that task would skip
  // its wait and log in a second time.
  std::shared_ptr<Control> ctl = StartControl(std::move(login));
  { ctl_ = ctl; }
  (void)tasks_.Spawn(io_, [self = shared_from_this()] { return KeepWorking(self); });
  if (cfg_.admin_port != 0) {
    log::Logger().Warn("run admin server error: {}",
                       "the admin server is not available in this build");
  }
  (void)co_await closing_.Wait();
  // Ends the reconnect task before Run returns.
  co_await tasks_.Close();
  co_return Status::Ok();
}

// The coroutine frame holds self, which keeps the service alive for as long as the task runs.
asio::awaitable<void> Service::KeepWorking(std::shared_ptr<Service> self) {
  co_await self->KeepControllerWorking();
}

// Each pass of the outer loop waits for a session to end, pauses, and logs in until a new session
// stands. With the default timing and sessions that end at once, the first three pauses are under
// 0.5 s, followed by about 1, 2, 4, 8, 16 and 32 s; by then the 60 s window is over or nearly so,
// and once it is, the count starts again.
asio::awaitable<void> Service::KeepControllerWorking() {
  const ReconnectTiming& timing = options_.reconnect;
  Clock::time_point cut_off = Clock::now() + timing.cycle_window;
  int attempts = 1;
  std::chrono::nanoseconds delay = timing.cycle_delay;
  for (;;) {
    std::shared_ptr<Control> current = CurrentControl();
    if (current) (void)co_await current->ClosedDone().Wait();
    // GracefulClose sets exit_ before it closes the session, so a requested end stops here and is
    // not taken for a lost connection.
    if (exit_ != 0) co_return;
    log::Logger xl;
    { xl = xl_; }
    if (attempts > 3) {
      xl.Info("wait {} to reconnect", FormatDuration(delay));
      co_await SleepUnlessClosing(RandomDuration(delay, 0.9, 1.1));
      delay *= 2;
    } else {
      co_await SleepUnlessClosing(RandomDuration(timing.quick_cycle_max, 0, 1));
    }
    // Tested after the pause, so the pass that finds the window over has still waited the old
    // delay; the reset helps the next one. A session that outlived the window also leads here.
    if (Clock::now() > cut_off) {
      cut_off = Clock::now() + timing.cycle_window;
      attempts = 1;
      delay = timing.cycle_delay;
    } else {
      ++attempts;
    }
    // Starts afresh for each lost session. By default failed logins wait about 1, 2, 4, 8 and 16
    // s, then 20 s each time, and do not count as attempts.
    std::chrono::nanoseconds retry = timing.retry_delay;
    for (;;) {
      if (exit_ != 0) co_return;
      xl.Info("try to reconnect to server...");
      Result<LoginResult> login = co_await Login();
      if (!login.ok()) {
        xl.Warn("reconnect to server error: {}, wait {} for another retry", login.error().message,
                FormatDuration(retry));
        co_await SleepUnlessClosing(RandomDuration(retry, 0.9, 1.1));
        retry = std::min<std::chrono::nanoseconds>(retry * 2, timing.retry_delay_max);
        continue;
      }
      std::shared_ptr<Control> ctl = StartControl(std::move(*login));
      std::shared_ptr<Control> previous;
      {
        // The new session is in place before the old one is closed, so status queries and reloads
        // made during that wait already reach the new one.
        previous = std::move(ctl_);
        ctl_ = ctl;
      }
      if (previous) (void)co_await previous->GracefulClose(std::chrono::milliseconds(0));
      // A GracefulClose that ran during the login saw only the old session, so the new one is
      // closed here; the outer loop then waits for its end and returns.
      if (exit_ != 0) (void)co_await ctl->GracefulClose(std::chrono::milliseconds(0));
      break;
    }
  }
}

// Stores the settings first, so they also reach sessions started later. Before the first session,
// storing them is all that happens and the result is Ok.
asio::awaitable<Status> Service::ReloadConf(tunnel_config::ProxyConfMap proxies,
                                            tunnel_config::VisitorConfMap visitors) {
  {
    pxy_cfgs_ = proxies;
    visitor_cfgs_ = visitors;
  }
  std::shared_ptr<Control> ctl = CurrentControl();
  if (ctl) co_return co_await ctl->ReloadConf(std::move(proxies), std::move(visitors));
  co_return Status::Ok();
}

asio::awaitable<void> Service::GracefulClose(std::chrono::milliseconds wait) {
  // Set first, because closing the session wakes the reconnect task. closing_ comes last, so that
  // Run is released only after the session has been closed.
  exit_ = 1;
  std::shared_ptr<Control> ctl = CurrentControl();
  if (ctl) (void)co_await ctl->GracefulClose(wait);
  closing_.Set();
}

}  // namespace ph::client
