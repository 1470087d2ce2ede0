#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ph::proxy {

// The PROXY protocol header a work connection sends to the local service before any payload, so
// the service learns the outside client's address. `version` is "v1" (text) or "v2" (binary).
// The family is TCP over IPv4 when the source address contains ".", else TCP over IPv6; an empty
// destination address means 127.0.0.1. Returns "" (no header) for an empty version, an empty
// source address or a zero source port, an unknown version, or an address that does not parse or
// does not fit the family.
std::string BuildProxyProtocolHeader(std::string_view version, std::string_view src_addr,
                                     uint16_t src_port, std::string_view dst_addr,
                                     uint16_t dst_port);

}  // namespace ph::proxy
