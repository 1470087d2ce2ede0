#pragma once

#include <string>
#include <vector>

namespace ph::cli {

// Handlers of the account and information commands; each returns the process exit status.
int RunLogin(const std::string& email, const std::string& token, const std::string& agent_name);
int RunLogout();
int RunInfo();
int RunPlan();
int RunGetZones();
int RunSetZone(const std::string& zone);
int RunZone();
int RunVersion();

}  // namespace ph::cli
