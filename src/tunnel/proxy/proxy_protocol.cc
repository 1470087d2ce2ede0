/*
 * Builds the bytes sent ahead of the payload to tell a local service who the outside client is.
 * The source address alone picks the family, both addresses are parsed into that family, and the
 * result is written as a text line or a binary block. Each failure gives an empty string, the same
 * as when no version is set.
 */
#include "tunnel/proxy/proxy_protocol.h"

#include <boost/asio/ip/address.hpp>

#include <optional>

namespace ph::proxy {
namespace {

namespace ip = boost::asio::ip;

// The 12-byte signature that starts every version 2 header.
constexpr char kV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";
// Given explicitly because the signature holds a zero byte, at which a length taken from the C
// string would stop.
constexpr size_t kV2SignatureSize = 12;
constexpr uint8_t kV2Proxy = 0x21;   // version 2, command PROXY
constexpr uint8_t kTcpOverIPv4 = 0x11;
constexpr uint8_t kTcpOverIPv6 = 0x21;

std::optional<ip::address> Parse(std::string_view text, bool v4) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (v4) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    if (!a.is_v4()) return std::nullopt;
  } else if (a.is_v4()) {
    a = ip::make_address_v6(ip::v4_mapped, a.to_v4());
  }
  return a;
}

// High byte first: 5555 is 0x15B3 and goes out as 0x15, 0xB3.
void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

template <typename Bytes>
void PutBytes(std::string& out, const Bytes& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string BuildProxyProtocolHeader(std::string_view version, std::string_view src_addr,
                                     uint16_t src_port, std::string_view dst_addr,
                                     uint16_t dst_port) {
  if (version.empty() || src_addr.empty() || src_port == 0) return "";
  if (version != "v1" && version != "v2") return "";
  if (dst_addr.empty()) dst_addr = "127.0.0.1";
  const bool v4 = src_addr.find('.') != std::string_view::npos;
  auto src = Parse(src_addr, v4);
  auto dst = Parse(dst_addr, v4);
  if (!src || !dst) return "";

  std::string out;
  if (version == "v1") {
    out = std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + src->to_string() + " " +
          dst->to_string() + " " + std::to_string(src_port) + " " + std::to_string(dst_port) +
          "\r\n";
    return out;
  }
  out.assign(kV2Signature, kV2SignatureSize);
  out += static_cast<char>(kV2Proxy);
  out += static_cast<char>(v4 ? kTcpOverIPv4 : kTcpOverIPv6);
  // Two 4-byte addresses and two 2-byte ports make 12; with 16-byte addresses it is 36.
  PutPort(out, v4 ? 12 : 36);  // address block length
  if (v4) {
    PutBytes(out, src->to_v4().to_bytes());
    PutBytes(out, dst->to_v4().to_bytes());
  } else {
    PutBytes(out, src->to_v6().to_bytes());
    PutBytes(out, dst->to_v6().to_bytes());
  }
  PutPort(out, src_port);
  PutPort(out, dst_port);
  return out;
}

}  // namespace ph::proxy
