/*
 * Keeps the client's proxies in step with its configuration and with the server's answers. Reload
 * compares the new configuration with the current set, stops what left or changed and starts what
 * is new. Each started proxy has a worker that asks the server to register it; StartProxy carries
 * the answer back, and only a running proxy serves work connections. All proxies share one send
 * queue for messages and one task group for work connections. Status fields are tested and changed
 * without a suspension point in between, which the steps here rely on.
 */
#include "tunnel/proxy/manager.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fmt/ranges.h"

namespace ph::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

wire::CloseProxy CloseMsg(const std::string& name) {
  wire::CloseProxy msg;
  msg.proxy_name = name;
  return msg;
}

// Puts the payload's message on the session's queue; fails once the queue is closed.
asio::awaitable<Status> PushPayload(std::shared_ptr<SendQueue> queue, EventPayload payload) {
  wire::Message msg;
  if (auto* start = std::get_if<StartProxyPayload>(&payload)) {
    msg = std::move(start->new_proxy_msg);
  } else {
    msg = std::move(std::get<CloseProxyPayload>(payload).close_proxy_msg);
  }
  const bool queued = co_await queue->Push(std::move(msg));
  if (!queued) co_return Error("the control session is closed");
  co_return Status::Ok();
}

void LogPanic(const log::Logger& xl, const char* what) {
  xl.Error("panic error: {}", what);
  xl.Error("in task: work connection");
}

// Serves one work connection to its end. A failure ends this connection only; the cancellation
// of a closing group passes on to the group.
asio::awaitable<void> ServeWorkConn(std::shared_ptr<Proxy> pxy, std::shared_ptr<net::Stream> conn,
                                    wire::StartWorkConn start, log::Logger xl) {
  try {
    co_await pxy->InWorkConn(std::move(conn), std::move(start));
  } catch (const boost::system::system_error& e) {
    // This handler stands before the one for std::exception, from which system_error derives;
    // otherwise a cancellation would be logged as a panic and swallowed.
    if (e.code() == asio::error::operation_aborted) throw;
    LogPanic(xl, e.what());
  } catch (const std::exception& e) {
    LogPanic(xl, e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wrapper

Wrapper::Wrapper(asio::any_io_executor executor,
                 std::shared_ptr<const tunnel_config::ProxyConf> cfg,
                 const tunnel_config::ClientCommonConf& client_cfg, EventHandler handler,
                 int32_t server_udp_port, const log::Logger& session_xl, StatusTiming timing,
                 const plugin::Registry* plugins, std::shared_ptr<net::TaskGroup> work_conns)
    : executor_(std::move(executor)),
      cfg_(std::move(cfg)),
      handler_(std::move(handler)),
      timing_(timing),
      xl_(session_xl.Spawn()),
      close_(executor_),
      work_conns_(std::move(work_conns)),
      status_tasks_(executor_) {
  // Done before NewProxy gets the logger, so that the logger it receives carries the proxy's name.
  xl_.AppendPrefix(cfg_->base.proxy_name);
  status_.name = cfg_->base.proxy_name;
  status_.type = cfg_->base.proxy_type;
  status_.phase = kPhaseNew;
  status_.cfg = cfg_;
  pxy_ = NewProxy(executor_, cfg_, client_cfg, server_udp_port, xl_, plugins);
}

// Needs the wrapper to be owned by a shared_ptr already. The worker keeps it alive until Stop sets
// close_, so a started wrapper has to be stopped.
void Wrapper::Start() {
  (void)status_tasks_.Spawn(executor_,
                            [self = shared_from_this()] { return RunCheckWorker(self); });
}

asio::awaitable<void> Wrapper::RunCheckWorker(std::shared_ptr<Wrapper> self) {
  co_await self->CheckWorker();
}

asio::awaitable<void> Wrapper::CheckWorker() {
  while (!close_.IsSet()) {
    co_await StatusPass();
    // Until the stop signal or the next pass.
    (void)co_await (close_.Wait() || net::SleepFor(timing_.pass));
  }
}

asio::awaitable<void> Wrapper::StatusPass() {
  const Clock::time_point now = Clock::now();
  std::optional<EventPayload> payload;
  {
    if (close_.IsSet()) co_return;
    const std::string& phase = status_.phase;
    // 0 lets the proxy register. Any other value withdraws it, and after a return to 0 the next
    // pass asks again at once, since kPhaseCheckFailed has no waiting time.
    if (health_ == 0) {
      // An unanswered request is repeated, and a failed start retried, only after its interval:
      // with a resend of 10 seconds and a request at second 100, a pass at 109 does nothing and
      // one at 111 asks again.
      const bool due =
          phase == kPhaseNew || phase == kPhaseCheckFailed ||
          (phase == kPhaseWaitStart && now > last_send_start_msg_ + timing_.resend) ||
          (phase == kPhaseStartErr && now > last_start_err_ + timing_.retry_after_error);
      if (due) {
        // phase refers to status_.phase itself, so the old value has to be logged before the
        // assignment.
        xl_.Trace("change status from [{}] to [{}]", phase, kPhaseWaitStart);
        status_.phase = kPhaseWaitStart;
        StartProxyPayload start;
        cfg_->MarshalToMsg(start.new_proxy_msg);
        last_send_start_msg_ = now;
        payload = std::move(start);
      }
    } else if (phase == kPhaseRunning || phase == kPhaseWaitStart) {
      xl_.Trace("change status from [{}] to [{}]", phase, kPhaseCheckFailed);
      status_.phase = kPhaseCheckFailed;
      payload = CloseProxyPayload{CloseMsg(status_.name)};
    }
  }
  // No suspension since the change: the message is queued before any later change of this proxy
  // can queue its own.
  if (payload) (void)co_await handler_(std::move(*payload));
}

asio::awaitable<Status> Wrapper::SetRunningStatus(std::string remote_addr, std::string err) {
  std::optional<Error> failure;
  {
    // Only a proxy still waiting takes an answer. A second answer after a resend, or one arriving
    // after Stop or a failed check, is turned away without changing the state.
    if (status_.phase != kPhaseWaitStart) {
      co_return Error("status not wait start, ignore start message");
    }
    status_.remote_addr = remote_addr;
    // The server reported an error, so no close message is sent; the time noted here delays the
    // next attempt of StatusPass.
    if (!err.empty()) {
      status_.phase = kPhaseStartErr;
      status_.err = err;
      last_start_err_ = Clock::now();
      co_return Error(err);
    }
    Status run = pxy_->Run();
    if (!run.ok()) {
      status_.phase = kPhaseStartErr;
      status_.err = run.error().message;
      last_start_err_ = Clock::now();
      failure = run.error();
    } else {
      status_.phase = kPhaseRunning;
      status_.err.clear();
    }
  }
  if (failure) {
    // The server registered the proxy: it must drop it again.
    CloseProxyPayload close{CloseMsg(cfg_->base.proxy_name)};
    (void)co_await handler_(std::move(close));
    co_return *failure;
  }
  co_return Status::Ok();
}

asio::awaitable<void> Wrapper::Stop() {
  {
    if (close_.IsSet()) co_return;
    // Set before the first suspension, so that StatusPass cannot queue a new start request behind
    // the close message and a second Stop returns at once.
    close_.Set();
    status_.phase = kPhaseClosed;
  }
  CloseProxyPayload close{CloseMsg(cfg_->base.proxy_name)};
  (void)co_await handler_(std::move(close));
  co_await pxy_->Close();
  co_await status_tasks_.Close();
}

asio::awaitable<void> Wrapper::InWorkConn(std::shared_ptr<net::Stream> conn,
                                          wire::StartWorkConn start) {
  if (pxy_ && status_.phase == kPhaseRunning) {
    xl_.Debug("start a new work connection, localAddr: {} remoteAddr: {}",
              conn->LocalAddress().ToString(), conn->RemoteAddress().ToString());
    // The task gets copies, so conn is still usable here when Spawn refuses and it must be closed
    // below. Once started, the connection belongs to the task and this method returns without
    // waiting for it.
    const bool started = work_conns_->Spawn(
        executor_,
        [pxy = pxy_, conn, start, xl = xl_] { return ServeWorkConn(pxy, conn, start, xl); },
        net::StreamCloser(conn));
    if (started) co_return;
  }
  (void)co_await conn->Close();
}

WorkingStatus Wrapper::GetStatus() const { return status_; }

// ---------------------------------------------------------------------------------------------
// Manager

Manager::Manager(asio::any_io_executor executor, std::shared_ptr<SendQueue> send_queue,
                 tunnel_config::ClientCommonConf client_cfg, int32_t server_udp_port,
                 log::Logger xl, StatusTiming timing, const plugin::Registry* plugins)
    : executor_(std::move(executor)),
      send_queue_(std::move(send_queue)),
      client_cfg_(std::move(client_cfg)),
      server_udp_port_(server_udp_port),
      xl_(std::move(xl)),
      timing_(timing),
      plugins_(plugins),
      reload_mu_(executor_),
      work_conns_(std::make_shared<net::TaskGroup>(executor_)) {}

asio::awaitable<Status> Manager::HandleEvent(EventPayload payload) {
  co_return co_await PushPayload(send_queue_, std::move(payload));
}

asio::awaitable<void> Manager::Reload(tunnel_config::ProxyConfMap proxies) {
  // Stop suspends, so without this lock a second Reload or a Close could work on the map halfway
  // through the change.
  const bool locked = co_await reload_mu_.Lock();
  if (!locked) co_return;
  std::vector<std::string> removed;
  std::vector<std::shared_ptr<Wrapper>> stopping;
  {
    for (auto it = proxies_.begin(); it != proxies_.end();) {
      auto next = proxies.find(it->first);
      // A changed proxy is removed here and created again below: going from a and b to a changed b
      // and c stops a and b, then starts b and c.
      if (next == proxies.end() || !next->second->Compare(*it->second->cfg())) {
        removed.push_back(it->first);
        stopping.push_back(it->second);
        it = proxies_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after the loop because Stop suspends and other calls may use the map meanwhile. It comes
  // before the new wrappers start, so the close message of an old proxy is queued ahead of the
  // start request of its replacement under the same name.
  for (auto& wrapper : stopping) co_await wrapper->Stop();
  if (!removed.empty()) xl_.Info("proxy removed: [{}]", fmt::join(removed, " "));

  std::vector<std::string> added;
  std::vector<std::shared_ptr<Wrapper>> starting;
  {
    std::shared_ptr<SendQueue> queue = send_queue_;
    // Captures the queue and not the Manager, so sending a message does not depend on the Manager
    // still existing.
    EventHandler handler = [queue](EventPayload payload) {
      return PushPayload(queue, std::move(payload));
    };
    for (auto& [name, cfg] : proxies) {
      if (proxies_.count(name) > 0) continue;
      auto wrapper =
          std::make_shared<Wrapper>(executor_, cfg, client_cfg_, handler, server_udp_port_, xl_,
                                    timing_, plugins_, work_conns_);
      proxies_.emplace(name, wrapper);
      added.push_back(name);
      starting.push_back(wrapper);
    }
  }
  for (auto& wrapper : starting) wrapper->Start();
  if (!added.empty()) xl_.Info("proxy added: [{}]", fmt::join(added, " "));
  reload_mu_.Unlock();
}

std::shared_ptr<Wrapper> Manager::Find(const std::string& name) const {
  auto it = proxies_.find(name);
  return it == proxies_.end() ? nullptr : it->second;
}

asio::awaitable<Status> Manager::StartProxy(std::string name, std::string remote_addr,
                                            std::string err) {
  // The local pointer keeps the wrapper alive if a Reload erases it from the map during the wait.
  std::shared_ptr<Wrapper> wrapper = Find(name);
  if (!wrapper) co_return Error("proxy [" + name + "] not found");
  co_return co_await wrapper->SetRunningStatus(std::move(remote_addr), std::move(err));
}

asio::awaitable<void> Manager::HandleWorkConn(std::string name, std::shared_ptr<net::Stream> conn,
                                              wire::StartWorkConn start) {
  std::shared_ptr<Wrapper> wrapper = Find(name);
  if (!wrapper) {
    (void)co_await conn->Close();
    co_return;
  }
  co_await wrapper->InWorkConn(std::move(conn), std::move(start));
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::vector<WorkingStatus> out;
  for (const auto& [name, wrapper] : proxies_) out.push_back(wrapper->GetStatus());
  return out;
}

asio::awaitable<void> Manager::Close() {
  const bool locked = co_await reload_mu_.Lock();
  if (!locked) co_return;
  std::map<std::string, std::shared_ptr<Wrapper>> proxies;
  // Emptied at once, so that Find returns null for every name while the proxies are being stopped.
  proxies.swap(proxies_);
  for (auto& [name, wrapper] : proxies) co_await wrapper->Stop();
  // Closed here and not per proxy, because the group is shared: connections started by proxies
  // that an earlier Reload removed can still be in it.
  co_await work_conns_->Close();
  reload_mu_.Unlock();
}

}  // namespace ph::proxy
