#pragma once

// The tunnel protocol's message records. Each record has a one-byte type tag and is carried as a
// JSON object whose members use the keys below, in the order listed; members holding their empty
// value (empty text, 0, false, empty map or list, absent address) are left out.
//
// Records are plain values: copy them freely, share them read-only across tasks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/fields.h"
#include "net/result.h"

namespace ph::wire {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// A UDP address inside UDPPacket. Always written with all three members "IP", "Port", "Zone".
struct UdpAddr {
  std::string ip;  // dotted or colon notation; empty for none
  int32_t port = 0;
  std::string zone;  // IPv6 zone, usually empty
  bool operator==(const UdpAddr&) const = default;
};

// Each record lists its members once, in wire order, in its field table (PH_FIELDS); the encoder
// and the decoder both walk that list.

struct Login {
  static constexpr uint8_t kType = 'o';
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  std::string privilege_key;
  int64_t timestamp = 0;
  std::string run_id;
  StringMap metas;
  int32_t pool_count = 0;
  PH_FIELDS(v("version", self.version), v("hostname", self.hostname), v("os", self.os),
            v("arch", self.arch), v("user", self.user), v("privilege_key", self.privilege_key),
            v("timestamp", self.timestamp), v("run_id", self.run_id), v("metas", self.metas),
            v("pool_count", self.pool_count))
  bool operator==(const Login&) const = default;
};

struct LoginResp {
  static constexpr uint8_t kType = '1';
  std::string version;
  std::string run_id;
  int32_t server_udp_port = 0;
  std::string error;
  PH_FIELDS(v("version", self.version), v("run_id", self.run_id),
            v("server_udp_port", self.server_udp_port), v("error", self.error))
  bool operator==(const LoginResp&) const = default;
};

struct NewProxy {
  static constexpr uint8_t kType = 'p';
  std::string proxy_name;
  std::string proxy_type;
  bool use_encryption = false;
  bool use_compression = false;
  std::string group;
  std::string group_key;
  StringMap metas;
  int32_t remote_port = 0;
  StringList custom_domains;
  std::string subdomain;
  StringList locations;
  std::string http_user;
  std::string http_pwd;
  std::string host_header_rewrite;
  StringMap headers;
  std::string route_by_http_user;
  std::string sk;
  std::string multiplexer;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("proxy_type", self.proxy_type),
            v("use_encryption", self.use_encryption), v("use_compression", self.use_compression),
            v("group", self.group), v("group_key", self.group_key), v("metas", self.metas),
            v("remote_port", self.remote_port), v("custom_domains", self.custom_domains),
            v("subdomain", self.subdomain), v("locations", self.locations),
            v("http_user", self.http_user), v("http_pwd", self.http_pwd),
            v("host_header_rewrite", self.host_header_rewrite), v("headers", self.headers),
            v("route_by_http_user", self.route_by_http_user), v("sk", self.sk),
            v("multiplexer", self.multiplexer))
  bool operator==(const NewProxy&) const = default;
};

struct NewProxyResp {
  static constexpr uint8_t kType = '2';
  std::string proxy_name;
  std::string remote_addr;
  std::string error;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("remote_addr", self.remote_addr),
            v("error", self.error))
  bool operator==(const NewProxyResp&) const = default;
};

struct CloseProxy {
  static constexpr uint8_t kType = 'c';
  std::string proxy_name;
  PH_FIELDS(v("proxy_name", self.proxy_name))
  bool operator==(const CloseProxy&) const = default;
};

struct NewWorkConn {
  static constexpr uint8_t kType = 'w';
  std::string run_id;
  std::string privilege_key;
  int64_t timestamp = 0;
  PH_FIELDS(v("run_id", self.run_id), v("privilege_key", self.privilege_key),
            v("timestamp", self.timestamp))
  bool operator==(const NewWorkConn&) const = default;
};

struct ReqWorkConn {
  static constexpr uint8_t kType = 'r';
  PH_FIELDS((void)self, (void)v)
  bool operator==(const ReqWorkConn&) const = default;
};

struct StartWorkConn {
  static constexpr uint8_t kType = 's';
  std::string proxy_name;
  std::string src_addr;
  std::string dst_addr;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::string error;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("src_addr", self.src_addr),
            v("dst_addr", self.dst_addr), v("src_port", self.src_port),
            v("dst_port", self.dst_port), v("error", self.error))
  bool operator==(const StartWorkConn&) const = default;
};

struct NewVisitorConn {
  static constexpr uint8_t kType = 'v';
  std::string proxy_name;
  std::string sign_key;
  int64_t timestamp = 0;
  bool use_encryption = false;
  bool use_compression = false;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("sign_key", self.sign_key),
            v("timestamp", self.timestamp), v("use_encryption", self.use_encryption),
            v("use_compression", self.use_compression))
  bool operator==(const NewVisitorConn&) const = default;
};

struct NewVisitorConnResp {
  static constexpr uint8_t kType = '3';
  std::string proxy_name;
  std::string error;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("error", self.error))
  bool operator==(const NewVisitorConnResp&) const = default;
};

struct Ping {
  static constexpr uint8_t kType = 'h';
  std::string privilege_key;
  int64_t timestamp = 0;
  PH_FIELDS(v("privilege_key", self.privilege_key), v("timestamp", self.timestamp))
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr uint8_t kType = '4';
  std::string error;
  PH_FIELDS(v("error", self.error))
  bool operator==(const Pong&) const = default;
};

struct UDPPacket {
  static constexpr uint8_t kType = 'u';
  std::string content;  // the datagram in standard base64
  std::optional<UdpAddr> local_addr;
  std::optional<UdpAddr> remote_addr;
  PH_FIELDS(v("c", self.content), v("l", self.local_addr), v("r", self.remote_addr))
  bool operator==(const UDPPacket&) const = default;
};

struct NatHoleVisitor {
  static constexpr uint8_t kType = 'i';
  std::string proxy_name;
  std::string sign_key;
  int64_t timestamp = 0;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("sign_key", self.sign_key),
            v("timestamp", self.timestamp))
  bool operator==(const NatHoleVisitor&) const = default;
};

struct NatHoleClient {
  static constexpr uint8_t kType = 'n';
  std::string proxy_name;
  std::string sid;
  PH_FIELDS(v("proxy_name", self.proxy_name), v("sid", self.sid))
  bool operator==(const NatHoleClient&) const = default;
};

struct NatHoleResp {
  static constexpr uint8_t kType = 'm';
  std::string sid;
  std::string visitor_addr;
  std::string client_addr;
  std::string error;
  PH_FIELDS(v("sid", self.sid), v("visitor_addr", self.visitor_addr),
            v("client_addr", self.client_addr), v("error", self.error))
  bool operator==(const NatHoleResp&) const = default;
};

struct NatHoleClientDetectOK {
  static constexpr uint8_t kType = 'd';
  PH_FIELDS((void)self, (void)v)
  bool operator==(const NatHoleClientDetectOK&) const = default;
};

struct NatHoleSid {
  static constexpr uint8_t kType = '5';
  std::string sid;
  PH_FIELDS(v("sid", self.sid))
  bool operator==(const NatHoleSid&) const = default;
};

// Any record of the catalogue. Only catalogue records can be held, so a record without a type
// byte cannot be written.
using Message =
    std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                 StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                 NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleClientDetectOK, NatHoleSid>;

// Type byte of a message.
uint8_t TypeByte(const Message& message);
// True when `type` names a record of the catalogue.
bool IsKnownType(uint8_t type);
// Name of the record kind ("Login", ...), for logs.
std::string_view KindName(const Message& message);

// JSON body of a record (compact, members in wire order, empty members left out). Never fails:
// text that is not valid UTF-8 is written with replacement characters.
std::string EncodeBody(const Message& message);
template <typename T>
std::string EncodeBody(const T& record) {
  return EncodeBody(Message(record));
}

// Decodes a JSON body into `record`: members absent from the body (or JSON null) keep their
// values, unknown members are ignored, keys match exactly or else ignoring ASCII case. A body that
// is not JSON, is not an object (JSON null alone is accepted and changes nothing), or holds a
// member of the wrong type or range fails; members decoded before the failure stay decoded.
template <typename T>
Status DecodeBody(std::string_view body, T& record);

// A new record of the kind named by `type`, decoded from `body`.
Result<Message> DecodeMessage(uint8_t type, std::string_view body);

}  // namespace ph::wire
