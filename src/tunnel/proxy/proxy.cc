/*
 * Builds the proxy object for a configuration and carries each work connection to a plugin or to
 * the local service. NewProxy picks between a proxy that serves streams and one whose start always
 * fails. Run creates the plugin if one is configured, InWorkConn packs settings and stream into a
 * job, and HandleTCPWorkConnection does the work. The job holds what it needs itself, so a
 * connection can go on after its proxy was closed.
 */
#include "tunnel/proxy/proxy.h"

#include "tunnel/proxy/proxy_protocol.h"
#include "tunnel/transport/dial.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/join.h"
#include "tunnel/wire/snappy_stream.h"

namespace ph::proxy {

namespace asio = boost::asio;

namespace {

// tcp, tcpmux, http, https and stcp: a plugin or the local service per work connection.
class StreamProxy final : public Proxy {
 public:
  StreamProxy(BaseProxy base, std::shared_ptr<const tunnel_config::ProxyConf> cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)) {}

  // An error here becomes the proxy's start error. Without a plugin there is nothing to prepare;
  // the local service is dialed per connection, so one that is down doesn't stop the proxy from
  // starting.
  Status Run() override {
    const tunnel_config::LocalSvrConf& local = cfg_->base.local_svr;
    if (local.plugin.empty()) return Status::Ok();
    // A missing registry is reported like an unknown plugin name, so the status shows the name
    // from the configuration.
    if (base_.plugins == nullptr) return plugin::NotRegisteredError(local.plugin);
    Result<std::shared_ptr<plugin::Plugin>> created =
        base_.plugins->Create(local.plugin, local.plugin_params);
    if (!created.ok()) return created.error();
    plugin_ = *created;
    return Status::Ok();
  }

  asio::awaitable<void> InWorkConn(std::shared_ptr<net::Stream> conn,
                                   wire::StartWorkConn start) override {
    WorkConnJob job;
    job.local = cfg_->base.local_svr;
    // Shares ownership, so the plugin object outlives Close for as long as a connection is using
    // it.
    job.plugin = plugin_;
    job.use_encryption = cfg_->base.use_encryption;
    job.use_compression = cfg_->base.use_compression;
    job.proxy_protocol_version = cfg_->base.proxy_protocol_version;
    // One bucket is shared by all connections of this proxy: the bandwidth limit holds for their
    // sum, not for each.
    job.limiter = base_.limiter;
    job.work_conn = std::move(conn);
    job.encryption_key = base_.client_cfg.token;
    job.start = std::move(start);
    job.xl = base_.xl;
    co_await HandleTCPWorkConnection(std::move(job));
  }

  asio::awaitable<void> Close() override {
    std::shared_ptr<plugin::Plugin> plugin;
    // Emptied before the suspension below, so a second Close finds nothing and can't close the
    // plugin twice.
    plugin.swap(plugin_);
    if (plugin) (void)co_await plugin->Close();
  }

 private:
  BaseProxy base_;
  std::shared_ptr<const tunnel_config::ProxyConf> cfg_;
  // Null until Run has created it, and for good when no plugin is configured; a null plugin sends
  // connections to the local service.
  std::shared_ptr<plugin::Plugin> plugin_;
};

// A proxy this build cannot serve yet: registration succeeds on the server, Run fails, and the
// status machine retries it like any other start error.
class UnsupportedProxy final : public Proxy {
 public:
  explicit UnsupportedProxy(std::string reason) : reason_(std::move(reason)) {}
  Status Run() override { return Error(reason_); }
  // A proxy whose Run fails doesn't get to running, but a stream handed in anyway is still closed
  // so that its peer isn't left waiting.
  asio::awaitable<void> InWorkConn(std::shared_ptr<net::Stream> conn,
                                   wire::StartWorkConn) override {
    (void)co_await conn->Close();
  }
  asio::awaitable<void> Close() override { co_return; }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<Proxy> NewProxy(asio::any_io_executor executor,
                                std::shared_ptr<const tunnel_config::ProxyConf> cfg,
                                const tunnel_config::ClientCommonConf& client_cfg,
                                int32_t server_udp_port, log::Logger xl,
                                const plugin::Registry* plugins) {
  const std::string& kind = cfg->base.proxy_type;
  // Only these types are singled out; any other value falls through to the stream proxy.
  if (kind == "udp" || kind == "sudp" || kind == "xtcp") {
    return std::make_shared<UnsupportedProxy>("proxy type [" + kind +
                                              "] is not supported by this build yet");
  }
  if (!cfg->base.health_check.health_check_type.empty()) {
    return std::make_shared<UnsupportedProxy>("health checks are not supported by this build yet");
  }
  BaseProxy base;
  base.executor = std::move(executor);
  base.client_cfg = client_cfg;
  base.server_udp_port = server_udp_port;
  // A limit of zero or less leaves the limiter null, which means unlimited.
  if (int64_t limit = cfg->base.bandwidth_limit.Bytes(); limit > 0) {
    base.limiter = std::make_shared<TokenBucket>(limit);
  }
  base.xl = std::move(xl);
  base.plugins = plugins;
  return std::make_shared<StreamProxy>(std::move(base), std::move(cfg));
}

// Takes the job by value so that the coroutine frame owns it across suspensions. The layers are
// stacked from the transport up: limiter, encryption, compression.
asio::awaitable<void> HandleTCPWorkConnection(WorkConnJob job) {
  const log::Logger& xl = job.xl;
  // Kept beside the wrapped stream for the plugin, for the addresses in the log, and for closing
  // when a layer can't be built.
  std::shared_ptr<net::Stream> raw = job.work_conn;
  std::shared_ptr<net::Stream> stream = raw;
  // Sits directly on the transport, so the limit counts bytes after compression and encryption.
  if (job.limiter) stream = NewLimitedStream(raw, job.limiter);
  xl.Trace("handle tcp work connection, use_encryption: {}, use_compression: {}",
           job.use_encryption, job.use_compression);
  if (job.use_encryption) {
    Result<std::shared_ptr<net::Stream>> encrypted =
        wire::WithEncryption(stream, job.encryption_key);
    if (!encrypted.ok()) {
      (void)co_await raw->Close();
      xl.Error("create encryption stream error: {}", encrypted.error().message);
      co_return;
    }
    stream = *encrypted;
  }
  // On top of encryption, so outgoing data is compressed first; encrypted bytes would hardly
  // shrink.
  if (job.use_compression) stream = wire::WithCompression(stream);

  std::string extra;
  if (!job.proxy_protocol_version.empty()) {
    extra = BuildProxyProtocolHeader(job.proxy_protocol_version, job.start.src_addr,
                                     job.start.src_port, job.start.dst_addr, job.start.dst_port);
  }

  // The plugin takes over both streams, including closing them, and decides what to do with the
  // header.
  if (job.plugin) {
    xl.Debug("handle by plugin: {}", job.plugin->Name());
    co_await job.plugin->Handle(stream, raw, std::move(extra));
    xl.Debug("handle by plugin finished");
    co_return;
  }

  transport::TcpDialOptions options;
  options.timeout = kLocalDialTimeout;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<std::shared_ptr<net::TcpStream>> local = co_await transport::DialTcp(
      executor, job.local.local_ip, static_cast<uint16_t>(job.local.local_port), options);
  if (!local.ok()) {
    (void)co_await stream->Close();
    xl.Error("connect to local service [{}:{}] error: {}", job.local.local_ip, job.local.local_port,
             local.error().message);
    co_return;
  }
  std::shared_ptr<net::Stream> local_conn = *local;
  xl.Debug("join connections, localConn(l[{}] r[{}]) workConn(l[{}] r[{}])",
           local_conn->LocalAddress().ToString(), local_conn->RemoteAddress().ToString(),
           raw->LocalAddress().ToString(), raw->RemoteAddress().ToString());
  // Must be written before Join starts, or payload could reach the local service ahead of the
  // header.
  if (!extra.empty()) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(extra.data()), extra.size());
    Result<size_t> written = co_await local_conn->Write(bytes);
    // Join has not taken over yet, so both ends have to be closed here.
    if (!written.ok()) {
      (void)co_await local_conn->Close();
      (void)co_await stream->Close();
      xl.Error("write extraInfo to local conn error: {}", written.error().message);
      co_return;
    }
  }
  (void)co_await wire::Join(local_conn, stream);
  // Reached only when the joined streams are done, so the caller's task lasts as long as the
  // connection.
  xl.Debug("join connections closed");
}

}  // namespace ph::proxy
