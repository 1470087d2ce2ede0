/*
 * Keeps the visitor settings and logs about them, without starting any. Reload brings cfgs_ in
 * line with the new settings, and Run goes through cfgs_ at a fixed interval until Close sets
 * stop_.
 */
#include "tunnel/client/visitor.h"

#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ph::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

VisitorManager::VisitorManager(asio::any_io_executor executor, log::Logger xl)
    : xl_(std::move(xl)), stop_(std::move(executor)) {}

asio::awaitable<void> VisitorManager::Run() {
  while (!stop_.IsSet()) {
    (void)co_await (stop_.Wait() || net::SleepFor(kVisitorCheckInterval));
    // The wait also ends when Close is called; this test prevents one more round of warnings.
    if (stop_.IsSet()) break;
    CheckVisitors();
  }
  xl_.Info("gracefully shutdown visitor manager");
}

void VisitorManager::CheckVisitors() {
  for (const auto& [name, cfg] : cfgs_) {
    xl_.Info("try to start visitor [{}]", name);
    xl_.Warn("start error: visitors are not supported by this build");
  }
}

void VisitorManager::Reload(const tunnel_config::VisitorConfMap& visitors) {
  std::vector<std::string> removed, added;
  for (auto it = cfgs_.begin(); it != cfgs_.end();) {
    auto next = visitors.find(it->first);
    // A visitor whose settings changed is erased here and inserted again below, so its name is
    // logged as both removed and added. For an unchanged one the later emplace does nothing.
    if (next == visitors.end() || !next->second->Compare(*it->second)) {
      removed.push_back(it->first);
      it = cfgs_.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) xl_.Info("visitor removed: [{}]", fmt::join(removed, " "));
  for (const auto& [name, cfg] : visitors) {
    if (cfgs_.emplace(name, cfg).second) added.push_back(name);
  }
  if (!added.empty()) xl_.Info("visitor added: [{}]", fmt::join(added, " "));
}

void VisitorManager::Close() { stop_.Set(); }

}  // namespace ph::client
