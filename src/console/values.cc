/*
 * Converts between byte counts and size texts, draws random identifiers and finds an identifier
 * for the host. The random functions share one generator behind a mutex; it starts from a fixed
 * seed, so SeedRandom has to run first for identifiers to differ between runs. GetHostID tries its
 * files in order of preference, and FirstLine reports an unreadable file as an empty string, which
 * is what moves it on to the next.
 */
#include "console/values.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace ph::console {
namespace {

std::mutex g_rand_mu;
// Callers hold g_rand_mu, both to seed and to draw, since the engine itself does no locking.
std::mt19937_64& Generator() {
  static std::mt19937_64 gen(0);
  return gen;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string Root(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  // A variable set to an empty string counts as unset.
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard lock(g_rand_mu);
  Generator().seed(seed);
}

// Collects at most two runs of digits or letters and skips what lies between. "1.5GiB" therefore
// yields "1" and "5", and as "5" is no known unit the result is 1.
int64_t GetBytes(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size() && tokens.size() < 2) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c) || std::isalpha(c)) {
      bool digit = std::isdigit(c);
      size_t start = i;
      while (i < text.size()) {
        unsigned char d = static_cast<unsigned char>(text[i]);
        if (digit ? !std::isdigit(d) : !std::isalpha(d)) break;
        i++;
      }
      tokens.emplace_back(text.substr(start, i - start));
    } else {
      i++;
    }
  }
  if (tokens.size() != 2) return 0;
  const std::string& number = tokens[0];
  if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) return 0;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(number.c_str(), &end, 10);
  // A number too large for 64 bits gives 0, while overflow from the scaling below gives INT64_MAX.
  if (errno != 0) return 0;
  std::string unit = Lower(tokens[1]);
  static const char* kUnits[] = {"kib", "mib", "gib", "tib", "pib", "eib"};
  for (int p = 0; p < 6; p++) {
    if (unit == kUnits[p]) {
      // Saturate instead of wrapping on absurd inputs.
      for (int k = 0; k <= p; k++) {
        // Checked before multiplying, as signed overflow is undefined.
        if (n > INT64_MAX / 1024) return INT64_MAX;
        n *= 1024;
      }
      return n;
    }
  }
  return n;
}

std::string BytesConvert(uint64_t bytes) {
  static const struct {
    uint64_t size;
    const char* name;
  } kUnits[] = {{1ULL << 60, "EiB"}, {1ULL << 50, "PiB"}, {1ULL << 40, "TiB"},
                {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
  uint64_t size = 1;
  const char* name = "B";
  for (const auto& u : kUnits) {
    // Sizes run from largest to smallest, so the first that fits is the right one.
    if (bytes >= u.size) {
      size = u.size;
      name = u.name;
      break;
    }
  }
  float value = static_cast<float>(bytes) / static_cast<float>(size);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", static_cast<double>(value));
  std::string num(buf);
  if (num.size() >= 3 && num.compare(num.size() - 3, 3, ".00") == 0) num.resize(num.size() - 3);
  return num + " " + name;
}

std::string RandIDWithLength(int n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  std::lock_guard lock(g_rand_mu);
  // Both ends are included; 0 to 35 covers the 36 characters but not the closing null.
  std::uniform_int_distribution<int> pick(0, 35);
  for (int i = 0; i < n; i++) out += kAlphabet[pick(Generator())];
  return out;
}

std::string GetSubDomain(std::string_view ip) {
  std::string out = RandIDWithLength(5) + "-";
  for (char c : ip) out += c == '.' ? '-' : c;
  return out;
}

std::string GetHostID() {
  std::string uuid = FirstLine(Root("HOST_SYS", "/sys") + "/class/dmi/id/product_uuid");
  if (!uuid.empty()) return Lower(uuid);
  std::string machine = FirstLine(Root("HOST_ETC", "/etc") + "/machine-id");
  // 8 + 4 + 4 + 4 + 12 = 32; any other length falls through to the boot id.
  if (machine.size() == 32) {
    return machine.substr(0, 8) + "-" + machine.substr(8, 4) + "-" + machine.substr(12, 4) + "-" +
           machine.substr(16, 4) + "-" + machine.substr(20, 12);
  }
  std::string boot = FirstLine(Root("HOST_PROC", "/proc") + "/sys/kernel/random/boot_id");
  return Lower(boot);
}

}  // namespace ph::console
