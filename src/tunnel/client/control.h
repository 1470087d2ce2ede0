#pragma once

// The control session: owns the control connection of one login, turns it into an encrypted
// message stream, sends heartbeats and watches the answers, opens a work connection whenever the
// server asks for one, passes registration results and work connections to the proxy manager,
// and, when the connection ends, tears everything down in a fixed order and raises ClosedDone.
//
// Tasks: worker, reader, writer, message handler (with its heartbeat timers); each work-connection
// request runs in a task of its own. Every task belongs to the
// session and holds it: once the session has ended, the worker cancels and awaits whatever still
// runs, so nothing of a session outlives its worker.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "net/stream.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "tunnel/client/auth.h"
#include "tunnel/client/visitor.h"
#include "tunnel/config/client_common.h"
#include "tunnel/config/proxy.h"
#include "tunnel/proxy/manager.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/yamux.h"
#include "tunnel/wire/msg.h"

namespace ph::client {

// Capacity of the outgoing and incoming message queues.
inline constexpr size_t kControlQueueSize = 100;

struct ControlOptions {
  boost::asio::any_io_executor io;
  log::Logger xl;
  std::string run_id;
  std::shared_ptr<net::Stream> conn;
  std::shared_ptr<transport::MuxSession> session;  // null without multiplexing
  tunnel_config::ClientCommonConf client_cfg;
  std::shared_ptr<const transport::DialPlan> dial_plan;  // work connections without multiplexing
  tunnel_config::ProxyConfMap proxies;
  tunnel_config::VisitorConfMap visitors;
  int32_t server_udp_port = 0;
  std::shared_ptr<Setter> auth_setter;
  proxy::StatusTiming timing;                 // the proxies' status intervals
  const plugin::Registry* plugins = nullptr;  // proxies' plugins; null: none. Outlives the session
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  static std::shared_ptr<Control> NewControl(ControlOptions options);
  ~Control();

  // Starts the worker and registers the session's proxies. Returns at once.
  void Run();
  // Raised once the whole session has ended.
  net::Event& ClosedDone() { return closed_done_; }
  boost::asio::awaitable<Status> ReloadConf(tunnel_config::ProxyConfMap proxies,
                                            tunnel_config::VisitorConfMap visitors);
  // Closes the managers, waits `wait`, then closes the connection and the multiplexer.
  boost::asio::awaitable<Status> GracefulClose(std::chrono::milliseconds wait);
  std::vector<proxy::WorkingStatus> GetAllProxyStatus() const { return pm_->GetAllProxyStatus(); }
  const std::string& run_id() const { return options_.run_id; }

 private:
  explicit Control(ControlOptions options);

  boost::asio::awaitable<void> Worker();
  boost::asio::awaitable<void> Reader();
  boost::asio::awaitable<void> ReaderLoop();
  boost::asio::awaitable<void> Writer();
  boost::asio::awaitable<void> MsgHandler();
  boost::asio::awaitable<void> MsgHandlerLoop();
  boost::asio::awaitable<void> HeartbeatSender();
  boost::asio::awaitable<void> HeartbeatChecker();
  boost::asio::awaitable<void> HandleReqWorkConn();
  boost::asio::awaitable<void> HandleNewProxyResp(wire::NewProxyResp resp);
  boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> ConnectServer();
  boost::asio::awaitable<void> CloseConnAsync();
  boost::asio::awaitable<void> ReloadProxies();
  boost::asio::awaitable<void> RunVisitors();

  using Task = boost::asio::awaitable<void> (Control::*)();
  // Starts (this->*task)() as a task of `group` on `executor`.
  void Spawn(net::TaskGroup& group, boost::asio::any_io_executor executor, Task task);
  static boost::asio::awaitable<void> Hold(std::shared_ptr<Control> self, Task task);

  ControlOptions options_;
  const log::Logger& xl_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<proxy::SendQueue> send_ch_;
  std::shared_ptr<net::Queue<wire::Message>> read_ch_;
  net::Event closed_;       // the reader has ended
  net::Event closed_done_;  // the whole session has ended
  net::Event reader_done_;
  net::Event writer_done_;
  net::Event handler_done_;
  std::chrono::steady_clock::time_point last_pong_;
  std::unique_ptr<proxy::Manager> pm_;
  std::unique_ptr<VisitorManager> vm_;
  // The last start error shown for each proxy that is failing, by proxy name.
  std::map<std::string, std::string> start_errors_;
  net::TaskGroup worker_;  // the worker alone: it closes `tasks_`
  net::TaskGroup tasks_;   // every other task of the session
};

}  // namespace ph::client
