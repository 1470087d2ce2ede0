/*
 * Computes CRC-32C, either with the processor's crc32 instruction or with lookup tables built at
 * compile time. Crc32c picks the path at run time, and both start from all ones and invert the
 * result, so they agree on every input. MaskedCrc32c builds on that result.
 */
#include "tunnel/wire/crc32c.h"

#include <array>
#include <cstring>

namespace ph::wire {

namespace {

constexpr uint32_t kPolynomial = 0x82f63b78;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> kTables = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  // Appending a zero byte to the input is one table step, so each table follows from the one
  // before it.
  for (uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}();

#if defined(__x86_64__)
// The SSE 4.2 crc32 instruction computes exactly this polynomial, 8 bytes per step.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t n) {
  uint64_t crc = 0xffffffff;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc = __builtin_ia32_crc32di(crc, word);
    p += 8;
    n -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so nothing is lost here.
  uint32_t crc32 = static_cast<uint32_t>(crc);
  while (n-- > 0) crc32 = __builtin_ia32_crc32qi(crc32, *p++);
  return crc32 ^ 0xffffffff;
}

bool HasHardwareCrc() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data) {
#if defined(__x86_64__)
  if (HasHardwareCrc()) return Crc32cHardware(data.data(), data.size());
#endif
  uint32_t crc = 0xffffffff;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    // Bytes are assembled explicitly, low byte first, so the result does not depend on the host's
    // byte order. The first byte has seven more after it in the block and therefore uses table 7.
    uint32_t lo =
        crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
          kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
  return crc ^ 0xffffffff;
}

uint32_t MaskedCrc32c(std::span<const uint8_t> data) {
  uint32_t crc = Crc32c(data);
  // Rotates right by 15 and adds modulo 2^32; empty input has CRC 0 and so gives 0xa282ead8.
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8;
}

}  // namespace ph::wire
