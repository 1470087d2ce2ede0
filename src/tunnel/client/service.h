#pragma once

// The tunnel client service: logs in to the tunnel server, keeps a control session alive by
// logging in again whenever the session ends, hands reloaded proxy settings to the running
// session, and shuts everything down on request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "net/result.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "tunnel/client/auth.h"
#include "tunnel/client/control.h"
#include "tunnel/config/client_common.h"
#include "tunnel/config/proxy.h"
#include "tunnel/transport/yamux.h"

namespace ph::client {

// What Login carries about this client.
inline constexpr std::string_view kLoginVersion = "0.45.0";
inline constexpr std::string_view kLoginOs = "linux";
inline constexpr std::string_view kLoginArch = "386";
// Time allowed for the server's LoginResp.
inline constexpr std::chrono::seconds kLoginResponseTimeout{10};

// Sets the stream-encryption salt and seeds the random source of the randomised waits. Once per
// process, before any service exists.
void InitTunnelClient();

// `duration` scaled by a whole number drawn from [low × 1000, high × 1000), divided by 1000.
std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds duration, double low, double high);
// Waits RandomDuration(duration, low, high) and returns the time waited.
boost::asio::awaitable<std::chrono::nanoseconds> RandomSleep(std::chrono::nanoseconds duration,
                                                             double low, double high);

// The multiplexer settings of a login.
transport::MuxConfig LoginMuxConfig(const tunnel_config::ClientCommonConf& cfg);

// Waits of the reconnect policy; the defaults are the product's, tests may shorten them.
struct ReconnectTiming {
  std::chrono::milliseconds first_login_retry{10000};  // scaled by 0.9 .. 1.1
  std::chrono::milliseconds cycle_window{60000};       // quick cycles allowed within this
  std::chrono::milliseconds quick_cycle_max{500};      // first three cycles start within this
  std::chrono::milliseconds cycle_delay{1000};         // then 1 s, 2 s, 4 s, ...
  std::chrono::milliseconds retry_delay{1000};  // failed logins within a cycle: 1 s, 2 s, ...
  std::chrono::milliseconds retry_delay_max{20000};
};

struct ServiceOptions {
  ReconnectTiming reconnect;
  proxy::StatusTiming status;
  // Where the proxies' plugins are made (null: none registered); must outlive the service.
  const plugin::Registry* plugins = nullptr;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Fails with "wrong authentication method: '<method>'"; makes no connection.
  static Result<std::shared_ptr<Service>> NewService(boost::asio::any_io_executor io,
                                                     tunnel_config::ClientCommonConf cfg,
                                                     tunnel_config::ProxyConfMap proxies,
                                                     tunnel_config::VisitorConfMap visitors,
                                                     std::string cfg_file,
                                                     ServiceOptions options = {});

  // Logs in (retrying unless login_fail_exit), starts the control session and the reconnect task,
  // then waits until GracefulClose. Returns the first login's error when login_fail_exit is set.
  boost::asio::awaitable<Status> Run();
  boost::asio::awaitable<Status> ReloadConf(tunnel_config::ProxyConfMap proxies,
                                            tunnel_config::VisitorConfMap visitors);
  boost::asio::awaitable<void> GracefulClose(std::chrono::milliseconds wait);

  std::vector<proxy::WorkingStatus> GetAllProxyStatus() const;
  std::string run_id() const;
  // Successful logins so far (first login and reconnects).
  int64_t login_count() const { return login_count_; }

 private:
  Service(boost::asio::any_io_executor io, tunnel_config::ClientCommonConf cfg,
          tunnel_config::ProxyConfMap proxies, tunnel_config::VisitorConfMap visitors,
          std::string cfg_file, std::shared_ptr<Setter> setter, ServiceOptions options);

  struct LoginResult {
    std::shared_ptr<net::Stream> conn;
    std::shared_ptr<transport::MuxSession> session;
    std::shared_ptr<const transport::DialPlan> plan;
  };
  boost::asio::awaitable<Result<LoginResult>> Login();
  std::shared_ptr<Control> StartControl(LoginResult login);
  boost::asio::awaitable<void> KeepControllerWorking();
  static boost::asio::awaitable<void> KeepWorking(std::shared_ptr<Service> self);
  // Sleeps, returning early when the service is closing.
  boost::asio::awaitable<void> SleepUnlessClosing(std::chrono::nanoseconds d);
  std::shared_ptr<Control> CurrentControl() const;

  boost::asio::any_io_executor io_;
  tunnel_config::ClientCommonConf cfg_;
  std::string cfg_file_;
  std::shared_ptr<Setter> auth_setter_;
  ServiceOptions options_;

  std::string run_id_;
  log::Logger xl_;
  int32_t server_udp_port_ = 0;
  std::shared_ptr<Control> ctl_;
  tunnel_config::ProxyConfMap pxy_cfgs_;
  tunnel_config::VisitorConfMap visitor_cfgs_;

  uint32_t exit_{0};
  int64_t login_count_{0};
  net::Event closing_;
  net::TaskGroup tasks_;  // the reconnect task; closed when Run returns
};

}  // namespace ph::client
