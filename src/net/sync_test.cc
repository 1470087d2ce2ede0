/*
 * Exercises Event and Queue from net/sync.h on a single-threaded event loop, so spawned coroutines
 * can share plain locals with the test that started them. The tests let coroutines run up to their
 * waits, change the event or queue, and then check what the waits returned. Cancellation comes
 * from racing a wait against a timer with operator ||, which returns only after both sides have
 * ended. A larger test runs several producers and consumers and checks totals and order.
 */
#include "net/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <variant>
#include <vector>

namespace ph::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

// run_for returns as soon as no work is left; the 10 s only bound a wait that never completes.
// `body` lives until RunLoop returns, longer than the coroutine made from it.
template <typename F>
void RunLoop(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), asio::detached);
  io.run_for(10s);
}

TEST(EventTest, WakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  RunLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Event event(ex);
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
      // co_spawn is given the lambda itself and keeps it while the coroutine runs. `event` and
      // `woken` belong to the outer coroutine, which must outlast these.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            const bool set = co_await event.Wait();
            if (set) ++woken;
          },
          asio::detached);
    }
    co_await Pause(5ms);
    EXPECT_EQ(woken, 0);
    event.Set();
    event.Set();
    co_await Pause(5ms);
    EXPECT_EQ(woken, 3);
    const bool late = co_await event.Wait();
    EXPECT_TRUE(late);
    // A wait that loses a race against a timer is cancelled and reports it.
    Event other(ex);
    std::variant<bool, std::monostate> first = co_await (other.Wait() || Pause(5ms));
    EXPECT_EQ(first.index(), 1u);
  });
}

TEST(QueueTest, WaitingSendersAreServedInOrderAndCloseFailsThem) {
  RunLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Queue<int> queue(ex, 2);
    EXPECT_TRUE(co_await queue.Push(1));
    EXPECT_TRUE(queue.TryPush(2));
    EXPECT_FALSE(queue.TryPush(99));  // full
    std::vector<bool> results(3, false);
    for (int i = 0; i < 3; ++i) {
      // `i` is captured by value, since the loop variable is gone by the time a waiting push
      // completes.
      asio::co_spawn(
          ex,
          [&queue, &results, i]() -> asio::awaitable<void> {
            results[i] = co_await queue.Push(10 + i);
          },
          asio::detached);
    }
    co_await Pause(5ms);
    std::vector<int> got;
    // The queue holds 1, 2 with 10, 11, 12 in line. Each pop moves one waiting item in, so four
    // pops leave only 12 and all three pushes succeed. None of these pops can return nullopt,
    // which the dereference needs.
    for (int i = 0; i < 4; ++i) got.push_back(*co_await queue.Pop());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 10, 11}));
    co_await Pause(5ms);
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(results[2]);
    // Fill again, leave one sender waiting, then close: it fails, queued items still drain.
    EXPECT_TRUE(queue.TryPush(13));
    // Starts as true, so the false checked below can only come from the failed push.
    bool late_result = true;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { late_result = co_await queue.Push(14); },
        asio::detached);
    co_await Pause(5ms);
    queue.Close();
    co_await Pause(5ms);
    EXPECT_FALSE(late_result);
    EXPECT_FALSE(co_await queue.Push(15));
    std::optional<int> a = co_await queue.Pop();
    std::optional<int> b = co_await queue.Pop();
    std::optional<int> end = co_await queue.Pop();
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 13);
    EXPECT_FALSE(end.has_value());
  });
}

TEST(QueueTest, CancelledWaitsLeaveTheQueueConsistent) {
  RunLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Queue<std::string> queue(ex, 1);
    std::variant<std::optional<std::string>, std::monostate> pop = co_await (queue.Pop() || Pause(5ms));
    EXPECT_EQ(pop.index(), 1u);
    EXPECT_TRUE(queue.TryPush("a"));
    // The full queue makes this push wait until the timer cancels it. Were "b" still in line, the
    // next Pop would move it into the single place and TryPush("c") would fail.
    std::variant<bool, std::monostate> push = co_await (queue.Push("b") || Pause(5ms));
    EXPECT_EQ(push.index(), 1u);
    std::optional<std::string> first = co_await queue.Pop();
    EXPECT_EQ(first, "a");
    EXPECT_TRUE(queue.TryPush("c"));  // the cancelled "b" is gone
    std::optional<std::string> second = co_await queue.Pop();
    EXPECT_EQ(second, "c");
  });
}

// Producers and consumers interleave on one event loop (the process model): with the queue full
// most of the time, every item arrives exactly once, and each producer's items in its order.
TEST(QueueTest, ManyTasksLoseNothingAndKeepEachSendersOrder) {
  asio::io_context io(1);
  Queue<int> queue(io.get_executor(), 8);
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  int pushed = 0, producing = kProducers;
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        io,
        [&queue, &pushed, &producing, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            // Items have no gaps or repeats: producer 2 sends 4000 to 5999, and dividing by kEach
            // gives the producer back.
            if (co_await queue.Push(p * kEach + i)) ++pushed;
            if (i % 7 == 0) co_await SleepFor(std::chrono::nanoseconds(0));  // yield
          }
          // Only the last producer closes; an earlier Close would fail the pushes of the others.
          if (--producing == 0) queue.Close();
        },
        asio::detached);
  }
  long sum = 0;
  int count = 0, out_of_order = 0;
  std::vector<int> last(kProducers, -1);
  for (int c = 0; c < kConsumers; ++c) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (std::optional<int> item = co_await queue.Pop()) {
            const int producer = *item / kEach;
            // `<=` catches a repeated item as well as a late one. Nothing suspends between taking
            // an item and this check, so items are compared in the order they left the queue.
            if (*item <= last[producer]) ++out_of_order;
            last[producer] = *item;
            sum += *item;
            ++count;
          }
        },
        asio::detached);
  }
  io.run_for(30s);
  constexpr int kTotal = kProducers * kEach;
  EXPECT_EQ(pushed, kTotal);
  EXPECT_EQ(count, kTotal);
  EXPECT_EQ(out_of_order, 0);
  // The items are 0 to 7999, so the sum is 8000 * 7999 / 2 = 31996000. One item lost and another
  // repeated would keep the count but change this.
  EXPECT_EQ(sum, static_cast<long>(kTotal) * (kTotal - 1) / 2);
}

}  // namespace
}  // namespace ph::net
