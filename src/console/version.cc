// The build's identity; the only file that sees the per-configure build stamp.
#include "console/records.h"
#include "porthop/build_settings.h"
#include "porthop/build_stamp.h"

namespace ph::console {

ClientVersion CurrentVersion() {
  return ClientVersion{std::string(build::kVersion), std::string(build::kGitCommit),
                       std::string(build::kBuildDate), std::string(build::kPlatform),
                       std::string(build::kArch)};
}

}  // namespace ph::console
