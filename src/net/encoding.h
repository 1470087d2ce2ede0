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

// Text from a peer (a console's or a tunnel server's error message) made safe to print or log:
// every control character (C0, DEL, and the C1 range in UTF-8), line breaks included, becomes a
// visible escape such as "\x1b", so that a peer cannot move the cursor, recolour the terminal or
// forge log lines. Everything else is kept as it is.
std::string SanitizeRemoteText(std::string_view text);

// Bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace ph
