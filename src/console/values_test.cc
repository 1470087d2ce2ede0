/*
 * Pins the results of the size, identifier and host helpers. The size tests walk tables of inputs,
 * the sub-domain test relies on reseeding the shared generator, and the host test points the
 * environment variables at a temporary directory tree.
 */
#include "console/values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ph::console {
namespace {

// "3 eib" is 3 * 2^60, "999999 EiB" saturates, and a number or a unit alone gives 0.
TEST(ValuesTest, GetBytes) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"100MiB", 104857600},   {"5 GiB", 5368709120}, {"100MB", 100},
               {"1.5GiB", 1},           {"1024", 0},           {"", 0},
               {"KiB", 0},              {"10 KiB", 10240},     {"10kib", 10240},
               {"3 eib", 3458764513820540928}, {"999999 EiB", INT64_MAX}, {"7 bytes", 7}};
  for (const auto& c : cases) EXPECT_EQ(GetBytes(c.text), c.want) << c.text;
}

// 1023 stays in bytes and 1024 moves up a unit. The largest 64-bit value prints as 16 EiB because
// conversion to float rounds it up to 2^64.
TEST(ValuesTest, BytesConvert) {
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {{0, "0 B"},           {512, "512 B"},         {1023, "1023 B"},
               {1024, "1 KiB"},      {1536, "1.50 KiB"},     {2ULL << 30, "2 GiB"},
               {1610612736, "1.50 GiB"}, {~0ULL, "16 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(BytesConvert(c.bytes), c.want) << c.bytes;
}

TEST(ValuesTest, SubDomainShape) {
  SeedRandom(42);
  std::string a = GetSubDomain("203.0.113.7");
  ASSERT_EQ(a.size(), 5 + 1 + 11u);
  EXPECT_EQ(a.substr(5), "-203-0-113-7");
  for (char c : a.substr(0, 5)) EXPECT_TRUE(std::isalnum(c) && !std::isupper(c));
  // The same seed must give the same five characters again.
  SeedRandom(42);
  EXPECT_EQ(GetSubDomain("203.0.113.7"), a);
}

TEST(ValuesTest, HostIdFallsBackInOrder) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("hostid-" + std::to_string(::getpid()));
  fs::create_directories(root / "sys/class/dmi/id");
  fs::create_directories(root / "etc");
  fs::create_directories(root / "proc/sys/kernel/random");
  setenv("HOST_SYS", (root / "sys").c_str(), 1);
  setenv("HOST_ETC", (root / "etc").c_str(), 1);
  setenv("HOST_PROC", (root / "proc").c_str(), 1);
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };

  // Files are added from the least to the most preferred, so each new one must win over those
  // already there.
  write(root / "proc/sys/kernel/random/boot_id", "BOOT-ID\n");
  EXPECT_EQ(GetHostID(), "boot-id");
  write(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(GetHostID(), "01234567-89ab-cdef-0123-456789abcdef");
  // Just the first line counts, in lower case.
  write(root / "sys/class/dmi/id/product_uuid", "ABCD-EF\nsecond\n");
  EXPECT_EQ(GetHostID(), "abcd-ef");

  fs::remove_all(root);
  // Cleared so that later tests in this process do not look in the removed tree.
  unsetenv("HOST_SYS");
  unsetenv("HOST_ETC");
  unsetenv("HOST_PROC");
}

}  // namespace
}  // namespace ph::console
