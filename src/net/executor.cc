/*
 * Keeps one process-wide flag and, by it, returns either the given executor unchanged or a new
 * strand around it.
 */
#include "net/executor.h"

#include <atomic>
#include <boost/asio/strand.hpp>

namespace ph::net {

namespace {
std::atomic<bool> single_threaded{false};
}  // namespace

void SetSingleThreadedIo(bool single) { single_threaded = single; }
bool SingleThreadedIo() { return single_threaded.load(std::memory_order_relaxed); }

boost::asio::any_io_executor SerialExecutor(const boost::asio::any_io_executor& executor) {
  // Read at each call, so a later change of the flag leaves executors already made as they are.
  if (SingleThreadedIo()) return executor;
  return boost::asio::make_strand(executor);
}

}  // namespace ph::net
