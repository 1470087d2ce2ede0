#pragma once

// Coroutine synchronisation shared by the tunnel client's tasks: a one-shot event any number of
// coroutines can await, and a bounded queue with close. Both belong to the event loop's thread
// (net/task_group.h); waits are cancellable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "net/stream.h"

namespace ph::net {

// Raised once, never lowered: every waiter wakes, and later waits return at once.
class Event {
 public:
  explicit Event(asio::any_io_executor executor) : channel_(std::move(executor), 0) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Raises the event; later calls do nothing.
  void Set() { channel_.close(); }
  bool IsSet() const { return !channel_.is_open(); }
  // Waits until the event is raised: true, or false when the wait was cancelled first.
  asio::awaitable<bool> Wait() {
    if (IsSet()) co_return true;
    auto [ec] = co_await channel_.async_receive(kUseTuple);
    co_return IsSet() && ec != asio::error::operation_aborted;
  }

 private:
  // Nothing is ever sent: closing the channel completes every pending and later receive.
  asio::experimental::channel<void(boost::system::error_code)> channel_;
};

// A first-in first-out queue of at most `capacity` items. Senders wait while it is full and are
// served in the order they arrived; after Close, sends fail at once (also those waiting) while
// receivers still take what was queued before they see the end.
template <typename T>
class Queue {
 public:
  Queue(asio::any_io_executor executor, size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `item`, waiting for room. False (the item dropped) when the queue is or becomes closed,
  // or the wait is cancelled.
  asio::awaitable<bool> Push(T item) {
    if (closed_) co_return false;
    if (items_.size() < capacity_ && senders_.empty()) {
      items_.push_back(std::move(item));
      WakeReceivers();
      co_return true;
    }
    auto sender = std::make_shared<Sender>(executor_, std::move(item));
    senders_.push_back(sender);
    (void)co_await sender->done.Wait();
    if (!sender->done.IsSet()) {
      // Cancelled while still waiting: take the item back out of line.
      std::erase(senders_, sender);
      co_return false;
    }
    co_return sender->accepted;
  }

  // Queues `item` when there is room now; false otherwise.
  bool TryPush(T item) {
    if (closed_ || items_.size() >= capacity_ || !senders_.empty()) return false;
    items_.push_back(std::move(item));
    WakeReceivers();
    return true;
  }

  // The next item; nullopt once the queue is closed and drained, or when the wait is cancelled.
  asio::awaitable<std::optional<T>> Pop() {
    for (;;) {
      if (!items_.empty()) {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        AdmitSender();
        co_return item;
      }
      if (closed_) co_return std::nullopt;
      auto wake = std::make_shared<Event>(executor_);
      receivers_.push_back(wake);
      const bool woken = co_await wake->Wait();
      // A receiver cancelled just as it was woken leaves the item for the next one.
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (!woken || state.cancelled() != asio::cancellation_type::none) {
        std::erase(receivers_, wake);
        co_return std::nullopt;
      }
    }
  }

  // The next item when one is queued now.
  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    AdmitSender();
    return item;
  }

  // Closes the queue once: waiting senders fail, receivers drain what is queued.
  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& sender : senders_) sender->done.Set();
    senders_.clear();
    WakeReceivers();
  }

  bool closed() const { return closed_; }
  size_t size() const { return items_.size(); }

 private:
  struct Sender {
    Sender(asio::any_io_executor executor, T value)
        : done(std::move(executor)), item(std::move(value)) {}
    Event done;
    T item;
    bool accepted = false;
  };

  void WakeReceivers() {
    for (auto& receiver : receivers_) receiver->Set();
    receivers_.clear();
  }
  // Room was made: the longest-waiting sender's item moves into the queue.
  void AdmitSender() {
    if (senders_.empty() || items_.size() >= capacity_) return;
    std::shared_ptr<Sender> sender = std::move(senders_.front());
    senders_.pop_front();
    items_.push_back(std::move(sender->item));
    sender->accepted = true;
    sender->done.Set();
  }

  asio::any_io_executor executor_;
  const size_t capacity_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Sender>> senders_;
  std::deque<std::shared_ptr<Event>> receivers_;
  bool closed_ = false;
};

// A lock that waits without blocking the thread; for sections that suspend while held.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
  // True once held; false when the wait was cancelled.
  asio::awaitable<bool> Lock() { co_return co_await slot_.Push(0); }
  void Unlock() { (void)slot_.TryPop(); }

 private:
  Queue<char> slot_;
};

// Waits `d` on the calling coroutine's executor; a cancelled wait returns early.
inline asio::awaitable<void> SleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

}  // namespace ph::net
