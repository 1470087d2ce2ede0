#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ph::console {

// Size text to bytes: "100MiB" → 104857600, "5 GiB" → 5368709120, "100MB" → 100 (only the
// binary units kib..eib scale), anything without exactly a number and a unit → 0.
int64_t GetBytes(std::string_view text);

// Bytes to a size text with two decimals and binary units: "512 B", "1.50 KiB", "2 GiB".
std::string BytesConvert(uint64_t bytes);

// n characters from [a-z0-9] drawn from the process's generator (seeded at start).
std::string RandIDWithLength(int n);

// Free-tier sub-domain: five random characters, "-", the address with "." as "-".
std::string GetSubDomain(std::string_view ip);

// Stable machine identifier: the hardware product UUID, else the machine id as 8-4-4-4-12, else
// the boot id; "" when none is readable. Roots come from HOST_SYS, HOST_ETC and HOST_PROC.
std::string GetHostID();

// Seeds the process-wide generator used by RandIDWithLength (called once at start).
void SeedRandom(uint64_t seed);

}  // namespace ph::console
