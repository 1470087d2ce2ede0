#pragma once

#include <string>
#include <string_view>

#include "net/result.h"

namespace ph {

// Standard base64 (RFC 4648 alphabet, with padding).
std::string Base64Encode(std::string_view data);
// Strict decoder: the length must be a multiple of 4, padding only at the end, and no other
// characters. Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Standard base32 (RFC 4648 alphabet, with padding).
std::string Base32Encode(std::string_view data);

std::string HexEncode(std::string_view data);

// Bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace ph
