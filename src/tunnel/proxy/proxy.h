#pragma once

// The running side of one proxy: what it does when the server has registered it (Run), with each
// work connection the server hands over (InWorkConn), and when it stops (Close). Stream kinds
// serve work connections through the pipeline: bandwidth limit, decryption, decompression,
// PROXY protocol header, then a plugin or the local service.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "log/log.h"
#include "net/result.h"
#include "net/stream.h"
#include "tunnel/config/client_common.h"
#include "tunnel/config/proxy.h"
#include "tunnel/plugin/plugin.h"
#include "tunnel/proxy/token_bucket.h"
#include "tunnel/wire/msg.h"

namespace ph::proxy {

// Time limit for connecting to the local service of a work connection.
inline constexpr std::chrono::seconds kLocalDialTimeout{10};

class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual boost::asio::awaitable<void> Close() = 0;
  // Serves one work connection to its end; owns it and leaves it closed.
  virtual boost::asio::awaitable<void> InWorkConn(std::shared_ptr<net::Stream> conn,
                                                  wire::StartWorkConn start) = 0;
  // Called once the server registered the proxy; an error puts the proxy into "start error".
  virtual Status Run() = 0;
};

// What every proxy kind shares.
struct BaseProxy {
  boost::asio::any_io_executor executor;  // where work connections run
  tunnel_config::ClientCommonConf client_cfg;
  int32_t server_udp_port = 0;
  std::shared_ptr<TokenBucket> limiter;  // null: no bandwidth limit
  log::Logger xl;
  const plugin::Registry* plugins = nullptr;  // where plugins are made; null: none registered
};

// The proxy object for the settings' kind. Kinds not served yet (udp, sudp, xtcp) and health
// checks give a proxy whose Run fails with a clear error. A proxy with a plugin makes it from
// `plugins` (null: none registered), which must outlive the proxy.
std::shared_ptr<Proxy> NewProxy(boost::asio::any_io_executor executor,
                                std::shared_ptr<const tunnel_config::ProxyConf> cfg,
                                const tunnel_config::ClientCommonConf& client_cfg,
                                int32_t server_udp_port, log::Logger xl,
                                const plugin::Registry* plugins);

// Everything the work-connection pipeline needs, by value.
struct WorkConnJob {
  tunnel_config::LocalSvrConf local;
  std::shared_ptr<plugin::Plugin> plugin;  // null: dial the local service
  bool use_encryption = false;
  bool use_compression = false;
  std::string proxy_protocol_version;
  std::shared_ptr<TokenBucket> limiter;
  std::shared_ptr<net::Stream> work_conn;
  std::string encryption_key;
  wire::StartWorkConn start;
  log::Logger xl;
};

// The stream pipeline shared by every stream kind; returns when both directions have ended.
boost::asio::awaitable<void> HandleTCPWorkConnection(WorkConnJob job);

}  // namespace ph::proxy
