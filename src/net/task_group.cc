/*
 * Runs tasks on behalf of an owner and ends them together. The group object and the completion
 * handlers share one State, so a close can finish after the group object is gone. Spawn records
 * and counts a task; BeginClose refuses new ones, then runs each recorded task's closer, if it has
 * one, and sends its cancel signal. The release that brings the count to zero raises `done`, which
 * Close awaits. The accept loop is itself such a task and spawns one more for each connection it
 * serves.
 */
#include "net/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "net/sync.h"

namespace ph::net {

namespace {
// Pause after a transient accept failure (out of descriptors, for example) so the loop does not
// spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
}  // namespace

struct TaskGroup::State : std::enable_shared_from_this<TaskGroup::State> {
  // BeginClose copies entries. The signal is shared so that a closer can still emit on it after
  // its task has ended and left the map.
  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    Closer on_close;
  };

  // `done` reads the member `executor`, as `ex` has been moved from; this needs `executor` to be
  // declared before it.
  State(asio::any_io_executor ex, std::function<void(std::string_view)> log)
      : executor(std::move(ex)), error_log(std::move(log)), done(executor) {}

  asio::any_io_executor executor;
  std::function<void(std::string_view)> error_log;
  Event done;  // raised once the group is closing and every task has ended

  bool closing = false;
  size_t tasks = 0;  // running tasks, plus closers that have yet to finish
  uint64_t next_id = 0;
  std::map<uint64_t, Entry> entries;

  bool Spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> task,
             Closer on_close) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    if (closing) return false;
    const uint64_t id = next_id++;
    // Recorded and counted before the start, so the completion handler finds both to undo.
    entries.emplace(id, Entry{ex, signal, std::move(on_close)});
    tasks++;
    // `task` is destroyed when Spawn returns, so the coroutine must own what it uses: the callers
    // in this file wrap coroutine functions that take their arguments by value.
    asio::co_spawn(ex, task(),
                   asio::bind_cancellation_slot(
                       signal->slot(), [st = shared_from_this(), id](std::exception_ptr e) {
                         if (e) st->LogException(e);
                         st->entries.erase(id);
                         st->Release();
                       }));
    return true;
  }

  void LogException(std::exception_ptr e) {
    if (closing) return;  // cancellation on close ends tasks with exceptions; not news
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      if (error_log) error_log(std::string("task failed: ") + ex.what());
    } catch (...) {
      if (error_log) error_log("task failed");
    }
  }

  // One task or closer fewer; the last one out after the close began raises `done`.
  void Release() {
    tasks--;
    // An open group that goes idle must not raise the event, which cannot be lowered again.
    if (closing && tasks == 0) done.Set();
  }

  void BeginClose() {
    if (closing) return;
    closing = true;
    // Copies, because a task that ends before its closer has run erases its entry.
    std::vector<Entry> to_close;
    for (auto& [id, entry] : entries) to_close.push_back(entry);
    // Two tasks make the count 4: each releases once for itself and once for its closer step, even
    // when it has no closer.
    tasks += to_close.size();  // each closer below counts until it has run
    // With nothing running no Release will follow, so the event is raised here.
    if (tasks == 0) {
      done.Set();
      return;
    }
    for (Entry& entry : to_close) {
      // Posted, so no closer runs inside BeginClose, which the destructor also calls; `st` keeps
      // the State alive until then.
      asio::post(entry.executor, [st = shared_from_this(), entry] {
        if (!entry.on_close) {
          entry.signal->emit(asio::cancellation_type::terminal);
          st->Release();
          return;
        }
        // An exception from the closer is dropped and the cancel follows regardless. A closer must
        // end by itself, since the signal is sent and the step counted off only then.
        asio::co_spawn(entry.executor, entry.on_close(), [st, entry](std::exception_ptr) {
          entry.signal->emit(asio::cancellation_type::terminal);
          st->Release();
        });
      });
    }
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor,
                     std::function<void(std::string_view)> error_log)
    : state_(std::make_shared<State>(std::move(executor), std::move(error_log))) {}

TaskGroup::~TaskGroup() { state_->BeginClose(); }

bool TaskGroup::Spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> task,
                      Closer on_close) {
  return state_->Spawn(std::move(executor), std::move(task), std::move(on_close));
}

asio::awaitable<void> TaskGroup::Close() {
  std::shared_ptr<State> st = state_;  // the group may be destroyed while this waits
  st->BeginClose();
  (void)co_await st->done.Wait();
}

void TaskGroup::BeginClose() { state_->BeginClose(); }

bool TaskGroup::closing() const { return state_->closing; }

// During a close this includes unfinished closer steps, so it can exceed the number of tasks.
size_t TaskGroup::size() const { return state_->tasks; }

const asio::any_io_executor& TaskGroup::executor() const { return state_->executor; }

namespace {

using ServeFn = std::function<asio::awaitable<void>(std::shared_ptr<Stream>)>;

// Serves one accepted connection and gives its slot back however the task ends.
asio::awaitable<void> ServeCounted(ServeFn serve, std::shared_ptr<Stream> stream,
                                   std::shared_ptr<size_t> active) {
  // The destructor runs on return, exception and cancellation alike. It shares ownership of the
  // counter because the accept loop may have ended first.
  struct Slot {
    std::shared_ptr<size_t> active;
    ~Slot() { --*active; }
  } slot{active};
  co_await serve(stream);
}

asio::awaitable<void> CloseStream(std::shared_ptr<Stream> stream) {
  (void)co_await stream->Close();
}

asio::awaitable<void> CloseAcceptor(std::shared_ptr<Acceptor> acceptor) {
  acceptor->Close();
  co_return;
}

asio::awaitable<void> RunAcceptLoop(std::shared_ptr<TaskGroup::State> st,
                                    std::shared_ptr<Acceptor> acceptor, ServeFn serve,
                                    size_t max_connections,
                                    std::function<void(std::string_view)> error_log) {
  auto active = std::make_shared<size_t>(0);
  for (;;) {
    Result<std::shared_ptr<Stream>> accepted = co_await acceptor->Accept();
    if (!accepted.ok()) {
      if (IsClosed(accepted.error()) || st->closing) break;
      if (error_log) error_log("accept failed: " + accepted.error().message);
      co_await SleepFor(kAcceptRetryDelay);
      continue;
    }
    std::shared_ptr<Stream> stream = std::move(*accepted);
    if (max_connections > 0 && *active >= max_connections) {
      (void)co_await stream->Close();
      continue;
    }
    // Counted before the task starts; otherwise connections accepted in the meantime would pass
    // the limit check.
    ++*active;
    bool started = st->Spawn(
        st->executor, [serve, stream, active] { return ServeCounted(serve, stream, active); },
        StreamCloser(stream));
    if (!started) {
      // The refused task was never created, so no Slot will give this place back.
      --*active;
      (void)co_await stream->Close();
      break;
    }
  }
  // The loop's closer may have closed it already, so an Acceptor's Close has to accept a second
  // call.
  acceptor->Close();
}

}  // namespace

TaskGroup::Closer StreamCloser(std::shared_ptr<Stream> stream) {
  return [stream] { return CloseStream(stream); };
}

bool SpawnAcceptLoop(TaskGroup& group, std::shared_ptr<Acceptor> acceptor, ServeFn serve,
                     size_t max_connections, std::function<void(std::string_view)> error_log) {
  // The loop holds the State and not `group`, which may be destroyed while it runs. When Spawn
  // refuses, the closer does not run either, so the acceptor stays as it was.
  std::shared_ptr<TaskGroup::State> st = group.state();
  return group.Spawn(
      group.executor(),
      [st, acceptor, serve = std::move(serve), max_connections, error_log = std::move(error_log)] {
        return RunAcceptLoop(st, acceptor, serve, max_connections, error_log);
      },
      [acceptor] { return CloseAcceptor(acceptor); });
}

}  // namespace ph::net
