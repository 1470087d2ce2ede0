#pragma once

// Proxy and visitor settings: one record per published service (proxy) or per visitor, their
// defaults, checks, change comparison and conversion into the NewProxy message.
//
// Records are plain values owned by whoever builds them; the tunnel client only reads them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/result.h"
#include "tunnel/config/bandwidth.h"
#include "tunnel/wire/msg.h"

namespace ph::tunnel_config {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// The local service a proxy forwards to; unused when a plugin is set.
struct LocalSvrConf {
  std::string local_ip;
  int32_t local_port = 0;
  std::string plugin;
  StringMap plugin_params;  // JSON key "PluginParams"
  bool operator==(const LocalSvrConf&) const = default;
};

struct HealthCheckConf {
  std::string health_check_type;  // "", "tcp" or "http"
  int32_t health_check_timeout_s = 0;
  int32_t health_check_max_failed = 0;
  int32_t health_check_interval_s = 0;
  std::string health_check_url;
  std::string health_check_addr;  // derived address for "tcp" checks
  bool operator==(const HealthCheckConf&) const = default;
};

struct BaseProxyConf {
  std::string proxy_name;  // key "name"
  std::string proxy_type;  // key "type"
  bool use_encryption = false;
  bool use_compression = false;
  std::string group;
  std::string group_key;
  std::string proxy_protocol_version;  // "", "v1" or "v2"
  BandwidthQuantity bandwidth_limit;
  StringMap metas;
  LocalSvrConf local_svr;
  HealthCheckConf health_check;
};

struct DomainConf {
  StringList custom_domains;
  std::string subdomain;
  bool operator==(const DomainConf&) const = default;
};

// Settings of one proxy. The kind is fixed by the concrete class.
class ProxyConf {
 public:
  virtual ~ProxyConf() = default;

  // Client-side checks, first failure wins.
  Status CheckForCli() const;
  // True when `other` is of the same kind with equal base and kind members (lists compare in
  // order).
  bool Compare(const ProxyConf& other) const;
  const BaseProxyConf& GetBaseInfo() const { return base; }
  // Fills the members of `msg` this proxy sends to the server; local-only settings (PROXY
  // protocol, bandwidth limit, local service, plugin, health check, role) are never sent.
  void MarshalToMsg(wire::NewProxy& msg) const;
  virtual std::unique_ptr<ProxyConf> Clone() const = 0;

  BaseProxyConf base;

 protected:
  virtual Status CheckKind() const { return Status::Ok(); }
  virtual bool CompareKind(const ProxyConf& other) const = 0;  // other has the same type
  virtual void MarshalKind(wire::NewProxy& msg) const = 0;
};

// Defines the clone of a concrete kind.
template <typename Derived>
class ProxyConfKind : public ProxyConf {
 public:
  std::unique_ptr<ProxyConf> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

class TCPProxyConf final : public ProxyConfKind<TCPProxyConf> {
 public:
  int32_t remote_port = 0;

 protected:
  bool CompareKind(const ProxyConf& other) const override;
  void MarshalKind(wire::NewProxy& msg) const override;
};

class UDPProxyConf final : public ProxyConfKind<UDPProxyConf> {
 public:
  int32_t remote_port = 0;

 protected:
  bool CompareKind(const ProxyConf& other) const override;
  void MarshalKind(wire::NewProxy& msg) const override;
};

class HTTPProxyConf final : public ProxyConfKind<HTTPProxyConf> {
 public:
  DomainConf domain;
  StringList locations;
  std::string http_user;
  std::string http_pwd;
  std::string host_header_rewrite;
  StringMap headers;
  std::string route_by_http_user;

 protected:
  Status CheckKind() const override;
  bool CompareKind(const ProxyConf& other) const override;
  void MarshalKind(wire::NewProxy& msg) const override;
};

class HTTPSProxyConf final : public ProxyConfKind<HTTPSProxyConf> {
 public:
  DomainConf domain;

 protected:
  Status CheckKind() const override;
  bool CompareKind(const ProxyConf& other) const override;
  void MarshalKind(wire::NewProxy& msg) const override;
};

class TCPMuxProxyConf final : public ProxyConfKind<TCPMuxProxyConf> {
 public:
  DomainConf domain;
  std::string route_by_http_user;
  std::string multiplexer;  // must be "httpconnect"

 protected:
  Status CheckKind() const override;
  bool CompareKind(const ProxyConf& other) const override;
  void MarshalKind(wire::NewProxy& msg) const override;
};

// Shared shape of the secret-key kinds ("stcp", "xtcp", "sudp").
template <typename Derived>
class SecretProxyConf : public ProxyConfKind<Derived> {
 public:
  std::string role;  // must be "server"
  std::string sk;    // the secret a visitor must present

 protected:
  Status CheckKind() const override {
    if (role != "server") return Error("role should be 'server'");
    return Status::Ok();
  }
  bool CompareKind(const ProxyConf& other) const override {
    const auto& o = static_cast<const Derived&>(other);
    return role == o.role && sk == o.sk;
  }
  void MarshalKind(wire::NewProxy& msg) const override { msg.sk = sk; }
};

class STCPProxyConf final : public SecretProxyConf<STCPProxyConf> {};
class XTCPProxyConf final : public SecretProxyConf<XTCPProxyConf> {};
class SUDPProxyConf final : public SecretProxyConf<SUDPProxyConf> {};

// Proxy settings of a client, by proxy name.
using ProxyConfMap = std::map<std::string, std::shared_ptr<const ProxyConf>>;

// A new record of `kind` ("tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp") with
// type = kind, local_ip = "127.0.0.1" and, for the secret-key kinds, role = "server"; null for an
// unknown kind.
std::unique_ptr<ProxyConf> DefaultProxyConf(std::string_view kind);

// ---------------------------------------------------------------------------------------------
// Visitors

struct BaseVisitorConf {
  std::string proxy_name;  // key "name"
  std::string proxy_type;  // key "type"
  bool use_encryption = false;
  bool use_compression = false;
  std::string role;  // must be "visitor"
  std::string sk;
  std::string server_name;  // name of the proxy to visit
  std::string bind_addr;
  int32_t bind_port = 0;
  bool operator==(const BaseVisitorConf&) const = default;
};

class VisitorConf {
 public:
  virtual ~VisitorConf() = default;
  Status Check() const;
  bool Compare(const VisitorConf& other) const;
  const BaseVisitorConf& GetBaseInfo() const { return base; }
  virtual std::unique_ptr<VisitorConf> Clone() const = 0;

  BaseVisitorConf base;
};

template <typename Derived>
class VisitorConfKind : public VisitorConf {
 public:
  std::unique_ptr<VisitorConf> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

class STCPVisitorConf final : public VisitorConfKind<STCPVisitorConf> {};
class XTCPVisitorConf final : public VisitorConfKind<XTCPVisitorConf> {};
class SUDPVisitorConf final : public VisitorConfKind<SUDPVisitorConf> {};

using VisitorConfMap = std::map<std::string, std::shared_ptr<const VisitorConf>>;

// A new empty record of the visitor kind ("stcp", "xtcp", "sudp"); null for an unknown kind.
std::unique_ptr<VisitorConf> DefaultVisitorConf(std::string_view kind);

}  // namespace ph::tunnel_config
