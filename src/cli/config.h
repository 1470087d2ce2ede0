#pragma once

#include <memory>
#include <string>

#include "console/agent_auth.h"
#include "console/client.h"
#include "net/result.h"

namespace ph::cli {

inline constexpr const char* kConfigDirName = ".porthop";
inline constexpr const char* kConfigFileName = ".porthop";
inline constexpr const char* kConfigFileType = "yaml";
inline constexpr const char* kEnvPrefix = "PHX";
inline constexpr const char* kDefaultZone = "in-blr";

// Process-wide state of the command line: the settings record, where it lives, the output
// flags, and the console client bound to the record. Lives until the process ends.
struct AgentState {
  console::AgentAuth auth;
  std::string config_flag;  // --config
  std::string config_path;  // file that writeConfigFile writes
  std::string output = "console";
  bool pretty = false;
  std::unique_ptr<console::Client> client;
};
AgentState& State();

// Loads the settings file into the record (missing or unreadable files are skipped silently,
// a file whose values cannot be decoded or a malformed stored token ends the process), applies
// the PHX_* overrides for keys the file holds, defaults the zone, and creates the console client.
void initConfig();

// Parses settings text in `format` ("yaml", "yml" or "json") into `auth`, with the environment
// overrides for keys present. Returns false when the text cannot be read at all (skipped), an
// error when a value cannot be decoded.
Result<bool> ReadSettings(const std::string& text, const std::string& format,
                          console::AgentAuth* auth);

// The record as the settings file holds it (token in its stored form).
std::string EncodeSettings(const console::AgentAuth& auth);

// Writes the record to the settings file: directory created when missing, the file replaced
// atomically with owner-only permissions. Failures are printed on the error stream; returns
// whether the file now holds the record.
bool writeConfigFile();

}  // namespace ph::cli
