// devstack-auth-header: prints a valid "agent-auth" header value for tests of the devstack
// console. The token comes from the environment (DEVSTACK_TEST_TOKEN), never from the command
// line, so it does not show in process listings.
//
//   devstack-auth-header [--email E] [--agent NAME] [--offset SECONDS]

#include <cstdlib>
#include <iostream>
#include <string>

#include "console/client.h"
#include "console/crypto.h"
#include "net/time.h"

int main(int argc, char** argv) {
  ph::console::AgentAuthHeader header;
  int64_t offset = 0;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "devstack-auth-header: " << arg << " needs a value" << std::endl;
      return 1;
    }
    std::string value = argv[++i];
    if (arg == "--email") {
      header.Email = value;
    } else if (arg == "--agent") {
      header.AgentName = value;
    } else if (arg == "--offset") {
      offset = std::strtoll(value.c_str(), nullptr, 10);
    } else {
      std::cerr << "devstack-auth-header: unknown flag " << arg << std::endl;
      return 1;
    }
  }
  if (const char* token = std::getenv("DEVSTACK_TEST_TOKEN")) header.Token = token;
  ph::Time at = ph::Time::FromUnix(ph::Time::Now().Unix() + offset);
  auto otp = ph::console::Generate(at);
  if (!otp.ok()) {
    std::cerr << "devstack-auth-header: " << otp.error().message << std::endl;
    return 1;
  }
  header.OTP = *otp;
  header.Timestamp = at.Unix();
  auto value = header.ToJSON();
  if (!value.ok()) {
    std::cerr << "devstack-auth-header: " << value.error().message << std::endl;
    return 1;
  }
  std::cout << *value << std::endl;
  return 0;
}
