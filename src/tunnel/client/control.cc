/*
 * Runs one client session over its control connection. The reader puts incoming messages on
 * read_ch_, from which the handler dispatches them; heartbeats and the proxy manager queue
 * outgoing messages on send_ch_, which the writer drains. Tasks that hit a fatal error close the
 * connection, which ends the reader's pending read; the reader then sets closed_, and Worker takes
 * the session down in a fixed order. Work connections are opened beside the control connection and
 * handed to the proxy manager. Run must be called on an object owned by a shared_ptr, because each
 * task holds a reference to it.
 */
#include "tunnel/client/control.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/encoding.h"
#include "tunnel/wire/codec.h"
#include "tunnel/wire/crypto.h"

namespace ph::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// How often the heartbeat check looks at the time of the last Pong.
constexpr std::chrono::seconds kHeartbeatCheckInterval{1};

}  // namespace

std::shared_ptr<Control> Control::NewControl(ControlOptions options) {
  return std::shared_ptr<Control>(new Control(std::move(options)));
}

// Members are initialised in the order the class declares them, so executor_ and send_ch_ must be
// declared before the members built from them. The proxy manager shares send_ch_, which puts its
// messages through the same writer as the heartbeats.
Control::Control(ControlOptions options)
    : options_(std::move(options)),
      xl_(options_.xl),
      executor_(options_.io),
      send_ch_(std::make_shared<proxy::SendQueue>(executor_, kControlQueueSize)),
      read_ch_(std::make_shared<net::Queue<wire::Message>>(executor_, kControlQueueSize)),
      closed_(executor_),
      closed_done_(executor_),
      reader_done_(executor_),
      writer_done_(executor_),
      handler_done_(executor_),
      last_pong_(Clock::now()),
      pm_(std::make_unique<proxy::Manager>(executor_, send_ch_, options_.client_cfg,
                                           options_.server_udp_port, options_.xl, options_.timing,
                                           options_.plugins)),
      vm_(std::make_unique<VisitorManager>(executor_, options_.xl)),
      worker_(executor_),
      tasks_(executor_) {
  vm_->Reload(options_.visitors);
}

Control::~Control() = default;

// The lambda holds a strong reference, so the session cannot be destroyed between the spawn and
// the start of the task.
void Control::Spawn(net::TaskGroup& group, asio::any_io_executor executor, Task task) {
  // Refused only once the session is closing, when the task has nothing left to do.
  (void)group.Spawn(std::move(executor),
                    [self = shared_from_this(), task] { return Hold(self, task); });
}

// Taking `self` by value keeps the reference in the coroutine frame, so the session lives until
// the task has ended, even after the lambda that started it is gone.
asio::awaitable<void> Control::Hold(std::shared_ptr<Control> self, Task task) {
  co_await (self.get()->*task)();
}

void Control::Run() {
  // Worker has a group of its own because its last step is to close tasks_; inside tasks_ it would
  // be closing the group it runs in.
  Spawn(worker_, executor_, &Control::Worker);
  Spawn(tasks_, executor_, &Control::ReloadProxies);
  Spawn(tasks_, executor_, &Control::RunVisitors);
}

asio::awaitable<void> Control::ReloadProxies() { co_await pm_->Reload(options_.proxies); }

asio::awaitable<void> Control::RunVisitors() { co_await vm_->Run(); }

asio::awaitable<void> Control::CloseConnAsync() { (void)co_await options_.conn->Close(); }

asio::awaitable<void> Control::Worker() {
  Spawn(tasks_, executor_, &Control::MsgHandler);
  Spawn(tasks_, executor_, &Control::Reader);
  Spawn(tasks_, executor_, &Control::Writer);
  (void)co_await closed_.Wait();
  // Closing the queue makes the handler's Pop come back empty, which ends its loop.
  read_ch_->Close();
  (void)co_await reader_done_.Wait();
  (void)co_await handler_done_.Wait();
  // The writer's queue stays open until the handler is done, since the handler may still be
  // starting proxies that have messages to send. Closing it then ends the writer.
  send_ch_->Close();
  (void)co_await writer_done_.Wait();
  co_await pm_->Close();
  vm_->Close();
  // Set once proxies and visitors are closed; the mux session and the leftover tasks are still to
  // be wound up at this point.
  closed_done_.Set();
  if (options_.session) (void)co_await options_.session->Close();
  // What is left (heartbeat timers, work-connection requests in flight) ends with the session.
  co_await tasks_.Close();
}

asio::awaitable<void> Control::Reader() {
  // A flag is needed because co_await is not allowed inside a catch handler; the closing happens
  // after the block.
  bool panicked = false;
  try {
    co_await ReaderLoop();
  } catch (const std::exception& e) {
    xl_.Error("panic error: {}", e.what());
    xl_.Error("in task: control session reader");
    panicked = true;
  }
  if (panicked) co_await CloseConnAsync();
  // Reached after an exception as well as after a normal end. Worker waits for both events, so
  // skipping either would leave the shutdown hanging.
  closed_.Set();
  reader_done_.Set();
}

asio::awaitable<void> Control::ReaderLoop() {
  std::shared_ptr<wire::crypto::Reader> reader =
      wire::crypto::NewReader(options_.conn, options_.client_cfg.token);
  for (;;) {
    Result<wire::Message> msg = co_await wire::ReadMsg(*reader);
    if (!msg.ok()) {
      // End of stream means the other side finished, so it is only a debug line. Other read errors
      // are logged as warnings, and the connection is closed here.
      if (net::IsEof(msg.error())) {
        xl_.Debug("read from control connection EOF");
      } else {
        xl_.Warn("read error: {}", msg.error().message);
        co_await CloseConnAsync();
      }
      co_return;
    }
    // Push is awaited because the queue is bounded: when the handler falls behind, reading from
    // the connection pauses too. False means the queue has been closed.
    const bool queued = co_await read_ch_->Push(std::move(*msg));
    if (!queued) co_return;
  }
}

asio::awaitable<void> Control::Writer() {
  bool panicked = false;
  try {
    Result<std::shared_ptr<wire::crypto::Writer>> writer =
        wire::crypto::NewWriter(options_.conn, options_.client_cfg.token);
    if (!writer.ok()) {
      xl_.Error("crypto new writer error: {}", writer.error().message);
      co_await CloseConnAsync();
    } else {
      for (;;) {
        std::optional<wire::Message> msg = co_await send_ch_->Pop();
        // An empty result means send_ch_ was closed, which is how Worker asks the writer to stop.
        if (!msg) {
          xl_.Info("control writer is closing");
          break;
        }
        Status written = co_await wire::WriteMsg(**writer, *msg);
        if (!written.ok()) {
          xl_.Warn("write message to control connection error: {}", written.error().message);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    xl_.Error("panic error: {}", e.what());
    xl_.Error("in task: control session writer");
    panicked = true;
  }
  if (panicked) co_await CloseConnAsync();
  // Every path must get here, including a failed NewWriter, because Worker waits for this event
  // before it closes the proxies.
  writer_done_.Set();
}

asio::awaitable<void> Control::MsgHandler() {
  // Restarts the timeout when message handling begins, so time spent since construction does not
  // count against the server.
  last_pong_ = Clock::now();
  const tunnel_config::ClientCommonConf& cfg = options_.client_cfg;
  // An interval of zero or less turns off both heartbeat tasks. With tcp_mux on, pings are still
  // sent, but a missing Pong does not end the session here.
  if (cfg.heartbeat_interval > 0) Spawn(tasks_, executor_, &Control::HeartbeatSender);
  if (cfg.heartbeat_interval > 0 && cfg.heartbeat_timeout > 0 && !cfg.tcp_mux) {
    Spawn(tasks_, executor_, &Control::HeartbeatChecker);
  }
  bool panicked = false;
  try {
    co_await MsgHandlerLoop();
  } catch (const std::exception& e) {
    xl_.Error("panic error: {}", e.what());
    xl_.Error("in task: control session message handler");
    panicked = true;
  }
  // The reader must not wait on a queue nobody drains: end the session.
  if (panicked) co_await CloseConnAsync();
  handler_done_.Set();
}

// Takes one message at a time, so a slow branch delays all that follow, Pongs included. Message
// types without a branch are dropped.
asio::awaitable<void> Control::MsgHandlerLoop() {
  for (;;) {
    std::optional<wire::Message> msg = co_await read_ch_->Pop();
    if (!msg) co_return;
    if (std::holds_alternative<wire::ReqWorkConn>(*msg)) {
      // Runs as a task of its own because it dials, authenticates and waits for the server;
      // awaiting it here would hold up the queue.
      Spawn(tasks_, options_.io, &Control::HandleReqWorkConn);
    } else if (auto* resp = std::get_if<wire::NewProxyResp>(&*msg)) {
      // Awaited in place, so responses are applied in the order they arrived and start_errors_ is
      // not changed by two of them at once.
      co_await HandleNewProxyResp(std::move(*resp));
    } else if (auto* pong = std::get_if<wire::Pong>(&*msg)) {
      if (!pong->error.empty()) {
        xl_.Error("Pong contains error: {}", pong->error);
        co_await CloseConnAsync();
        co_return;
      }
      last_pong_ = Clock::now();
      xl_.Debug("receive heartbeat from server");
    }
  }
}

// Waits before it sends, so the first ping leaves one full interval after the handler starts.
asio::awaitable<void> Control::HeartbeatSender() {
  const std::chrono::seconds interval(options_.client_cfg.heartbeat_interval);
  for (;;) {
    (void)co_await (handler_done_.Wait() || net::SleepFor(interval));
    // The wait ends on whichever comes first, the end of the handler or the interval; the flag
    // tells which. This also lets the task stop without sitting out a long interval.
    if (handler_done_.IsSet()) co_return;
    xl_.Debug("send heartbeat to server");
    wire::Ping ping;
    // With OIDC this fetches a token over HTTP, and that time is added to the gap between pings.
    Status status = co_await options_.auth_setter->SetPing(ping);
    if (!status.ok()) {
      xl_.Warn("error during ping authentication: {}", status.error().message);
      co_await CloseConnAsync();
      co_return;
    }
    const bool queued = co_await send_ch_->Push(ping);
    if (!queued) co_return;
  }
}

asio::awaitable<void> Control::HeartbeatChecker() {
  const std::chrono::seconds timeout(options_.client_cfg.heartbeat_timeout);
  for (;;) {
    (void)co_await (handler_done_.Wait() || net::SleepFor(kHeartbeatCheckInterval));
    if (handler_done_.IsSet()) co_return;
    // The check runs about once a second, so a 90 s timeout is noticed roughly 90 to 91 s after
    // the last Pong.
    if (Clock::now() - last_pong_ > timeout) {
      xl_.Warn("heartbeat timeout");
      co_await CloseConnAsync();
      co_return;
    }
  }
}

// With a mux session the new connection is one more stream inside it; otherwise the server is
// dialled again with the session's dial plan.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> Control::ConnectServer() {
  if (options_.session) {
    Result<std::shared_ptr<transport::MuxStream>> stream = co_await options_.session->OpenStream();
    if (!stream.ok()) co_return stream.error();
    co_return std::shared_ptr<net::Stream>(*stream);
  }
  co_return co_await transport::Dial(options_.io, *options_.dial_plan);
}

// Opens a connection, introduces it with NewWorkConn, waits for StartWorkConn and passes the
// stream to the proxy manager. A failure closes the work connection if it was opened and ends this
// request alone; the control session carries on.
asio::awaitable<void> Control::HandleReqWorkConn() {
  Result<std::shared_ptr<net::Stream>> conn = co_await ConnectServer();
  if (!conn.ok()) {
    xl_.Warn("start new connection to server error: {}", conn.error().message);
    co_return;
  }
  std::shared_ptr<net::Stream> work_conn = *conn;
  wire::NewWorkConn hello;
  hello.run_id = options_.run_id;
  Status status = co_await options_.auth_setter->SetNewWorkConn(hello);
  if (!status.ok()) {
    xl_.Warn("error during NewWorkConn authentication: {}", status.error().message);
    (void)co_await work_conn->Close();
    co_return;
  }
  status = co_await wire::WriteMsg(*work_conn, hello);
  if (!status.ok()) {
    xl_.Warn("work connection write to server error: {}", status.error().message);
    (void)co_await work_conn->Close();
    co_return;
  }
  wire::StartWorkConn start;
  status = co_await wire::ReadMsgInto(*work_conn, start);
  if (!status.ok()) {
    xl_.Error("work connection closed before response StartWorkConn message: {}",
              status.error().message);
    (void)co_await work_conn->Close();
    co_return;
  }
  if (!start.error.empty()) {
    xl_.Error("StartWorkConn contains error: {}", SanitizeRemoteText(start.error));
    (void)co_await work_conn->Close();
    co_return;
  }
  // The name is copied out first because `start` is moved in the same call, and C++ does not fix
  // the order in which arguments are evaluated.
  std::string name = start.proxy_name;
  co_await pm_->HandleWorkConn(std::move(name), std::move(work_conn), std::move(start));
}

asio::awaitable<void> Control::HandleNewProxyResp(wire::NewProxyResp resp) {
  // The cleaned name is for the log; the proxy lookup and the start_errors_ key use the name
  // exactly as received.
  std::string name = SanitizeRemoteText(resp.proxy_name);
  Status status = co_await pm_->StartProxy(resp.proxy_name, SanitizeRemoteText(resp.remote_addr),
                                           SanitizeRemoteText(resp.error));
  // A refusal or a failed start is shown at the error level (the agent's default), once each
  // time the proxy's state or the reason changes; repeats of the same refusal on retry stay at
  // warning level. A later success after a shown failure is shown the same way.
  std::string previous;
  {
    if (auto it = start_errors_.find(resp.proxy_name); it != start_errors_.end()) {
      // Copied because the entry may be erased or overwritten before the message is compared
      // below.
      previous = it->second;
      if (status.ok()) start_errors_.erase(it);
    }
    if (!status.ok()) start_errors_[resp.proxy_name] = status.error().message;
  }
  if (!status.ok()) {
    // Three refusals with the same text log Error, Warn, Warn. A success then logs once at Error
    // and has removed the entry, so the next success is Info. Since only the latest reason is
    // kept, reasons A, B, A are each logged at Error.
    if (status.error().message != previous) {
      xl_.Error("[{}] start error: {}", name, status.error().message);
    } else {
      xl_.Warn("[{}] start error: {}", name, status.error().message);
    }
  } else if (!previous.empty()) {
    xl_.Error("[{}] start proxy success", name);
  } else {
    xl_.Info("[{}] start proxy success", name);
  }
}

// Applies new sets to the running session without touching the control connection; options_ keeps
// the sets the session began with.
asio::awaitable<Status> Control::ReloadConf(tunnel_config::ProxyConfMap proxies,
                                            tunnel_config::VisitorConfMap visitors) {
  vm_->Reload(visitors);
  co_await pm_->Reload(std::move(proxies));
  co_return Status::Ok();
}

// Proxies and visitors close while the connection is still up, and the wait gives the writer time
// to send what is queued; zero or less skips it. Closing the connection then wakes Worker, which
// closes the same managers and session again, so their Close must tolerate a second call. This
// returns without waiting for Worker to finish.
asio::awaitable<Status> Control::GracefulClose(std::chrono::milliseconds wait) {
  co_await pm_->Close();
  vm_->Close();
  if (wait.count() > 0) co_await net::SleepFor(wait);
  co_await CloseConnAsync();
  if (options_.session) (void)co_await options_.session->Close();
  co_return Status::Ok();
}

}  // namespace ph::client
