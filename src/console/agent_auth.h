#pragma once

#include <string>

#include "net/result.h"

namespace ph::console {

inline constexpr const char* kStoredTokenPrefix = "BASE64/";

// The settings record: the console credentials and the chosen zone. One per process, shared by
// reference with the console client, which reads it at every call.
struct AgentAuth {
  std::string AgentName;
  std::string Email;
  std::string Token;  // plain in memory, stored form in the settings file
  std::string Zone;

  // Rewrites Token into its stored form ("BASE64/" + base64) unless it is empty or stored.
  void EncodePassword();
  // The plain token from a stored (or plain) Token; an error when the base64 is malformed.
  Result<std::string> GetPassword() const;
};

}  // namespace ph::console
