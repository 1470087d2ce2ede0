#pragma once

// Visitors reach an stcp, xtcp or sudp proxy of another client through the server. The agent
// configures none; this build keeps the settings, logs what a reload changes, and reports every
// configured visitor as not startable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "log/log.h"
#include "net/sync.h"
#include "tunnel/config/proxy.h"

namespace ph::client {

inline constexpr std::chrono::seconds kVisitorCheckInterval{10};

class VisitorManager {
 public:
  VisitorManager(boost::asio::any_io_executor executor, log::Logger xl);
  // The check task: tries to start configured visitors every 10 s until Close.
  boost::asio::awaitable<void> Run();
  void Reload(const tunnel_config::VisitorConfMap& visitors);
  void Close();

 private:
  void CheckVisitors();

  log::Logger xl_;
  tunnel_config::VisitorConfMap cfgs_;
  net::Event stop_;
};

}  // namespace ph::client
