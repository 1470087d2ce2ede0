#pragma once

// What both bridge directions share: the bridge logger, a joined connection pair (`Peer`), the set
// of open pairs, and the copying that joins a pair until both sides have ended.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "net/result.h"
#include "net/stream.h"

namespace ph::bridge {

// Level bits of a bridge logger.
inline constexpr uint32_t kLogInfo = 1;
inline constexpr uint32_t kLogDebug = 2;

// 32 KiB: the copy buffer of each direction of a pair; one read, one write, one frame.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// "host:port" split at the last colon; the brackets of an IPv6 host are removed. Errors read
// "address x: missing port in address" and "address x:y: invalid port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

// One line of the process's standard log: local date and time, a space, the message
// ("2024/05/01 13:45:07 [tcp2ws][info] ...").
std::string StandardLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// The bridges' logger: "[prefix][info] message" (or "debug") on standard error with the date and
// time, when the level bit of the line is set. With an inner logger the line "[prefix] message"
// goes to it instead. Safe to use from any thread.
class MyLogger {
 public:
  // Receives the lines of an inner logger; `debug` tells the debug output from the info output.
  using Inner = std::function<void(bool debug, std::string_view line)>;

  explicit MyLogger(std::string prefix, uint32_t level = kLogInfo, Inner inner = {})
      : prefix_(std::move(prefix)), level_(level), inner_(std::move(inner)) {}

  void Info(std::string_view message) const { Write(kLogInfo, message); }
  void Debug(std::string_view message) const { Write(kLogDebug, message); }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ & kLogInfo) Write(kLogInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ & kLogDebug) Write(kLogDebug, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void Write(uint32_t bit, std::string_view message) const;

  std::string prefix_;
  uint32_t level_;
  Inner inner_;
};

// One joined pair: `source` is the connection the bridge accepted, `target` the one it opened for
// it. Both are used on the executor of the task that serves the pair.
class Peer {
 public:
  Peer(std::shared_ptr<net::Stream> source, std::shared_ptr<net::Stream> target)
      : source_(std::move(source)), target_(std::move(target)) {}

  const std::shared_ptr<net::Stream>& source() const { return source_; }
  const std::shared_ptr<net::Stream>& target() const { return target_; }

  // Closes both connections, source first (a WebSocket source says goodbye with a close frame,
  // sent when no data frame is being written); later calls return at once. Pending reads and
  // writes on either end then fail.
  boost::asio::awaitable<void> Close();
  // True once Close has begun.
  bool closing() const { return closing_; }

 private:
  std::shared_ptr<net::Stream> source_;
  std::shared_ptr<net::Stream> target_;
  bool closing_ = false;
};

// The open pairs of one bridge.
class PeerSet {
 public:
  void Add(const std::shared_ptr<Peer>& peer);
  void Remove(const std::shared_ptr<Peer>& peer);
  size_t size() const;
  // Closes every pair in the set now; each leaves it when its join ends.
  boost::asio::awaitable<void> CloseAll();

 private:
  std::set<std::shared_ptr<Peer>> peers_;
};

// Copies `from` → `to` one chunk of at most kCopyBufferSize bytes at a time, each chunk one write.
// The buffer is held only while `from` has bytes. Success when `from` ends (EOF); otherwise the
// error of the read or write that failed.
boost::asio::awaitable<Status> CopyStream(net::Stream& from, net::Stream& to);

// Joins `peer` on the calling coroutine's executor: copies source → target and target → source
// at once. The end of one side's stream is passed on (CloseWrite on the other side) while the
// other direction goes on, so nothing in flight is lost; once both directions have ended, or when
// a copy fails or a side cannot half-close, both connections are closed, so neither end is left
// waiting on a pair that can no longer carry anything. The pair is in `peers` from the call until
// both directions have ended, which is when this completes. A copy error is logged at info level
// ("copy source(%v) => target(%v) failed: %v" and the reverse), except one that a closed
// connection causes. Cancelling the join cancels both copies.
boost::asio::awaitable<void> JoinPeer(std::shared_ptr<Peer> peer, PeerSet& peers,
                                      const MyLogger& logger);

}  // namespace ph::bridge
