#pragma once

#include <string>

namespace ph::settings {

// The service addresses compiled into the build. For local runs and tests each can be replaced
// by an environment variable (PORTHOP_BASE_DOMAIN, PORTHOP_CONSOLE_URL, PORTHOP_DOWNLOAD_URL,
// PORTHOP_GEOLOCATION_URL, PORTHOP_OUTBOUND_PROBE_ADDRESS, PORTHOP_ACME_DIRECTORY_URL); the keys
// shared with the service can not. Values are read once, on first use; trailing "/" of URLs is dropped.
const std::string& BaseDomain();
const std::string& ConsoleURL();
const std::string& DownloadURL();
const std::string& GeoLocationURL();
const std::string& OutboundProbeAddress();
// The ACME directory of end-to-end certificates whose settings name none (Let's Encrypt
// production unless the build or the environment says otherwise).
const std::string& AcmeDirectoryURL();

}  // namespace ph::settings
