#include "agent/http_plugin.h"

#include "acme/manager.h"
#include "agent/end2end_plugin.h"
#include "agent/plugin_config.h"
#include "gateway/gateway.h"
#include "http/server.h"
#include "net/stream.h"
#include "tunnel/plugin/http_logger.h"

namespace ph::agent {

namespace asio = boost::asio;

namespace {

// The connection as the HTTP server sees it: the work connection after the proxy's wrappers,
// with the bytes to put first (a PROXY protocol header) and, when closed, the raw work
// connection closed too and the limiter slot given back, once.
class WorkStream final : public net::Stream {
 public:
  WorkStream(std::shared_ptr<net::Stream> stream, std::shared_ptr<net::Stream> raw,
             std::function<void()> on_close)
      : stream_(std::move(stream)), raw_(std::move(raw)), on_close_(std::move(on_close)) {}
  ~WorkStream() override {
    if (!std::exchange(closed_, true) && on_close_) on_close_();
  }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    return stream_->ReadSome(buffer);
  }
  asio::awaitable<Status> WaitReadable() override { return stream_->WaitReadable(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    return stream_->Write(data);
  }
  asio::awaitable<Status> Close() override {
    if (std::exchange(closed_, true)) co_return Status::Ok();
    Status s = co_await stream_->Close();
    if (raw_ != stream_) (void)co_await raw_->Close();
    if (on_close_) on_close_();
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
  std::function<void()> on_close_;
  bool closed_{false};
};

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
    if (limiter && !limiter->Try()) {
      (void)co_await stream->Close();
      if (raw != stream) (void)co_await raw->Close();
      co_return;
    }
    std::function<void()> release;
    if (limiter) release = [limiter] { limiter->CloseConnection(); };
    xl_.Debug("serve connection realConn(l[{}] r[{}])", raw->LocalAddress().ToString(),
              raw->RemoteAddress().ToString());
    std::shared_ptr<net::Stream> conn =
        std::make_shared<WorkStream>(stream, raw, std::move(release));
    // The PROXY protocol header, when the proxy sends one, reaches the server as the first bytes
    // of the connection, as it would reach a local service.
    if (!extra.empty()) conn = std::make_shared<net::PrefixedStream>(conn, std::move(extra));
    Status s = server_->ServeConnection(conn, tls_);
    if (!s.ok()) (void)co_await conn->Close();
  }

  asio::awaitable<Status> Close() override {
    co_await server_->Close();
    if (certificates_) co_await certificates_->Close();
    co_await gateway_->Close();
    co_return Status::Ok();
  }

 private:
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
  auto gateway = gateway::GetProxyMultipleEndpoints(
      kind.endpoints, gateway::HeaderRules(kind.global_headers.begin(), kind.global_headers.end()),
      kind.auth_providers, std::move(gateway_options));
  if (!gateway.ok()) return gateway.error();

  http::ServerOptions server_options;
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
  for (const auto& [name, factory] : kinds) {
    registry.Register(
        name, [executor, factory = factory, addresses = &addresses](const plugin::Params& params) {
          HttpPluginOptions options;
          options.executor = executor;
          options.addresses = addresses;
          return factory(params, std::move(options));
        });
  }
}

}  // namespace ph::agent
