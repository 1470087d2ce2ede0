#pragma once

// Task ownership. Every task a server, session or proxy starts belongs to a TaskGroup, which
// cancels and awaits all of them on Close: nothing is left running after its owner has closed,
// and nothing polls to find out.
//
// Threading model of every program here (agent, devstack, test tools, unit tests): one thread
// runs the event loop, and every task, server, session and proxy runs on it. Shared state is
// therefore plain members, without locks, atomics or strands; what two tasks must not do at once
// is ordered with the coroutine primitives of net/sync.h and net/write_lock.h. The only other
// threads are the file browser's blocking file-system calls (gateway/file_browser.cc), which
// touch nothing but their own arguments and results, and the logger's sinks (log/log.h).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "net/acceptor.h"
#include "net/stream.h"

namespace ph::net {

class TaskGroup {
 public:
  // `error_log` receives one line for each task that ended with an exception while the group
  // was open (unset: such lines are dropped).
  explicit TaskGroup(asio::any_io_executor executor,
                     std::function<void(std::string_view)> error_log = {});
  // Cancels the tasks that still run, without waiting for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // What a task does when its group closes, before it is cancelled: typically closes the stream
  // it serves so pending reads and writes end. Runs on the task's executor.
  using Closer = std::function<asio::awaitable<void>()>;

  // Starts `task` on `executor` (the event loop's). False, with the task never started, once the
  // group is closing.
  bool Spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> task,
             Closer on_close = {});

  // Stops taking tasks, runs every task's closer, cancels every task, and completes once every
  // task has ended. Any number of callers may await it.
  asio::awaitable<void> Close();
  // Begins the close without waiting for it.
  void BeginClose();

  bool closing() const;
  // Tasks running now.
  size_t size() const;

  const asio::any_io_executor& executor() const;

  struct State;  // shared with the tasks, which may outlive the group object
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A closer that closes `stream`.
TaskGroup::Closer StreamCloser(std::shared_ptr<Stream> stream);

// Starts an accept loop as a task of `group`: connections from `acceptor` are accepted until it
// is closed or the group closes, each served in a task of its own in `group`; a connection's
// closer closes its stream. At most `max_connections` are served at once
// (0: no limit): one more is closed at once. Transient accept errors go to `error_log` and are
// retried after a short pause. The loop's closer, and the loop's end, close the acceptor. False
// when the group is closing.
bool SpawnAcceptLoop(TaskGroup& group, std::shared_ptr<Acceptor> acceptor,
                     std::function<asio::awaitable<void>(std::shared_ptr<Stream>)> serve,
                     size_t max_connections = 0,
                     std::function<void(std::string_view)> error_log = {});

}  // namespace ph::net
