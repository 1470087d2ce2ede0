#pragma once

// CRC-32C (Castagnoli) and the masked form used by the Snappy framing format.

#include <cstdint>
#include <span>

namespace ph::wire {

uint32_t Crc32c(std::span<const uint8_t> data);
// ((crc >> 15) | (crc << 17)) + 0xa282ead8
uint32_t MaskedCrc32c(std::span<const uint8_t> data);

}  // namespace ph::wire
