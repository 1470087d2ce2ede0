#pragma once

// Serial executors. Work that must not run concurrently (one connection's tasks, a multiplexed
// session) runs on a serial executor: a strand when several threads run the event loop, or the
// loop's own executor when one thread runs it, where a strand would only add a queue, a lock and
// a second hand-off to every completion.

#include <boost/asio/any_io_executor.hpp>

namespace ph::net {

// Declares that every event loop of this process is run by exactly one thread. Call once at
// start, before any serial executor is made; the default is "several threads".
void SetSingleThreadedIo(bool single);
bool SingleThreadedIo();

// An executor on which handlers never run concurrently with each other.
boost::asio::any_io_executor SerialExecutor(const boost::asio::any_io_executor& executor);

}  // namespace ph::net
