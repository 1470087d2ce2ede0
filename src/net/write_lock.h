#pragma once

// An awaitable lock for the writing side of one underlying stream.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "net/stream.h"

namespace ph::net {

// Serialises the writers of one underlying stream: a stream's own Write and the answers its
// reader must send (WebSocket pong and close, TLS post-handshake records), so frames and records
// never interleave. Used on one event loop; never held across anything but the underlying write.
class WriteLock {
 public:
  boost::asio::awaitable<void> Lock() {
    while (locked_) {
      boost::asio::steady_timer wake(co_await boost::asio::this_coro::executor,
                                     boost::asio::steady_timer::time_point::max());
      waiters_.push_back(&wake);
      co_await wake.async_wait(net::kUseTuple);
      std::erase(waiters_, &wake);
    }
    locked_ = true;
  }

  // Wakes every waiter; each checks again, so at most one of them gets the lock.
  void Unlock() {
    locked_ = false;
    for (boost::asio::steady_timer* waiter : waiters_) waiter->cancel();
  }

  bool locked() const { return locked_; }

  // Releases the lock when the scope ends (Lock must have completed).
  class Guard {
   public:
    explicit Guard(WriteLock& lock) : lock_(lock) {}
    ~Guard() { lock_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    WriteLock& lock_;
  };

 private:
  bool locked_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace ph::net
