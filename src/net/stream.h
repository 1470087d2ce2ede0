#pragma once

// The byte-stream interface shared by every transport (TCP, TLS, WebSocket, yamux, KCP) and every
// wrapper (encryption, compression, bandwidth limit), plus a TCP adaptor and an in-memory pair for
// tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph::net {

namespace asio = boost::asio;

// Completion token that reports errors as a tuple instead of throwing.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
// A point in time after which an operation fails with a timeout; the zero value means none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// Texts of the stream errors callers look for.
inline constexpr std::string_view kEofMessage = "EOF";
inline constexpr std::string_view kUnexpectedEofMessage = "unexpected EOF";
inline constexpr std::string_view kTimeoutMessage = "i/o timeout";
inline constexpr std::string_view kClosedMessage = "use of closed network connection";

// Orderly end of stream: the peer closed its sending side.
Error EofError();
bool IsEof(const Error& error);
// End of stream in the middle of a unit that had to be read whole.
Error UnexpectedEofError();
bool IsUnexpectedEof(const Error& error);
// A deadline passed before the operation completed.
Error TimeoutError();
bool IsTimeout(const Error& error);
// The stream was closed locally before or during the operation.
Error ClosedError();
bool IsClosed(const Error& error);
// CloseWrite on a stream that cannot end its sending side alone.
Error HalfCloseUnsupportedError();
// Maps a system error to an error value; asio::error::eof becomes EofError(), cancellation by a
// local close becomes ClosedError(), a refused connection carries Error::Code::kRefused.
Error FromErrorCode(const boost::system::error_code& ec);

// Sets the options every TCP socket of the process gets, dialled or accepted: no Nagle delay, so
// a small answer never waits for the peer's delayed acknowledgement.
boost::system::error_code ConfigureTcpSocket(asio::ip::tcp::socket& socket);

// Address of one end of a stream. `ip` is empty when the stream has no network address of its own.
struct Address {
  std::string network = "tcp";  // "tcp", "udp", "memory"
  std::optional<asio::ip::address> ip;
  uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80", or ":0" when there is no IP.
  std::string ToString() const;
  bool operator==(const Address&) const = default;
};

class Writer;

// Buffers of a vectored read or write, filled or sent in order.
using MutableParts = std::span<const std::span<uint8_t>>;
using ConstParts = std::span<const std::span<const uint8_t>>;

// Source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buffer` (which must not be empty) and returns the count, or an
  // error; the end of the stream is EofError(). Only one read may be pending at a time.
  virtual asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) = 0;
  // Completes once a ReadSome would not wait: bytes are readable, or an end or error is there for
  // ReadSome to report. Reads nothing and counts as the pending read. Lets a copier hold no
  // buffer while its source is idle. The default completes at once (the read then waits);
  // fails only when the read deadline passes or the wait is cancelled.
  virtual asio::awaitable<Status> WaitReadable();

  // Fast paths for copiers (wire::Join), which move bulk data without a buffer of their own
  // where a side has one. The defaults report that a reader has none.
  //
  // True when ReadNow works: the reader can read without suspending (a socket).
  virtual bool CanReadNow() const { return false; }
  // Reads what is waiting into `parts`, in order, without suspending: the count, 0 when nothing
  // is waiting (WaitReadable then waits for more), EofError() at the end of the stream. Only
  // when CanReadNow().
  virtual Result<size_t> ReadNow(MutableParts parts);
  // True when WriteTo works: the reader keeps received bytes in buffers of its own.
  virtual bool CanWriteTo() const { return false; }
  // Waits like ReadSome, then writes what it holds (at least one byte) straight from its own
  // buffers to `to` in one WriteParts. Returns the count written, or the error of either side;
  // the end of this stream is EofError(). It is the pending read here and the pending write on
  // `to`. Only when CanWriteTo().
  virtual asio::awaitable<Result<size_t>> WriteTo(Writer& to);
};

// Sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` and returns data.size(), or an error after which the stream is unusable.
  // A zero-length write is allowed and reaches the implementation (wrappers may emit a header).
  // Only one write may be pending at a time; a read and a write may be pending together.
  virtual asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) = 0;
  // Writes every part, in order, like one Write of their concatenation. The default writes them
  // one by one; sockets send them with one gathered system call.
  virtual asio::awaitable<Result<size_t>> WriteParts(ConstParts parts);

  // True when ReadFrom works: the writer has a send buffer of its own that bytes can be read
  // into (a multiplexed stream).
  virtual bool CanReadFrom() const { return false; }
  // Reads from `from` (whose CanReadNow() holds) straight into the writer's send buffer and
  // sends it: waits for room and for `from` to be readable, moves at least one byte, returns the
  // count, or the error of either side; the end of `from` is EofError(). It is the pending write
  // here and the pending read on `from`. Only when CanReadFrom().
  virtual asio::awaitable<Result<size_t>> ReadFrom(Reader& from);
};

// A bidirectional byte stream: the counterpart of a network connection.
//
// Lifetime: the object must outlive every pending operation. Streams are usually shared through
// std::shared_ptr so wrappers and the copy tasks of Join can hold them.
// Threading: an instance is used on its event loop's thread (net/task_group.h).
class Stream : public Reader, public Writer {
 public:
  // Closes both directions. Pending reads and writes complete with an error. Calling it again
  // returns success without acting.
  virtual asio::awaitable<Status> Close() = 0;
  // Ends the sending side: the peer reads the end of the stream after the bytes already written;
  // reads here go on, and Close is still owed. It counts as the pending write. The default
  // changes nothing and fails with HalfCloseUnsupportedError(), for a stream that cannot end one
  // direction alone: a caller that wanted a half-close then closes the stream instead.
  virtual asio::awaitable<Status> CloseWrite();

  virtual Address LocalAddress() const = 0;
  virtual Address RemoteAddress() const = 0;

  // Deadlines apply to reads (writes) started after they are set; kNoDeadline clears them. An
  // operation whose deadline passes fails with TimeoutError(). A timed-out read consumed nothing
  // and may be retried; a timed-out write may have sent part of its data.
  virtual Status SetDeadline(Deadline deadline) = 0;
  virtual Status SetReadDeadline(Deadline deadline) = 0;
  virtual Status SetWriteDeadline(Deadline deadline) = 0;
};

// Reads exactly buffer.size() bytes. End of stream before the first byte is EofError(), after it
// UnexpectedEofError().
asio::awaitable<Status> ReadFull(Reader& reader, std::span<uint8_t> buffer);

// Stream over a connected TCP socket.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  asio::awaitable<Status> WaitReadable() override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  asio::awaitable<Result<size_t>> WriteParts(ConstParts parts) override;
  bool CanReadNow() const override { return true; }
  Result<size_t> ReadNow(MutableParts parts) override;
  asio::awaitable<Status> Close() override;
  // Shuts the socket's sending side down (the peer reads EOF).
  asio::awaitable<Status> CloseWrite() override;
  Address LocalAddress() const override;
  Address RemoteAddress() const override;
  Status SetDeadline(Deadline deadline) override;
  Status SetReadDeadline(Deadline deadline) override;
  Status SetWriteDeadline(Deadline deadline) override;

  asio::ip::tcp::socket& socket() { return socket_; }
  // ReadNow into one buffer.
  Result<size_t> ReadNow(std::span<uint8_t> buffer) {
    const std::span<uint8_t> part = buffer;
    return ReadNow(MutableParts(&part, 1));
  }

 private:
  // Parts of one vectored system call; longer lists are split.
  static constexpr size_t kMaxParts = 16;

  // Waits until `buffers` are written, the deadline passes or the socket fails; `sent` bytes
  // went out before. Returns sent plus what it wrote.
  template <typename Buffers>
  asio::awaitable<Result<size_t>> WriteRest(Buffers buffers, size_t sent);

  asio::ip::tcp::socket socket_;
  Address local_;
  Address remote_;
  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
  bool closed_ = false;
  bool likely_readable_ = false;  // the next read tries the socket before waiting
};

// Reads `prefix` first, then `next`; everything else goes to `next`, which it owns. Gives back
// bytes that were read ahead of a hand-over (a sniffed first byte, the read-ahead of an HTTP head).
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::shared_ptr<Stream> next, std::string prefix)
      : next_(std::move(next)), prefix_(std::move(prefix)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  asio::awaitable<Status> WaitReadable() override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    return next_->Write(data);
  }
  asio::awaitable<Result<size_t>> WriteParts(ConstParts parts) override {
    return next_->WriteParts(parts);
  }
  asio::awaitable<Status> Close() override { return next_->Close(); }
  asio::awaitable<Status> CloseWrite() override { return next_->CloseWrite(); }
  Address LocalAddress() const override { return next_->LocalAddress(); }
  Address RemoteAddress() const override { return next_->RemoteAddress(); }
  Status SetDeadline(Deadline d) override { return next_->SetDeadline(d); }
  Status SetReadDeadline(Deadline d) override { return next_->SetReadDeadline(d); }
  Status SetWriteDeadline(Deadline d) override { return next_->SetWriteDeadline(d); }

  const std::shared_ptr<Stream>& next() const { return next_; }

 private:
  std::shared_ptr<Stream> next_;
  std::string prefix_;
  size_t offset_ = 0;
};

// Counts operations of a stream and fails the n-th one (0-based) and every one after it, so a
// test can walk every error path: n = 0, 1, 2, ... until the run succeeds.
class FailCounter {
 public:
  explicit FailCounter(size_t fail_at) : remaining_(fail_at) {}
  // True when this operation must fail.
  bool Fail();
  static Error InjectedError();

 private:
  size_t remaining_;
  bool failed_ = false;
};

// Options of one end of a memory stream pair.
struct MemoryStreamOptions {
  // Shared by both ends when set; counts reads, writes and closes of this end.
  std::shared_ptr<FailCounter> fail;
  // Largest count one ReadSome returns (0 = no limit); exercises short reads.
  size_t max_read = 0;
};

// Two connected in-memory streams on one executor, for tests: what one end writes the other
// reads. Writes never wait (the buffer is unbounded; test use only). Closing either end ends both
// directions: the other end reads its remaining bytes, then EofError(); writes fail with
// ClosedError(). Deadlines are accepted and ignored.
struct MemoryStreamPair {
  std::shared_ptr<Stream> first;
  std::shared_ptr<Stream> second;
};
MemoryStreamPair MakeMemoryStreamPair(asio::any_io_executor executor,
                                      MemoryStreamOptions first_options = {},
                                      MemoryStreamOptions second_options = {});

}  // namespace ph::net
