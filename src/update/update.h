#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "console/client.h"
#include "console/records.h"
#include "net/result.h"

namespace ph::update {

// Where an update goes and how it reports. The command line fills these from the process.
// 60 s: a download that brings no byte for this long is abandoned.
inline constexpr std::chrono::seconds kDownloadIdleTimeout{60};
// 1 GiB: no build of the agent comes near it; a larger body is not an executable of ours, and is
// stopped before it fills the disk.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{1} << 30;

struct Options {
  std::string executable;            // file to replace; empty: the running executable
  std::ostream* progress = nullptr;  // progress bar while downloading (a terminal); null: none
  std::chrono::milliseconds idle_timeout{kDownloadIdleTimeout};
  uint64_t max_bytes = kMaxDownloadBytes;
};

// `porthop update`: asks the download area for the newest build's source revision and, when it
// differs from this build's (or `force` is set), downloads the executable for this platform,
// verifies its SHA-256 against the published checksum table and swaps it in. Prints every
// message on `out` / `err` and returns the exit status (0, or 1 after one error line).
int Update(console::Client& client, std::ostream& out, std::ostream& err, bool force,
           const Options& options = {});

// Downloads `url`, verifies it against `digest` (raw SHA-256 bytes) and replaces the executable.
// Prints like Update and returns the exit status.
int doUpdate(std::ostream& out, std::ostream& err, const std::string& url,
             const std::string& digest, const Options& options = {});

// The published executable's file name for a build: "porthop-<platform>-<arch>".
std::string ExecutableName(const console::ClientVersion& version);

// Bytes of a hexadecimal text (either case). Errors name the first bad byte
// ("invalid byte: U+0067 'g'") or an odd length ("odd length hex string").
Result<std::string> DecodeHex(std::string_view text);

// The file of the running executable (/proc/self/exe resolved).
Result<std::string> RunningExecutable();

}  // namespace ph::update
