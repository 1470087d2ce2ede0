#include "agent/http_plugin.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "acme/manager.h"
#include "agent/end2end_plugin.h"
#include "agent/plugin_config.h"
#include "gateway/gateway.h"
#include "http/server.h"
#include "net/duration.h"
#include "net/stream.h"
#include "tunnel/plugin/http_logger.h"

namespace ph::agent {

namespace asio = boost::asio;

namespace {

// 5 s: writing the answer to a connection refused for the plan's limits.
constexpr std::chrono::seconds kRefusalWriteTimeout{5};

// One alive unit of the connection limiter held by a work connection. While the connection waits
// for a request head it is parked, so a new connection can take the unit over (the limiter then
// closes this one); the unit is given back once, when the connection closes, unless it was taken.
class AliveUnit {
 public:
  explicit AliveUnit(std::shared_ptr<gateway::ConnectionLimiter> limiter)
      : limiter_(std::move(limiter)) {}
  ~AliveUnit() { Release(); }
  AliveUnit(const AliveUnit&) = delete;
  AliveUnit& operator=(const AliveUnit&) = delete;

  void Park(std::function<void()> evict) {
    if (!held_ || park_id_) return;
    park_id_ = limiter_->Park(std::move(evict));
  }
  void Unpark() {
    if (!park_id_) return;
    if (!limiter_->Unpark(*park_id_)) held_ = false;  // taken over by a new connection
    park_id_.reset();
  }
  void Release() {
    Unpark();
    if (std::exchange(held_, false)) limiter_->CloseConnection();
  }

 private:
  std::shared_ptr<gateway::ConnectionLimiter> limiter_;
  std::optional<uint64_t> park_id_;
  bool held_ = true;
};

// The connection as the HTTP server sees it: the work connection after the proxy's wrappers,
// with the bytes to put first (a PROXY protocol header) and, when closed, the raw work
// connection closed too and the limiter's unit given back, once.
class WorkStream final : public net::Stream {
 public:
  WorkStream(std::shared_ptr<net::Stream> stream, std::shared_ptr<net::Stream> raw,
             std::unique_ptr<AliveUnit> unit)
      : stream_(std::move(stream)), raw_(std::move(raw)), unit_(std::move(unit)) {}

  AliveUnit* unit() { return unit_.get(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    return stream_->ReadSome(buffer);
  }
  asio::awaitable<Status> WaitReadable() override { return stream_->WaitReadable(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    return stream_->Write(data);
  }
  asio::awaitable<Status> Close() override {
    if (std::exchange(closed_, true)) co_return Status::Ok();
    if (unit_) unit_->Release();
    Status s = co_await stream_->Close();
    if (raw_ != stream_) (void)co_await raw_->Close();
    co_return s;
  }
  asio::awaitable<Status> CloseWrite() override { return stream_->CloseWrite(); }
  net::Address LocalAddress() const override { return raw_->LocalAddress(); }
  net::Address RemoteAddress() const override { return raw_->RemoteAddress(); }
  Status SetDeadline(net::Deadline d) override { return stream_->SetDeadline(d); }
  Status SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Status SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }

 private:
  std::shared_ptr<net::Stream> stream_;
  std::shared_ptr<net::Stream> raw_;
  std::unique_ptr<AliveUnit> unit_;  // null: no limit; released when dropped
  bool closed_{false};
};

// The one-line answer of a plain-HTTP connection refused for the plan's limits.
std::string RefusalResponse(std::chrono::seconds retry_after) {
  constexpr std::string_view kBody = "too many connections, try again later\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Retry-After: " +
         std::to_string(std::max<int64_t>(1, retry_after.count())) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" +
         std::string(kBody);
}

class HttpPlugin final : public plugin::Plugin {
 public:
  HttpPlugin(std::string name, std::shared_ptr<gateway::Gateway> gateway,
             std::unique_ptr<http::Server> server, std::shared_ptr<const net::TlsConfig> tls,
             std::shared_ptr<acme::Manager> certificates,
             std::shared_ptr<gateway::ConnectionLimiter> limiter, log::Logger logger)
      : name_(std::move(name)),
        gateway_(std::move(gateway)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        certificates_(std::move(certificates)),
        limiter_(std::move(limiter)),
        xl_(std::move(logger)) {}

  std::string Name() const override { return name_; }

  asio::awaitable<void> Handle(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<net::Stream> raw, std::string extra) override {
    std::shared_ptr<gateway::ConnectionLimiter> limiter =
        limiter_ ? limiter_ : gateway::GlobalConnectionLimiter();
    gateway::SlidingWindowLimiter::Clock::duration retry_after{};
    if (limiter && !limiter->Try(&retry_after)) {
      co_await Refuse(stream, raw, retry_after);
      co_return;
    }
    xl_.Debug("serve connection realConn(l[{}] r[{}])", raw->LocalAddress().ToString(),
              raw->RemoteAddress().ToString());
    auto work = std::make_shared<WorkStream>(
        stream, raw, limiter ? std::make_unique<AliveUnit>(limiter) : nullptr);
    std::shared_ptr<net::Stream> conn = work;
    // The PROXY protocol header, when the proxy sends one, reaches the server as the first bytes
    // of the connection, as it would reach a local service.
    if (!extra.empty()) conn = std::make_shared<net::PrefixedStream>(conn, std::move(extra));
    http::ConnectionHooks hooks;
    if (AliveUnit* unit = work->unit()) {
      // The unit lives as long as the stream, which the server holds while it calls these.
      hooks.waiting = [unit](std::function<void()> evict) { unit->Park(std::move(evict)); };
      hooks.busy = [unit] { unit->Unpark(); };
    }
    Status s = server_->ServeConnection(conn, tls_, std::move(hooks));
    if (!s.ok()) (void)co_await conn->Close();
  }

  asio::awaitable<Status> Close() override {
    co_await server_->Close();
    if (certificates_) co_await certificates_->Close();
    co_await gateway_->Close();
    co_return Status::Ok();
  }

 private:
  // A connection over the plan's limits: a plain-HTTP one is told so (503 with Retry-After)
  // rather than cut without a word; a TLS one is cut (no answer without a handshake).
  asio::awaitable<void> Refuse(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<net::Stream> raw,
                               gateway::SlidingWindowLimiter::Clock::duration retry_after) {
    if (!tls_) {
      const std::string answer =
          RefusalResponse(std::chrono::ceil<std::chrono::seconds>(retry_after));
      (void)stream->SetWriteDeadline(net::Clock::now() + kRefusalWriteTimeout);
      (void)co_await stream->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    }
    (void)co_await stream->Close();
    if (raw != stream) (void)co_await raw->Close();
  }

  const std::string name_;
  std::shared_ptr<gateway::Gateway> gateway_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<const net::TlsConfig> tls_;
  std::shared_ptr<acme::Manager> certificates_;
  std::shared_ptr<gateway::ConnectionLimiter> limiter_;
  log::Logger xl_;
};

}  // namespace

Result<std::shared_ptr<plugin::Plugin>> NewGatewayPlugin(const GatewayPluginKind& kind,
                                                         HttpPluginOptions options) {
  gateway::GatewayOptions gateway_options;
  gateway_options.executor = options.executor;
  gateway_options.logger = options.logger;
  if (options.addresses != nullptr) gateway_options.addresses = options.addresses->Get();
  gateway_options.auth_failures = options.auth_failures;
  http::ServerOptions server_options;
  // Test hook: every time bound a visitor and a local service are held to, at once.
  const std::chrono::milliseconds bound = DurationFromEnv("PORTHOP_TEST_VISITOR_TIMEOUT", {});
  if (bound.count() > 0) {
    server_options.header_timeout = server_options.idle_timeout = bound;
    server_options.read_timeout = server_options.write_timeout = bound;
    server_options.body_rate_grace = bound;
    gateway_options.forwarder.write_timeout = bound;
  }
  auto gateway = gateway::GetProxyMultipleEndpoints(
      kind.endpoints, gateway::HeaderRules(kind.global_headers.begin(), kind.global_headers.end()),
      kind.auth_providers, std::move(gateway_options));
  if (!gateway.ok()) return gateway.error();

  auto http_logger = std::make_shared<plugin::HTTPLogger>(kind.error_log_prefix, log::Logger());
  server_options.error_log = [http_logger](std::string_view line) { http_logger->Write(line); };
  auto server = std::make_unique<http::Server>(options.executor, (*gateway)->handler(),
                                               std::move(server_options));
  return std::shared_ptr<plugin::Plugin>(std::make_shared<HttpPlugin>(
      kind.name, std::move(*gateway), std::move(server), kind.tls, kind.certificates,
      std::move(options.connection_limiter), std::move(options.logger)));
}

Result<std::shared_ptr<plugin::Plugin>> NewHttpPlugin(const plugin::Params& params,
                                                      HttpPluginOptions options) {
  auto it = params.find(kPluginConfigKey);
  Result<PluginHttp> config =
      DecodePluginConfig<PluginHttp>(it == params.end() ? "" : std::string_view(it->second));
  if (!config.ok()) return config.error();
  if (config->Endpoints.empty()) return Error("no endpoints provided");
  GatewayPluginKind kind{
      kPluginHttp,          "HTTP", nullptr, nullptr, config->Endpoints, config->GlobalHeaders,
      config->AuthProviders};
  return NewGatewayPlugin(kind, std::move(options));
}

void RegisterAgentPlugins(plugin::Registry& registry, asio::any_io_executor executor,
                          const gateway::KnownAgentAddresses& addresses) {
  using Factory =
      Result<std::shared_ptr<plugin::Plugin>> (*)(const plugin::Params&, HttpPluginOptions);
  const std::pair<const char*, Factory> kinds[] = {{kPluginHttp, &NewHttpPlugin},
                                                   {kPluginHttps, &NewHttpsPlugin},
                                                   {kPluginEnd2End, &NewEnd2EndPlugin},
                                                   {kPluginEnd2EndExternal, &NewTlsPlugin}};
  // One count of failed authentications for every gateway of the run, reloads included.
  auto auth_failures = std::make_shared<gateway::AuthFailureLimiter>();
  for (const auto& [name, factory] : kinds) {
    registry.Register(name, [executor, factory = factory, addresses = &addresses,
                             auth_failures](const plugin::Params& params) {
      HttpPluginOptions options;
      options.executor = executor;
      options.addresses = addresses;
      options.auth_failures = auth_failures;
      return factory(params, std::move(options));
    });
  }
}

}  // namespace ph::agent
