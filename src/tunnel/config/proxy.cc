/*
 * Implements the checks, comparison, message conversion and default records for proxies and
 * visitors. For proxies, the public ProxyConf methods handle the shared base settings first and
 * then call a virtual hook (CheckKind, CompareKind or MarshalKind) for what the concrete class
 * adds. Visitors add no members of their own, so their check and comparison need only the base.
 * The two factory functions map a kind name to its class and return null for a name they do not
 * know.
 */
#include "tunnel/config/proxy.h"

#include <typeinfo>

namespace ph::tunnel_config {

namespace {

constexpr std::string_view kDefaultLocalIp = "127.0.0.1";

// Written out by hand because BandwidthQuantity has Equal but no operator==, so a defaulted
// comparison would not compile. A new BaseProxyConf member must be added here too, or Compare will
// miss changes to it. Limits count as equal by bytes, so "1MB" matches "1024KB".
bool BaseEqual(const BaseProxyConf& a, const BaseProxyConf& b) {
  return a.proxy_name == b.proxy_name && a.proxy_type == b.proxy_type &&
         a.use_encryption == b.use_encryption && a.use_compression == b.use_compression &&
         a.group == b.group && a.group_key == b.group_key &&
         a.proxy_protocol_version == b.proxy_protocol_version &&
         a.bandwidth_limit.Equal(b.bandwidth_limit) && a.metas == b.metas &&
         a.local_svr == b.local_svr && a.health_check == b.health_check;
}

// Shared by the http, https and tcpmux kinds; one custom domain or a subdomain is enough, and both
// together are accepted.
Status CheckDomain(const DomainConf& domain) {
  if (domain.custom_domains.empty() && domain.subdomain.empty()) {
    return Error("custom_domains and subdomain should set at least one of them");
  }
  return Status::Ok();
}

}  // namespace

Status ProxyConf::CheckForCli() const {
  const std::string& version = base.proxy_protocol_version;
  if (!version.empty() && version != "v1" && version != "v2") {
    return Error("no support proxy protocol version: " + version);
  }
  // With a plugin set, the local address and port are not looked at and may stay empty and 0.
  if (base.local_svr.plugin.empty()) {
    if (base.local_svr.local_ip.empty()) return Error("local ip or plugin is required");
    if (base.local_svr.local_port <= 0) return Error("error local_port");
  }
  const std::string& check = base.health_check.health_check_type;
  if (!check.empty() && check != "tcp" && check != "http") {
    return Error("unsupport health check type");
  }
  if (check == "http" && base.health_check.health_check_url.empty()) {
    return Error("health_check_url is required for health check type 'http'");
  }
  // The kind's own check runs last, so its error shows only once the base settings pass.
  return CheckKind();
}

bool ProxyConf::Compare(const ProxyConf& other) const {
  // The order matters: CompareKind casts `other` to its own class without checking, which is valid
  // only after the typeid test has shown both objects to have the same concrete type.
  return typeid(*this) == typeid(other) && BaseEqual(base, other.base) && CompareKind(other);
}

// Overwrites the shared members, then lets the kind add its own. Members belonging to other kinds
// are left as they were in `msg`, so a reused message would keep old values there.
void ProxyConf::MarshalToMsg(wire::NewProxy& msg) const {
  msg.proxy_name = base.proxy_name;
  msg.proxy_type = base.proxy_type;
  msg.use_encryption = base.use_encryption;
  msg.use_compression = base.use_compression;
  msg.group = base.group;
  msg.group_key = base.group_key;
  msg.metas = base.metas;
  MarshalKind(msg);
}

bool TCPProxyConf::CompareKind(const ProxyConf& other) const {
  return remote_port == static_cast<const TCPProxyConf&>(other).remote_port;
}
void TCPProxyConf::MarshalKind(wire::NewProxy& msg) const { msg.remote_port = remote_port; }

bool UDPProxyConf::CompareKind(const ProxyConf& other) const {
  return remote_port == static_cast<const UDPProxyConf&>(other).remote_port;
}
void UDPProxyConf::MarshalKind(wire::NewProxy& msg) const { msg.remote_port = remote_port; }

Status HTTPProxyConf::CheckKind() const { return CheckDomain(domain); }
bool HTTPProxyConf::CompareKind(const ProxyConf& other) const {
  const auto& o = static_cast<const HTTPProxyConf&>(other);
  // A new HTTPProxyConf member has to be added to this comparison, and to MarshalKind if the
  // server needs it.
  return domain == o.domain && locations == o.locations && http_user == o.http_user &&
         http_pwd == o.http_pwd && host_header_rewrite == o.host_header_rewrite &&
         route_by_http_user == o.route_by_http_user && headers == o.headers;
}
void HTTPProxyConf::MarshalKind(wire::NewProxy& msg) const {
  msg.custom_domains = domain.custom_domains;
  msg.subdomain = domain.subdomain;
  msg.locations = locations;
  msg.host_header_rewrite = host_header_rewrite;
  msg.http_user = http_user;
  msg.http_pwd = http_pwd;
  msg.headers = headers;
  msg.route_by_http_user = route_by_http_user;
}

Status HTTPSProxyConf::CheckKind() const { return CheckDomain(domain); }
bool HTTPSProxyConf::CompareKind(const ProxyConf& other) const {
  return domain == static_cast<const HTTPSProxyConf&>(other).domain;
}
void HTTPSProxyConf::MarshalKind(wire::NewProxy& msg) const {
  msg.custom_domains = domain.custom_domains;
  msg.subdomain = domain.subdomain;
}

Status TCPMuxProxyConf::CheckKind() const {
  if (Status s = CheckDomain(domain); !s.ok()) return s;
  // An empty multiplexer fails as well, so a record fresh from DefaultProxyConf must have it set
  // before it can pass.
  if (multiplexer != "httpconnect") {
    return Error("parse conf error: incorrect multiplexer [" + multiplexer + "]");
  }
  return Status::Ok();
}
bool TCPMuxProxyConf::CompareKind(const ProxyConf& other) const {
  const auto& o = static_cast<const TCPMuxProxyConf&>(other);
  return domain == o.domain && multiplexer == o.multiplexer &&
         route_by_http_user == o.route_by_http_user;
}
void TCPMuxProxyConf::MarshalKind(wire::NewProxy& msg) const {
  msg.custom_domains = domain.custom_domains;
  msg.subdomain = domain.subdomain;
  msg.multiplexer = multiplexer;
  msg.route_by_http_user = route_by_http_user;
}

// Kind names match exactly, including case. The result is a starting point, not a valid record:
// local_port is still 0, which CheckForCli rejects unless a plugin is set.
std::unique_ptr<ProxyConf> DefaultProxyConf(std::string_view kind) {
  std::unique_ptr<ProxyConf> conf;
  if (kind == "tcp") {
    conf = std::make_unique<TCPProxyConf>();
  } else if (kind == "udp") {
    conf = std::make_unique<UDPProxyConf>();
  } else if (kind == "http") {
    conf = std::make_unique<HTTPProxyConf>();
  } else if (kind == "https") {
    conf = std::make_unique<HTTPSProxyConf>();
  } else if (kind == "tcpmux") {
    conf = std::make_unique<TCPMuxProxyConf>();
  } else if (kind == "stcp") {
    // Kept in a variable of the concrete type first, because `role` is not a member of ProxyConf.
    auto c = std::make_unique<STCPProxyConf>();
    c->role = "server";
    conf = std::move(c);
  } else if (kind == "xtcp") {
    auto c = std::make_unique<XTCPProxyConf>();
    c->role = "server";
    conf = std::move(c);
  } else if (kind == "sudp") {
    auto c = std::make_unique<SUDPProxyConf>();
    c->role = "server";
    conf = std::move(c);
  } else {
    return nullptr;
  }
  conf->base.proxy_type = std::string(kind);
  conf->base.local_svr.local_ip = std::string(kDefaultLocalIp);
  return conf;
}

// A new record from DefaultVisitorConf fails at the first test, because its role is empty until
// the caller sets it.
Status VisitorConf::Check() const {
  if (base.role != "visitor") return Error("invalid role");
  if (base.bind_addr.empty()) return Error("bind_addr shouldn't be empty");
  if (base.bind_port <= 0) return Error("bind_port is required");
  return Status::Ok();
}

bool VisitorConf::Compare(const VisitorConf& other) const {
  // The kind is compared through typeid because base.proxy_type may be empty: DefaultVisitorConf
  // does not fill it in.
  return typeid(*this) == typeid(other) && base == other.base;
}

std::unique_ptr<VisitorConf> DefaultVisitorConf(std::string_view kind) {
  if (kind == "stcp") return std::make_unique<STCPVisitorConf>();
  if (kind == "xtcp") return std::make_unique<XTCPVisitorConf>();
  if (kind == "sudp") return std::make_unique<SUDPVisitorConf>();
  return nullptr;
}

}  // namespace ph::tunnel_config
