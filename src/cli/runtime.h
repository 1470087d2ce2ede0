#pragma once

// What one run of the program shares between its commands and the tunnel it starts: the plugin
// registry and the agent's addresses learnt while the run builds its settings. main makes the
// one instance and hands it down; tests make their own.

#include "gateway/location.h"
#include "tunnel/plugin/plugin.h"

namespace ph::cli {

struct Runtime {
  // Filled by the run (startService) before the tunnel starts; read-only afterwards.
  plugin::Registry plugins;
  gateway::KnownAgentAddresses addresses;
};

}  // namespace ph::cli
