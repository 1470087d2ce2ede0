#pragma once

#include <string>

namespace ph::settings {

// The service addresses compiled into the build. For local runs and tests each can be replaced
// by an environment variable (PORTHOP_BASE_DOMAIN, PORTHOP_CONSOLE_URL, PORTHOP_DOWNLOAD_URL,
// PORTHOP_GEOLOCATION_URL, PORTHOP_OUTBOUND_PROBE_ADDRESS); the keys shared with the service can
// not. Values are read once, on first use; trailing "/" of URLs is dropped.
const std::string& BaseDomain();
const std::string& ConsoleURL();
const std::string& DownloadURL();
const std::string& GeoLocationURL();
const std::string& OutboundProbeAddress();

}  // namespace ph::settings
