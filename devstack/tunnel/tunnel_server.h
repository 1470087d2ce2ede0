#pragma once

// The devstack's tunnel server: what the agent's tunnel client logs in to. On loopback it accepts
// tunnel connections (TLS with an optional first byte 0x17, or plain TCP; WebSocket on "/~!brz";
// yamux when tcp_mux is set), checks the login, runs each client's control session (heartbeats,
// proxy registration, work-connection requests), opens a TCP port per "tcp" proxy and routes one
// shared HTTP port to the "http" proxies by host name. Each outside connection is paired with one
// work connection that the client opens on request, and the two are joined.
//
// Lifetime: Start opens the listeners and returns; Close stops everything and waits for the
// server's tasks. The server's tasks hold it alive until then. Every public method may be called
// from any thread (tests call them from their own): the bookkeeping behind them is guarded by one
// mutex that is never held across a wait, and what the sessions' tasks use (their queues and
// connections) is only touched on the server's event loop, where Drop and Close post their work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devstack/tunnel/settings.h"
#include "net/result.h"
#include "net/time.h"
#include "net/tls.h"

namespace ph::devstack::tunnel {

// 1024 tunnel connections (control and work) at once; further ones are closed on accept.
inline constexpr size_t kMaxTunnelConnections = 1024;
// 4096 outside connections (all proxies) at once; further ones are closed on accept.
inline constexpr size_t kMaxOutsideConnections = 4096;
// 256 outside connections of one proxy waiting for a work connection; more are refused.
inline constexpr size_t kMaxPendingPerProxy = 256;
// 10 000 login records kept for the admin API; the oldest go first.
inline constexpr size_t kMaxLoginRecords = 10'000;
// Idle work connections a client may keep ready (its pool_count is capped to this).
inline constexpr int32_t kMaxPoolCount = 64;
// Messages waiting to be written on one control session; a client that stops reading is dropped.
inline constexpr size_t kControlQueueCapacity = 512;
// 10 s: the client's own login time-out; also the bound of the TLS/WebSocket handshake and of
// the first frame of every stream.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// 10 s: how long an outside connection waits for a work connection.
inline constexpr std::chrono::seconds kWorkConnTimeout{10};
// 30 s: for the head of the first request on the HTTP port.
inline constexpr std::chrono::seconds kHttpHeadTimeout{30};

struct ProxyInfo {
  std::string name;
  std::string type;
  std::string remote_addr;
  std::vector<std::string> custom_domains;
  std::string subdomain;
  bool use_encryption = false;
  bool use_compression = false;
};

struct SessionInfo {
  std::string run_id;
  std::string user;
  std::map<std::string, std::string> metas;
  std::string version;
  std::string remote_addr;  // the client's address
  bool tcp_mux = false;
  Time connected;
  std::vector<ProxyInfo> proxies;  // by name
};

struct LoginRecord {
  Time at;
  std::string run_id;  // given out (or kept); empty when refused
  std::string user;
  std::map<std::string, std::string> metas;
  std::string version;
  std::string remote_addr;
  std::string error;  // why it was refused or not answered; empty on success
};

class TunnelServer {
 public:
  // Receives one line per login, proxy change, session end and failure worth a look; never a
  // token or key.
  using LogSink = std::function<void(std::string_view)>;

  // Listens on host:settings.port (tunnel) and host:settings.vhost_http_port (HTTP), 0 picking
  // free ports. `tls` is required when settings.tls is set. Fails when a port cannot be opened.
  static Result<std::shared_ptr<TunnelServer>> Start(boost::asio::any_io_executor executor,
                                                     TunnelSettings settings,
                                                     std::shared_ptr<const net::TlsConfig> tls,
                                                     LogSink log, std::string host = "127.0.0.1");

  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  uint16_t port() const;
  uint16_t http_port() const;

  std::vector<SessionInfo> Sessions() const;
  std::vector<LoginRecord> Logins() const;
  // Ends every client's session (all of them when `run_id` is empty) by closing its connection;
  // returns how many were ended.
  size_t Drop(std::string_view run_id = {});
  TunnelFaults faults() const;
  void SetFaults(TunnelFaults faults);

  // Host names an http proxy serves besides the ones it registers: the real service routes every
  // web endpoint of an agent to the agent's one http proxy, whose registration names only one of
  // them. Set it before clients connect; it is called without the server's lock held.
  using DomainSource = std::function<std::vector<std::string>(const std::string& proxy_name)>;
  void SetDomainSource(DomainSource source);

  // Stops accepting, ends every session and connection, and completes once every task of the
  // server has ended (a few seconds at most). Later calls only wait.
  boost::asio::awaitable<void> Close();

  struct State;  // implementation detail, shared with the server's tasks

 private:
  explicit TunnelServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ph::devstack::tunnel
