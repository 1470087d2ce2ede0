#pragma once

// The tunnel server's routes on the devstack admin API (under /devstack/tunnel/, behind the
// admin token the console checks): sessions, logins, drop, faults.

#include <memory>

#include "devstack/console/console.h"
#include "devstack/tunnel/tunnel_server.h"

namespace ph::devstack::tunnel {

// GET tunnel/sessions, GET tunnel/logins, POST tunnel/drop[?run_id=ID],
// GET|POST|PUT tunnel/faults. Other paths pass through.
AdminExtension TunnelAdminRoutes(std::shared_ptr<TunnelServer> server);

}  // namespace ph::devstack::tunnel
