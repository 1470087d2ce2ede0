// porthop-tunnel-client: runs the tunnel client alone from a JSON settings file, for the
// end-to-end tests and benchmarks of the tunnel. SIGHUP reloads the proxies from the file,
// SIGINT / SIGTERM close the service and exit 0; a failed first login with login_fail_exit
// exits 1.
//
// {"common": {"server_addr": "127.0.0.1", "server_port": 7000, "token": "...",
//             "tls_enable": true, "tls_trusted_ca_file": "...", "tcp_mux": true,
//             "log_level": "debug", "login_fail_exit": false, "pool_count": 1,
//             "heartbeat_interval": 30, "heartbeat_timeout": 90, "user": "",
//             "metas": {...}},
//  "proxies": [{"name": "echo", "type": "tcp", "local_ip": "127.0.0.1", "local_port": 9000,
//               "remote_port": 0, "custom_domains": [], "subdomain": "",
//               "use_encryption": false, "use_compression": false,
//               "bandwidth_limit": "", "proxy_protocol_version": "",
//               "plugin": "", "plugin_params": {}}]}

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "log/log.h"
#include "tunnel/client/service.h"
#include "tunnel/config/bandwidth.h"
#include "tunnel/plugin/plugin.h"

namespace asio = boost::asio;
using namespace ph;
using nlohmann::json;

namespace {

// Copies j[key] into `out` when present. An integer that does not fit `out` is refused rather than
// truncated (99999999999 is no port).
template <typename T>
void Take(const json& j, const char* key, T& out) {
  // An absent key and an explicit null both leave `out` untouched, so whatever default the caller
  // put there survives.
  if (!j.contains(key) || j[key].is_null()) return;
  // bool counts as an integral type, so it is excluded here and goes straight to get<T>() below.
  // Strings, lists and maps take that route too.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const json& v = j[key];
    bool fits = false;
    // The unsigned test has to come first, because is_number_integer() is also true for unsigned
    // values. Read as int64_t, 18446744073709551615 would become -1 and pass as a fit for a signed
    // T.
    if (v.is_number_unsigned()) {
      fits = std::in_range<T>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      // Parsed JSON reaches this branch only with negative numbers; -1 for an unsigned T fails
      // in_range and is refused below.
      fits = std::in_range<T>(v.get<int64_t>());
    } else {
      // Fractional notation ends up here even for a whole value: 7000.0 is stored as a float, not
      // as an integer.
      throw std::invalid_argument(std::string(key) + ": not an integer");
    }
    if (!fits) throw std::out_of_range(std::string(key) + ": out of range");
  }
  // A value of the wrong JSON type makes get<T>() throw, which Load catches and turns into an
  // Error.
  out = j[key].get<T>();
}

// Starts from default configurations and overlays the keys found in the file. The result is either
// a complete pair or an Error, never a partly filled one, which lets the SIGHUP handler give up on
// a bad file before it touches the service.
Result<std::pair<tunnel_config::ClientCommonConf, tunnel_config::ProxyConfMap>> Load(
    const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read " + path);
  // With exceptions turned off, a syntax error yields a discarded value. That is not an object
  // either, so the next check covers both malformed text and a wrong top-level type.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return Error(path + ": not a JSON object");
  tunnel_config::ClientCommonConf common = tunnel_config::GetDefaultClientConf();
  // Without a "common" section the empty object makes every Take below a no-op, leaving the
  // defaults.
  const json c = j.value("common", json::object());
  try {
    Take(c, "server_addr", common.server_addr);
    Take(c, "server_port", common.server_port);
    Take(c, "token", common.token);
    Take(c, "tls_enable", common.tls_enable);
    Take(c, "tls_trusted_ca_file", common.tls_trusted_ca_file);
    Take(c, "tls_server_name", common.tls_server_name);
    Take(c, "disable_custom_tls_first_byte", common.disable_custom_tls_first_byte);
    Take(c, "tcp_mux", common.tcp_mux);
    Take(c, "tcp_mux_keepalive_interval", common.tcp_mux_keepalive_interval);
    Take(c, "protocol", common.protocol);
    Take(c, "log_level", common.log_level);
    Take(c, "login_fail_exit", common.login_fail_exit);
    Take(c, "pool_count", common.pool_count);
    Take(c, "heartbeat_interval", common.heartbeat_interval);
    Take(c, "heartbeat_timeout", common.heartbeat_timeout);
    Take(c, "user", common.user);
    Take(c, "metas", common.metas);
    Take(c, "http_proxy", common.http_proxy);
    Take(c, "authenticate_heartbeats", common.authenticate_heartbeats);
    Take(c, "authenticate_new_work_conns", common.authenticate_new_work_conns);
  } catch (const std::exception& e) {
    return Error(path + ": common: " + e.what());
  }
  tunnel_config::ProxyConfMap proxies;
  for (const json& p : j.value("proxies", json::array())) {
    // An entry without "type" is treated as tcp.
    std::string kind = p.value("type", "tcp");
    std::unique_ptr<tunnel_config::ProxyConf> conf = tunnel_config::DefaultProxyConf(kind);
    if (!conf) return Error(path + ": unknown proxy type " + kind);
    try {
      tunnel_config::BaseProxyConf& base = conf->base;
      base.proxy_name = p.value("name", "");
      Take(p, "local_ip", base.local_svr.local_ip);
      Take(p, "local_port", base.local_svr.local_port);
      Take(p, "use_encryption", base.use_encryption);
      Take(p, "use_compression", base.use_compression);
      Take(p, "proxy_protocol_version", base.proxy_protocol_version);
      Take(p, "plugin", base.local_svr.plugin);
      Take(p, "plugin_params", base.local_svr.plugin_params);
      // An absent or empty limit skips parsing and keeps the default bandwidth_limit.
      if (std::string limit = p.value("bandwidth_limit", ""); !limit.empty()) {
        auto [quantity, status] = tunnel_config::NewBandwidthQuantity(limit);
        if (!status.ok()) return Error(path + ": " + status.error().message);
        base.bandwidth_limit = quantity;
      }
      // The concrete class made for `kind` decides which extra keys are read. A remote_port on an
      // http entry, for instance, is ignored without an error.
      if (auto* tcp = dynamic_cast<tunnel_config::TCPProxyConf*>(conf.get())) {
        Take(p, "remote_port", tcp->remote_port);
      } else if (auto* http = dynamic_cast<tunnel_config::HTTPProxyConf*>(conf.get())) {
        Take(p, "custom_domains", http->domain.custom_domains);
        Take(p, "subdomain", http->domain.subdomain);
      }
    } catch (const std::exception& e) {
      return Error(path + ": proxy: " + e.what());
    }
    std::string name = conf->base.proxy_name;
    // The map is keyed by proxy name, so when two entries share a name the later one replaces the
    // earlier.
    proxies[name] = std::move(conf);
  }
  return std::make_pair(std::move(common), std::move(proxies));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: porthop-tunnel-client SETTINGS.json" << std::endl;
    return 2;
  }
  const std::string path = argv[1];
  // Loading precedes log::Init because the log level comes from the file, hence errors up to that
  // point go to standard error.
  auto loaded = Load(path);
  if (!loaded.ok()) {
    std::cerr << "porthop-tunnel-client: " << loaded.error().message << std::endl;
    return 1;
  }
  auto [common, proxies] = std::move(*loaded);
  log::Options log_options;
  log_options.level = log::ParseLevel(common.log_level);
  log::Init(log_options);
  client::InitTunnelClient();
  // service_options keeps a pointer to this registry. Declared before io and the service, it is
  // destroyed after both; keep that order.
  plugin::Registry plugins;
  plugin::RegisterBuiltinPlugins(plugins);

  // One thread runs the event loop (see io.run() below).
  asio::io_context io(1);
  client::ServiceOptions service_options;
  service_options.plugins = &plugins;
  auto service =
      client::Service::NewService(io.get_executor(), common, proxies, {}, path, service_options);
  if (!service.ok()) {
    std::cerr << "porthop-tunnel-client: " << service.error().message << std::endl;
    return 1;
  }
  std::shared_ptr<client::Service> svc = *service;
  int status = 0;
  // This only queues the coroutine; Run starts once io.run() is entered below.
  asio::co_spawn(
      io,
      [svc, &status, &io]() -> asio::awaitable<void> {
        Status run = co_await svc->Run();
        if (!run.ok()) {
          std::cerr << "porthop-tunnel-client: " << run.error().message << std::endl;
          status = 1;
        }
        // The pending signal wait counts as outstanding work and would keep io.run() from
        // returning after the service has ended.
        io.stop();
      },
      asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  // A named std::function lets the handler start the next wait itself, since each async_wait
  // delivers one signal. Capturing by reference works because main stays inside io.run() while
  // handlers run.
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
      // A cancelled wait also calls the handler, with an error and no signal to act on.
      if (ec) return;
      if (sig == SIGHUP) {
        asio::co_spawn(
            io,
            [svc, path]() -> asio::awaitable<void> {
              // The whole file is parsed again, but only the proxies are passed on; edits to
              // "common" need a restart.
              auto reloaded = Load(path);
              if (!reloaded.ok()) {
                log::Logger().Error("reload: {}", reloaded.error().message);
                co_return;
              }
              (void)co_await svc->ReloadConf(reloaded->second, {});
            },
            asio::detached);
        // Only SIGHUP waits again. After SIGINT or SIGTERM no handler is armed, so further signals
        // do not start a second close.
        wait_signal();
        return;
      }
      // Nothing here stops the loop directly; that happens when Run returns in the coroutine
      // above.
      asio::co_spawn(
          io, [svc]() -> asio::awaitable<void> { co_await svc->GracefulClose({}); },
          asio::detached);
    });
  };
  wait_signal();
  // One I/O thread, as the agent runs.
  io.run();
  // `status` needs no lock, as the coroutine that writes it runs on this same thread inside
  // io.run().
  return status;
}
