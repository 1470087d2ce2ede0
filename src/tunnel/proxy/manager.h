#pragma once

// The proxy manager of one control session: registers each configured proxy with the server,
// keeps its status, retries failed registrations, stops proxies a reload removed or changed, and
// hands every work connection to its proxy.
//
// Ordering: a status change and the message it sends are never separated by a suspension, so no
// later change of the same proxy can queue its message first.
//
// Tasks: each proxy owns its status worker, which its Stop cancels and awaits. Work connections
// belong to the manager, not to their proxy: a proxy that a reload restarts leaves its
// established connections running; the manager's Close closes, cancels and awaits them all.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/log.h"
#include "net/result.h"
#include "net/stream.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "tunnel/config/client_common.h"
#include "tunnel/config/proxy.h"
#include "tunnel/proxy/proxy.h"
#include "tunnel/wire/msg.h"

namespace ph::proxy {

inline constexpr std::string_view kPhaseNew = "new";
inline constexpr std::string_view kPhaseWaitStart = "wait start";
inline constexpr std::string_view kPhaseStartErr = "start error";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseCheckFailed = "check failed";
inline constexpr std::string_view kPhaseClosed = "closed";

// Time between status passes, before an unanswered NewProxy is sent again, and before a proxy
// whose start failed is registered again.
struct StatusTiming {
  std::chrono::milliseconds pass{3000};
  std::chrono::milliseconds resend{20000};
  std::chrono::milliseconds retry_after_error{30000};
};

// Status of one proxy as the status listing shows it.
struct WorkingStatus {
  std::string name;
  std::string type;
  std::string phase;  // JSON "status"
  std::string err;
  std::shared_ptr<const tunnel_config::ProxyConf> cfg;
  std::string remote_addr;
};

struct StartProxyPayload {
  wire::NewProxy new_proxy_msg;
};
struct CloseProxyPayload {
  wire::CloseProxy close_proxy_msg;
};
using EventPayload = std::variant<StartProxyPayload, CloseProxyPayload>;
// Sends the payload's message to the server; fails when the session's queue is closed.
using EventHandler = std::function<boost::asio::awaitable<Status>(EventPayload)>;

using SendQueue = net::Queue<wire::Message>;

// Keeps the status of one proxy and runs its status worker.
class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  Wrapper(boost::asio::any_io_executor executor,
          std::shared_ptr<const tunnel_config::ProxyConf> cfg,
          const tunnel_config::ClientCommonConf& client_cfg, EventHandler handler,
          int32_t server_udp_port, const log::Logger& session_xl, StatusTiming timing,
          const plugin::Registry* plugins, std::shared_ptr<net::TaskGroup> work_conns);

  // Starts the status worker.
  void Start();
  // Stops the worker and the proxy for good and tells the server ("closed"); returns once the
  // worker has ended. Work connections already handed over keep running.
  boost::asio::awaitable<void> Stop();
  // The server's answer to our NewProxy.
  boost::asio::awaitable<Status> SetRunningStatus(std::string remote_addr, std::string err);
  // Serves the work connection in a task of the work-connection group when the proxy is running;
  // else, or once that group is closing, closes it before returning.
  boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Stream> conn,
                                          wire::StartWorkConn start);
  WorkingStatus GetStatus() const;
  const std::shared_ptr<const tunnel_config::ProxyConf>& cfg() const { return cfg_; }

 private:
  static boost::asio::awaitable<void> RunCheckWorker(std::shared_ptr<Wrapper> self);
  boost::asio::awaitable<void> CheckWorker();
  boost::asio::awaitable<void> StatusPass();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const tunnel_config::ProxyConf> cfg_;
  EventHandler handler_;
  StatusTiming timing_;
  log::Logger xl_;
  std::shared_ptr<Proxy> pxy_;
  net::Event close_;
  uint32_t health_ = 0;  // 0 healthy, 1 unhealthy (health checks come later)

  WorkingStatus status_;
  std::chrono::steady_clock::time_point last_send_start_msg_{};
  std::chrono::steady_clock::time_point last_start_err_{};

  std::shared_ptr<net::TaskGroup> work_conns_;  // the manager's
  net::TaskGroup status_tasks_;                 // the status worker
};

class Manager {
 public:
  // Proxies with a plugin make it from `plugins` (null: none registered), which must outlive the
  // manager.
  Manager(boost::asio::any_io_executor executor, std::shared_ptr<SendQueue> send_queue,
          tunnel_config::ClientCommonConf client_cfg, int32_t server_udp_port, log::Logger xl,
          StatusTiming timing = {}, const plugin::Registry* plugins = nullptr);

  boost::asio::awaitable<void> Reload(tunnel_config::ProxyConfMap proxies);
  boost::asio::awaitable<Status> StartProxy(std::string name, std::string remote_addr,
                                            std::string err);
  // Hands the work connection to the named proxy (see Wrapper::InWorkConn); a connection for an
  // unknown proxy is closed before this returns.
  boost::asio::awaitable<void> HandleWorkConn(std::string name, std::shared_ptr<net::Stream> conn,
                                              wire::StartWorkConn start);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  boost::asio::awaitable<void> Close();
  // Puts the payload's message on the session's queue.
  boost::asio::awaitable<Status> HandleEvent(EventPayload payload);

 private:
  std::shared_ptr<Wrapper> Find(const std::string& name) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SendQueue> send_queue_;
  tunnel_config::ClientCommonConf client_cfg_;
  int32_t server_udp_port_;
  log::Logger xl_;
  StatusTiming timing_;
  const plugin::Registry* plugins_;
  net::AsyncMutex reload_mu_;  // Reload and Close, which suspend while stopping proxies
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
  std::shared_ptr<net::TaskGroup> work_conns_;  // every proxy's work connections
};

}  // namespace ph::proxy
