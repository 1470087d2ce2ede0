/*
 * Builds the plugins behind the agent's end-to-end endpoints from a params map that carries one
 * encoded record. Two factories check the record, obtain a TLS configuration and hand both to
 * NewGatewayPlugin; the third returns the TlsPlugin defined here, which relays bytes without
 * decrypting them. For each connection the relay takes a limiter slot, dials the external server,
 * sends the extra bytes and then joins the two streams. A bad record is reported by the factory,
 * whereas an address lacking a host or port is noticed only when a connection is dialled.
 */
#include "agent/end2end_plugin.h"

#include <boost/url/parse.hpp>

#include "acme/manager.h"
#include "agent/plugin_config.h"
#include "certs/ssl_config.h"
#include "gateway/limiter.h"
#include "gateway/statistics.h"
#include "tunnel/plugin/wrap_conn.h"
#include "tunnel/transport/dial.h"
#include "tunnel/wire/join.h"

namespace ph::agent {

namespace asio = boost::asio;

namespace {

template <typename T>
Result<T> DecodeParams(const plugin::Params& params) {
  // A missing key is decoded as empty text instead of being treated as a separate error, so
  // DecodePluginConfig decides the outcome in both cases.
  auto it = params.find(kPluginConfigKey);
  return DecodePluginConfig<T>(it == params.end() ? "" : std::string_view(it->second));
}

// Forwards each still-encrypted stream to the external TLS server.
class TlsPlugin final : public plugin::Plugin {
 public:
  TlsPlugin(std::string server_addr, std::string host, std::string port,
            std::shared_ptr<gateway::ConnectionLimiter> limiter, log::Logger logger)
      : server_addr_(std::move(server_addr)),
        host_(std::move(host)),
        port_(std::move(port)),
        limiter_(std::move(limiter)),
        xl_(std::move(logger)) {}

  std::string Name() const override { return kPluginEnd2EndExternal; }

  // The coroutine still reads members after it has been suspended, so the plugin object must
  // outlive each call.
  asio::awaitable<void> Handle(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<net::Stream> raw, std::string extra) override {
    // With no limiter of its own the plugin asks for the process-wide one on each connection; if
    // that is null too, no limit applies. The local copy is what the release closure captures,
    // which keeps the limiter alive until the slot is given back.
    std::shared_ptr<gateway::ConnectionLimiter> limiter =
        limiter_ ? limiter_ : gateway::GlobalConnectionLimiter();
    // A refused Try has taken no slot, so this path closes the streams and must not call
    // CloseConnection.
    if (limiter && !limiter->Try()) {
      co_await CloseBoth(stream, raw);
      co_return;
    }
    std::function<void()> release;
    if (limiter) release = [limiter] { limiter->CloseConnection(); };

    Result<std::shared_ptr<net::TcpStream>> target = co_await Dial();
    if (!target.ok()) {
      // Until the wrapper below exists nothing else knows about the slot, so a failed dial has to
      // return it by hand. After a successful dial the closure is moved into the wrapper and must
      // not be called from here.
      if (release) release();
      co_await CloseBoth(stream, raw);
      xl_.Error("connect to external service [{}] error: {}", server_addr_, target.error().message);
      co_return;
    }
    // Bytes back from the external server count as inbound, bytes sent to it as outbound.
    auto external = std::make_shared<plugin::WrapConn>(
        *target, std::move(release),
        [](std::span<uint8_t> buffer, net::Stream& conn) -> asio::awaitable<Result<size_t>> {
          Result<size_t> n = co_await conn.ReadSome(buffer);
          if (n.ok() && *n > 0) gateway::GlobalStatistics().AddTrafficIn(static_cast<int64_t>(*n));
          co_return n;
        },
        [](std::span<const uint8_t> data, net::Stream& conn) -> asio::awaitable<Result<size_t>> {
          Result<size_t> n = co_await conn.Write(data);
          if (n.ok() && *n > 0) gateway::GlobalStatistics().AddTrafficOut(static_cast<int64_t>(*n));
          co_return n;
        });
    if (!extra.empty()) {
      // These bytes have to reach the server ahead of anything read from the stream, so they are
      // written before the join starts. Writing through the wrapper also counts them as outbound
      // traffic.
      Result<size_t> n = co_await external->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(extra.data()), extra.size()));
      if (!n.ok()) {
        xl_.Error("error on writing to external service, error: {}", n.error().message);
        (void)co_await external->Close();
        co_await CloseBoth(stream, raw);
        co_return;
      }
    }
    (void)co_await wire::Join(external, stream);
    // Callers may pass one object as both arguments; the comparison keeps it from being closed a
    // second time here.
    if (raw != stream) (void)co_await raw->Close();
  }

  // Connections are not recorded in the plugin, so this returns at once and leaves running Handle
  // calls to finish by themselves.
  asio::awaitable<Status> Close() override { co_return Status::Ok(); }

 private:
  static asio::awaitable<void> CloseBoth(std::shared_ptr<net::Stream> stream,
                                         std::shared_ptr<net::Stream> raw) {
    (void)co_await stream->Close();
    if (raw != stream) (void)co_await raw->Close();
  }

  asio::awaitable<Result<std::shared_ptr<net::TcpStream>>> Dial() {
    uint32_t port = 0;
    // The order of the tests matters: std::stoul throws on text without digits, and at most five
    // digits cannot overflow it. "65536" passes the first three tests and is stopped by the last,
    // while an empty port fails at once.
    bool port_ok = !port_.empty() && port_.size() <= 5 &&
                   port_.find_first_not_of("0123456789") == std::string::npos &&
                   (port = static_cast<uint32_t>(std::stoul(port_))) <= 65535;
    if (host_.empty() || !port_ok) {
      co_return Error("dial tcp " + server_addr_ + ": missing host or port in address");
    }
    transport::TcpDialOptions options;
    options.timeout = kExternalConnectTimeout;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Result<std::shared_ptr<net::TcpStream>> target =
        co_await transport::DialTcp(executor, host_, static_cast<uint16_t>(port), options);
    co_return target;
  }

  // Used in messages only; the dial itself works from host_ and port_.
  const std::string server_addr_;
  const std::string host_;  // without IPv6 brackets
  const std::string port_;
  std::shared_ptr<gateway::ConnectionLimiter> limiter_;
  log::Logger xl_;
};

}  // namespace

Result<std::shared_ptr<plugin::Plugin>> NewEnd2EndPlugin(const plugin::Params& params,
                                                         HttpPluginOptions options) {
  Result<PluginEnd2End> config = DecodeParams<PluginEnd2End>(params);
  if (!config.ok()) return config.error();
  std::string provider = config->CertConfig.GetString("provider");
  // This default survives only when the record names neither "ssl" nor "acme". Both branches below
  // overwrite it, even with an empty value, so "ssl" without a directory is rejected while an
  // empty provider uses the default.
  std::string cert_dir = kDefaultEnd2EndCertDir;
  std::string email;
  std::string directory_url;
  if (provider == "ssl") {
    Result<console::CertConfigSSL> ssl = console::DecodeCertConfigSSL(config->CertConfig);
    if (!ssl.ok()) return ssl.error();
    cert_dir = ssl->CertDir;
  } else if (provider == "acme") {
    Result<console::CertConfigACME> acme = console::DecodeCertConfigACME(config->CertConfig);
    if (!acme.ok()) return acme.error();
    cert_dir = acme->CertDir;
    email = acme->Email;
    directory_url = acme->Directory;
  }
  if (config->Endpoints.empty()) return Error("no endpoints provided");
  if (cert_dir.empty()) return Error("certDir is required");
  // Replaced only now, after the decoding above, so an empty provider is never asked for a
  // directory of its own.
  if (provider.empty()) provider = "ssl";
  if (provider != "ssl" && provider != "acme") return Error("certProvider is required");
  if (provider == "acme" && email.empty()) return Error("certEmail is required");

  // This reference points into options, so it must not be used once options has been moved in the
  // return statement.
  const log::Logger& xl = options.logger;
  xl.Debug("selected end2end cert mode: {}", provider);
  std::shared_ptr<const net::TlsConfig> tls;
  // Stays null for "ssl"; only the ACME branch yields a manager to pass on.
  std::shared_ptr<acme::Manager> certificates;
  if (provider == "ssl") {
    auto loaded = certs::GetSslTLSConfig(cert_dir, "");
    if (!loaded.ok()) {
      xl.Error("error on getting end2end ssl certificate: {}", loaded.error().message);
      return loaded.error();
    }
    tls = *loaded;
  } else {
    // Certificates only for the agent's own end-to-end names.
    std::vector<std::string> hosts;
    // Has to run before the endpoints are moved into the gateway description below.
    for (const auto& [name, endpoint] : config->Endpoints) hosts.push_back(endpoint.GetFullDomain());
    auto acme_tls = acme::GetAcmeTLSConfig(options.executor, email, cert_dir, directory_url,
                                           hosts, xl);
    if (!acme_tls.ok()) {
      xl.Error("error on getting end2end  acme certificate: {}", acme_tls.error().message);
      return acme_tls.error();
    }
    tls = acme_tls->config;
    certificates = acme_tls->manager;
  }
  GatewayPluginKind kind{kPluginEnd2End,
                         "END2END",
                         std::move(tls),
                         std::move(certificates),
                         std::move(config->Endpoints),
                         config->GlobalHeaders,
                         config->AuthProviders};
  return NewGatewayPlugin(kind, std::move(options));
}

Result<std::shared_ptr<plugin::Plugin>> NewHttpsPlugin(const plugin::Params& params,
                                                       HttpPluginOptions options) {
  Result<PluginHttps> config = DecodeParams<PluginHttps>(params);
  if (!config.ok()) return config.error();
  if (config->Endpoints.empty()) return Error("no endpoints provided");
  // The directory is fixed, so nothing in the record can change it.
  auto tls = certs::GetSslTLSConfig(kHttpsCertDir, "");
  if (!tls.ok()) {
    options.logger.Error("error on getting https ssl certificate: {}", tls.error().message);
    return tls.error();
  }
  GatewayPluginKind kind{kPluginHttps,      "HTTPS_TLS",           *tls, nullptr,
                         config->Endpoints, config->GlobalHeaders, config->AuthProviders};
  return NewGatewayPlugin(kind, std::move(options));
}

Result<std::shared_ptr<plugin::Plugin>> NewTlsPlugin(const plugin::Params& params,
                                                     HttpPluginOptions options) {
  Result<PluginEnd2EndExternal> config = DecodeParams<PluginEnd2EndExternal>(params);
  if (!config.ok()) return config.error();
  std::string address = config->CertConfig.GetString("address");
  // A URI reference is a loose form: "localhost:8443" is accepted because the part before the
  // colon reads as a scheme, which leaves the host empty. The result is a view into address, so
  // the parts kept by the plugin are copied into strings.
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) {
    return Error("error on parsing server address. input:[" + address +
                 "] error:" + url.error().message());
  }
  std::string host = url->host_address();
  // The resolver needs the bare literal: "[::1]" has five characters and becomes "::1". The size
  // test keeps the subtraction from wrapping on shorter text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string server_addr(url->encoded_host_and_port());
  options.logger.Info("external server address [{}]", server_addr);
  return std::shared_ptr<plugin::Plugin>(std::make_shared<TlsPlugin>(
      std::move(server_addr), std::move(host), std::string(url->port()),
      std::move(options.connection_limiter), std::move(options.logger)));
}

}  // namespace ph::agent
