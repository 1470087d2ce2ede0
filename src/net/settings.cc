/*
 * Each accessor resolves its address through Pick on the first call and keeps it in a
 * function-local static, so initialization is thread-safe and later environment changes go
 * unnoticed.
 */
#include "net/settings.h"

#include <cstdlib>

#include "porthop/build_settings.h"

namespace ph::settings {
namespace {

// With `url` set, "host/a//" becomes "host/a"; stripping comes after the choice, so an override of
// just "/" ends up empty instead of falling back.
std::string Pick(const char* env, std::string_view built_in, bool url) {
  const char* v = std::getenv(env);
  // A variable set to an empty string counts as unset.
  std::string out = v != nullptr && *v != '\0' ? std::string(v) : std::string(built_in);
  while (url && !out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

const std::string& BaseDomain() {
  static const std::string v = Pick("PORTHOP_BASE_DOMAIN", build::kBaseDomain, false);
  return v;
}
const std::string& ConsoleURL() {
  static const std::string v = Pick("PORTHOP_CONSOLE_URL", build::kConsoleURL, true);
  return v;
}
const std::string& DownloadURL() {
  static const std::string v = Pick("PORTHOP_DOWNLOAD_URL", build::kDownloadURL, true);
  return v;
}
const std::string& GeoLocationURL() {
  static const std::string v = Pick("PORTHOP_GEOLOCATION_URL", build::kGeoLocationURL, false);
  return v;
}
const std::string& OutboundProbeAddress() {
  static const std::string v =
      Pick("PORTHOP_OUTBOUND_PROBE_ADDRESS", build::kOutboundProbeAddress, false);
  return v;
}

const std::string& AcmeDirectoryURL() {
  // Passing false keeps a trailing "/" as part of the directory address.
  static const std::string v = Pick("PORTHOP_ACME_DIRECTORY_URL", build::kAcmeDirectoryURL, false);
  return v;
}

}  // namespace ph::settings
