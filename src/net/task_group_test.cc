/*
 * Checks TaskGroup and its accept loop on an event loop that RunCo runs until no work is left. The
 * first test spawns a task with a closer, one without and one that throws, and reads the order of
 * events from a shared `trace`. The second feeds in-memory streams through a queue-backed acceptor
 * and looks at what each client reads back. Both await Close before their last checks, since every
 * task has ended by then.
 */
#include "net/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <vector>

#include "net/sync.h"
#include "net/test_util.h"

namespace ph::net {
namespace {

using testing::AsBytes;
using testing::ReadAll;
using testing::RunCo;

// Waits on `event` forever unless cancelled; records how it ended.
asio::awaitable<void> WaitForever(std::shared_ptr<Event> event, std::vector<std::string>* trace,
                                  std::string name) {
  // The destructor records the end even when an exception unwinds the coroutine. `trace` is a
  // plain pointer, so the vector must outlive the task.
  struct Unwind {
    std::vector<std::string>* trace;
    std::string name;
    ~Unwind() { trace->push_back(name + " ended"); }
  } unwind{trace, name};
  (void)co_await event->Wait();
}

asio::awaitable<void> Throw() {
  co_await SleepFor(std::chrono::milliseconds(0));
  throw std::runtime_error("boom");
}

asio::awaitable<void> MarkClosed(std::vector<std::string>* trace, std::string name) {
  trace->push_back(name + " closer");
  co_return;
}

TEST(TaskGroupTest, CloseRunsClosersCancelsTasksAndWaitsForAll) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::string> trace;
    std::vector<std::string> logged;
    // The line is a view of a string that may live only during the call, so it is copied.
    TaskGroup group(ex, [&](std::string_view line) { logged.emplace_back(line); });
    auto never = std::make_shared<Event>(ex);
    EXPECT_TRUE(group.Spawn(
        ex, [&] { return WaitForever(never, &trace, "a"); },
        [&] { return MarkClosed(&trace, "a"); }));
    EXPECT_TRUE(group.Spawn(ex, [&] { return WaitForever(never, &trace, "b"); }));
    EXPECT_TRUE(group.Spawn(ex, [] { return Throw(); }));
    // Throw sleeps once before it throws; the two turns let it start, fail and be taken off the
    // count.
    co_await SleepFor(std::chrono::milliseconds(0));
    co_await SleepFor(std::chrono::milliseconds(0));
    EXPECT_EQ(group.size(), 2u) << "the throwing task has ended";
    EXPECT_EQ(logged, std::vector<std::string>{"task failed: boom"});

    co_await group.Close();
    EXPECT_EQ(group.size(), 0u);
    // a's closer ran before a was cancelled; b had no closer.
    auto pos = [&](std::string_view s) { return std::find(trace.begin(), trace.end(), s); };
    // A missing "a ended" gives end(), which would satisfy the order check below, so presence is
    // checked first.
    EXPECT_NE(pos("a closer"), trace.end());
    EXPECT_NE(pos("a ended"), trace.end());
    EXPECT_LT(pos("a closer"), pos("a ended"));
    EXPECT_NE(pos("b ended"), trace.end());
    EXPECT_FALSE(group.Spawn(ex, [] { return Throw(); })) << "a closed group takes no task";
    co_await group.Close();  // a second close returns at once
  });
}

// An acceptor over a queue, as the in-memory listeners are.
class QueueAcceptor final : public Acceptor {
 public:
  // Room for 8 lets the test queue its three connections without waiting for an accept.
  explicit QueueAcceptor(asio::any_io_executor ex) : queue_(ex, 8) {}
  asio::awaitable<Result<std::shared_ptr<Stream>>> Accept() override {
    // nullopt means closed and drained, or a cancelled wait; the caller gets the same error for
    // both.
    auto next = co_await queue_.Pop();
    if (!next) co_return ClosedError();
    co_return *next;
  }
  void Close() override { queue_.Close(); }
  Address LocalAddress() const override { return {}; }
  Queue<std::shared_ptr<Stream>> queue_;
};

// Echoes one line of each connection, then holds the connection open until it is closed.
asio::awaitable<void> EchoAndHold(std::shared_ptr<Stream> stream) {
  std::array<uint8_t, 64> buf;
  // Only a failed read or write ends the loop; end of stream arrives as a failed read.
  for (;;) {
    Result<size_t> n = co_await stream->ReadSome(buf);
    if (!n.ok()) co_return;
    if (!(co_await stream->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) co_return;
  }
}

TEST(TaskGroupTest, AcceptLoopServesUpToItsLimitAndCloseEndsEveryConnection) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    auto acceptor = std::make_shared<QueueAcceptor>(ex);
    EXPECT_TRUE(SpawnAcceptLoop(group, acceptor, EchoAndHold, /*max_connections=*/2));
    std::vector<std::shared_ptr<Stream>> clients;
    for (int i = 0; i < 3; ++i) {
      auto [client, server] = MakeMemoryStreamPair(ex);
      EXPECT_TRUE(co_await acceptor->queue_.Push(server));
      clients.push_back(client);
    }
    for (auto& c : clients) EXPECT_TRUE((co_await c->Write(AsBytes("hi"))).ok());
    // The third connection is over the limit: closed without an answer.
    EXPECT_EQ(co_await ReadAll(*clients[2]), "");
    // Connections are taken in order, so once the third has read its end, the first two already
    // have their tasks.
    EXPECT_EQ(group.size(), 3u) << "the accept loop and two connections";

    // The echo tasks hold their connections open, so ReadAll on the first two clients can finish
    // only after this.
    co_await group.Close();
    EXPECT_EQ(co_await ReadAll(*clients[0]), "hi") << "echoed, then closed by the group";
    EXPECT_EQ(co_await ReadAll(*clients[1]), "hi");
    EXPECT_TRUE(acceptor->queue_.closed()) << "the loop closed its acceptor";
  });
}

}  // namespace
}  // namespace ph::net
