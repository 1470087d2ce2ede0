#pragma once

// Stream multiplexer speaking the yamux framing: many logical byte streams over one connection,
// each with its own flow-control window, plus keep-alive pings and an orderly GoAway.
//
// Wire format (all fields big-endian), one 12-byte header per frame:
//   version u8 (0) | type u8 | flags u16 | stream id u32 | length u32
// Data frames carry `length` payload bytes; for WindowUpdate the length is a window delta, for
// Ping an opaque value echoed back, for GoAway an error code. Clients open odd stream ids,
// servers even ones; id 0 is the session (Ping, GoAway).

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/result.h"
#include "net/stream.h"

namespace ph::transport {

// ---------------------------------------------------------------------------------------------
// Framing (pure)

inline constexpr uint8_t kYamuxVersion = 0;
inline constexpr size_t kYamuxHeaderSize = 12;
// Every stream starts with this window in both directions; larger windows are granted with a
// WindowUpdate right in the SYN or ACK frame.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Flag bits of the header.
inline constexpr uint16_t kFlagSyn = 0x1;  // opens a stream; on Ping: a request
inline constexpr uint16_t kFlagAck = 0x2;  // accepts a stream; on Ping: the answer
inline constexpr uint16_t kFlagFin = 0x4;  // the sender half-closes the stream
inline constexpr uint16_t kFlagRst = 0x8;  // the stream is aborted

// Codes carried by GoAway.
enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  uint8_t version = kYamuxVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const FrameHeader&) const = default;
};

using HeaderBytes = std::array<uint8_t, kYamuxHeaderSize>;
HeaderBytes EncodeHeader(const FrameHeader& header);
// Fails on an unknown version or type (a protocol error of the peer).
Result<FrameHeader> DecodeHeader(std::span<const uint8_t, kYamuxHeaderSize> bytes);

// ---------------------------------------------------------------------------------------------
// Session

struct MuxConfig {
  // Streams opened by the peer and not yet accepted; more are refused with RST.
  uint32_t accept_backlog = 256;
  // Sends a Ping every keep_alive_interval; a Ping not answered within connection_write_timeout
  // ends the session.
  bool enable_keep_alive = true;
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(30);
  // Bound of every write to the connection (and of a keep-alive answer).
  std::chrono::milliseconds connection_write_timeout = std::chrono::seconds(10);
  // Receive window granted to the peer per stream; at least kInitialStreamWindow.
  uint32_t max_stream_window = kInitialStreamWindow;
  // A stream's receive window doubles, from max_stream_window up to this limit, each time at
  // least half of it arrived within one round trip while the stream's reader kept up (little
  // buffered): the window, not the reader, was then what held the transfer back. The round trip
  // is measured with a Ping sent when a stream has more than half its window in flight, as
  // HTTP/2 stacks estimate the bandwidth-delay product. Set it to max_stream_window for fixed
  // windows. Growth costs no memory by itself; only bytes the reader leaves buffered do.
  uint32_t stream_window_limit = 16 * 1024 * 1024;
  // The growth of all the session's windows together (above max_stream_window each) stays
  // within this, which bounds what a session's slow readers can be left holding.
  uint64_t session_window_budget = 64 * 1024 * 1024;
  // An opened stream not acknowledged within this time is reset.
  std::chrono::milliseconds stream_open_timeout = std::chrono::seconds(75);
  // After our FIN the peer has this long to close its side before the stream is reset.
  std::chrono::milliseconds stream_close_timeout = std::chrono::seconds(300);
};

// Checks the values of a config: "yamux: <what> ..." on failure.
Status VerifyConfig(const MuxConfig& config);

// Error texts callers may look for. Session loss is Error::Kind::kDisconnected.
inline constexpr std::string_view kErrSessionShutdown = "session shutdown";
inline constexpr std::string_view kErrStreamReset = "stream reset";
inline constexpr std::string_view kErrStreamClosed = "stream closed";
inline constexpr std::string_view kErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr std::string_view kErrLocalGoAway = "session is going away";
inline constexpr std::string_view kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr std::string_view kErrStreamsExhausted = "streams exhausted";
inline constexpr std::string_view kErrOpenTimeout = "stream open timeout";

class MuxSession;

// One logical stream. Reads return the peer's bytes, EofError() after the peer's FIN and the
// buffered bytes; writes wait while the peer's window is exhausted. Close sends FIN and ends the
// local reads; CloseWrite sends only the FIN. When the session dies every pending and later
// operation fails with the session's error (buffered bytes are dropped).
//
// Operations run on the session's executor (the event loop's, see net/task_group.h). Call
// Close on every stream: a stream stays registered in its session until both sides have closed it
// (or the close timeout resets it) or the session ends.
class MuxStream final : public net::Stream, public std::enable_shared_from_this<MuxStream> {
 public:
  // Internal: streams are made by MuxSession.
  MuxStream(std::shared_ptr<MuxSession> session, uint32_t id);
  ~MuxStream() override;

  uint32_t id() const { return id_; }
  // Bytes received and not yet read; never above ReceiveWindow().
  size_t BufferedBytes() const { return buffered_; }
  // The most the peer may have in flight or buffered here: max_stream_window, or more once the
  // window has grown (see MuxConfig::stream_window_limit).
  uint32_t ReceiveWindow() const { return window_max_; }

  // net::Stream
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  // Copiers' fast paths: received chunks go to the writer as they are; a socket is read straight
  // into the session's send batch.
  bool CanWriteTo() const override { return true; }
  boost::asio::awaitable<Result<size_t>> WriteTo(net::Writer& to) override;
  bool CanReadFrom() const override { return true; }
  boost::asio::awaitable<Result<size_t>> ReadFrom(net::Reader& from) override;
  boost::asio::awaitable<Status> Close() override;
  // Sends FIN: the peer reads the end of the stream; reading here goes on.
  boost::asio::awaitable<Status> CloseWrite() override;
  net::Address LocalAddress() const override;
  net::Address RemoteAddress() const override;
  Status SetDeadline(net::Deadline deadline) override;
  Status SetReadDeadline(net::Deadline deadline) override;
  Status SetWriteDeadline(net::Deadline deadline) override;

 private:
  friend class MuxSession;
  enum class State { kSynSent, kSynReceived, kEstablished };

  // Received bytes, in chunks the reader fills straight from the connection.
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    uint32_t capacity = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  // Chunks one WriteTo hands over at most: a bound on what leaves the window's accounting
  // before it is written (at least one chunk goes).
  static constexpr size_t kMaxWriteToChunks = 16;
  static constexpr size_t kMaxWriteToBytes = 256 * 1024;

  boost::asio::awaitable<Status> CloseSides(bool read_side_too);
  // Waits until received bytes are buffered. Fails when none will come: closed, failed, after
  // the peer's FIN (EofError()), at the read deadline or on cancellation.
  boost::asio::awaitable<Status> WaitChunks();
  // True when the session's batch has room for n more bytes; otherwise the stream joins the
  // writers waiting for room, which are woken through write_wake_.
  bool RoomOrQueue(size_t n);
  // Counts n buffered bytes as read; credit goes back to the peer in quarters of the window.
  void Consumed(size_t n);
  // The error every operation fails with, if any.
  const Error* Failure() const;
  uint64_t UnusedCredit() const;
  void Wake();

  std::shared_ptr<MuxSession> session_;
  const uint32_t id_;
  State state_;
  std::deque<Chunk> chunks_;
  size_t buffered_{0};
  uint32_t window_max_;       // the receive window, grown while the reader keeps up
  uint32_t round_bytes_ = 0;  // payload received during the current round-trip sample
  uint32_t recv_window_ = kInitialStreamWindow;  // bytes the peer may still send
  uint32_t arriving_ = 0;  // payload bytes counted out of the window but not yet buffered
  uint64_t send_window_ = kInitialStreamWindow;  // bytes we may still send
  bool fin_sent_ = false;
  bool fin_received_ = false;
  bool read_closed_ = false;      // Close() was called
  bool update_queued_ = false;    // in the session's control list
  uint16_t pending_flags_ = 0;    // SYN/ACK/RST to put on the next WindowUpdate
  bool waiting_room_ = false;     // in the session's list of writers waiting for batch room
  std::optional<Error> failure_;  // reset, session death
  net::Clock::time_point open_deadline_{};   // SYN sent, waiting for ACK
  net::Clock::time_point close_deadline_{};  // FIN sent, waiting for the peer's FIN
  net::Deadline read_deadline_ = net::kNoDeadline;
  net::Deadline write_deadline_ = net::kNoDeadline;
  boost::asio::steady_timer read_wake_;
  boost::asio::steady_timer write_wake_;
};

// A yamux session over one connection. Make it with MuxSession::Client or ::Server; it starts
// its reader, writer and keep-alive tasks at once, all on the given executor.
//
// Ownership: the session's tasks keep it alive until it is closed, so every session must end
// with Close() or with the loss of its connection. The session owns the connection and closes it.
class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  // Fail only on an invalid config (see VerifyConfig); the connection is then left untouched.
  static Result<std::shared_ptr<MuxSession>> Client(std::shared_ptr<net::Stream> conn,
                                                    MuxConfig config,
                                                    boost::asio::any_io_executor executor);
  static Result<std::shared_ptr<MuxSession>> Server(std::shared_ptr<net::Stream> conn,
                                                    MuxConfig config,
                                                    boost::asio::any_io_executor executor);

  // Opens a stream; data may be written at once, before the peer acknowledges it.
  boost::asio::awaitable<Result<std::shared_ptr<MuxStream>>> OpenStream();
  // Waits for a stream opened by the peer; fails once the session is closed.
  boost::asio::awaitable<Result<std::shared_ptr<MuxStream>>> AcceptStream();
  // Tells the peer that no new streams will be accepted (GoAway normal); streams go on.
  boost::asio::awaitable<Status> GoAway();
  // Sends GoAway normal, fails every stream, closes the connection and waits until every task
  // of the session has ended. Later calls only wait.
  boost::asio::awaitable<Status> Close();
  // Completes when the session has ended for any reason and all its tasks are done (one-shot:
  // any number of waiters, before or after the fact).
  boost::asio::awaitable<void> WaitClosed();

  bool IsClosed() const { return closed_; }
  // Why the session ended (empty while it runs).
  Error CloseReason() const;
  size_t NumStreams() const { return num_streams_; }
  // Keep-alive Pings the peer has answered so far.
  uint64_t KeepAlivesAnswered() const { return keep_alives_answered_; }
  const MuxConfig& config() const { return config_; }
  const std::shared_ptr<net::Stream>& conn() const { return conn_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Internal: use Client or Server.
  MuxSession(std::shared_ptr<net::Stream> conn, MuxConfig config,
             boost::asio::any_io_executor executor, bool client);
  ~MuxSession();

 private:
  friend class MuxStream;

  // Outgoing bytes of one write to the connection: room for the control frames and window
  // updates in front, the data frames of the batch, room for FIN frames behind.
  struct Batch {
    std::unique_ptr<uint8_t[]> bytes;
    size_t data = 0;  // data frame bytes (headers and payloads) after the head room
  };

  void Start();
  void Spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop();
  boost::asio::awaitable<void> KeepAliveLoop();
  boost::asio::awaitable<void> HousekeepingLoop();

  // Reader helpers; a Status error ends the session with it.
  // Makes n bytes available in the read buffer; reads no more than that when `exact`.
  boost::asio::awaitable<Status> Fill(size_t n, bool exact = false);
  boost::asio::awaitable<Status> HandleStreamFrame(FrameHeader header);
  boost::asio::awaitable<Status> HandlePing(FrameHeader header);
  Status HandleGoAway(const FrameHeader& header);
  boost::asio::awaitable<Status> Discard(size_t n);
  boost::asio::awaitable<Status> ReadPayload(std::shared_ptr<MuxStream> stream, uint32_t n);
  void Deliver(MuxStream& stream, const uint8_t* data, uint32_t n);
  // Window growth: counts a data frame into the current round-trip sample, starting a sample
  // (a Ping) when the stream has more than half its window in flight; at the Ping's answer
  // doubles the window of each stream that received at least half of it meanwhile.
  void CountForWindow(const std::shared_ptr<MuxStream>& stream, uint32_t length);
  void EndWindowRound();
  // Waits until the control queue has room (backpressure on the peer's pings).
  boost::asio::awaitable<bool> WaitControlRoom();

  // Writer helpers.
  // True when a data frame with an n-byte payload fits in the batch being filled.
  bool BatchRoom(size_t n) const;
  // Appends a data frame to the batch being filled (BatchRoom must hold) and wakes the writer.
  void AppendData(uint32_t stream_id, std::span<const uint8_t> payload);
  // Reads what `from` has waiting (ReadNow) straight into data frames of the batch being filled,
  // at most `window` bytes and what fits; returns the count (0: nothing was waiting) and wakes
  // the writer when it appended any. BatchRoom must hold for at least one byte.
  Result<size_t> AppendFrom(uint32_t stream_id, net::Reader& from, uint64_t window);
  void QueueControl(const FrameHeader& header);
  void QueueStreamUpdate(const std::shared_ptr<MuxStream>& stream);
  // The WindowUpdate a stream owes the peer (flags and window delta), or nothing.
  std::optional<FrameHeader> TakeStreamUpdate(MuxStream& stream);
  void WakeWriter();

  // Ends the session: records `reason`, fails every stream, wakes every task; sends `go_away`
  // first when set. Idempotent.
  void Shutdown(Error reason, std::optional<GoAwayCode> go_away);
  void RemoveStream(uint32_t id);
  void MaybeRemove(MuxStream& stream);
  void ResetStream(const std::shared_ptr<MuxStream>& stream, Error error);
  // Lets the reader go on when it waits on the control queue.
  void WakeReader();

  std::shared_ptr<net::Stream> conn_;
  const MuxConfig config_;
  boost::asio::any_io_executor executor_;
  const bool client_;

  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams_;
  uint64_t window_growth_ = 0;  // sum over streams_ of their windows above max_stream_window
  size_t num_streams_{0};
  uint64_t next_id_;  // 64 bits so running out of 32-bit ids is seen, not wrapped
  std::deque<std::shared_ptr<MuxStream>> accept_queue_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;

  // Reader buffer: headers and small payloads.
  std::unique_ptr<uint8_t[]> read_buf_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  bool bulk_ = false;  // the last payload was large

  // Writer queues: whole control frames, streams owing a WindowUpdate.
  std::deque<HeaderBytes> control_frames_;
  std::deque<std::shared_ptr<MuxStream>> update_streams_;
  // Data frames are copied into `filling_` by the writing streams themselves; the writer swaps it
  // with `sending_` and writes that while the streams fill the other one. Streams that found no
  // room wait in `room_waiters_`; FINs wait in `fin_ids_` and go right after the data.
  Batch filling_;
  Batch sending_;
  std::vector<std::shared_ptr<MuxStream>> room_waiters_;
  std::deque<uint32_t> fin_ids_;

  uint32_t ping_id_ = 0;
  uint32_t ping_outstanding_ = 0;  // opaque of the unanswered keep-alive ping, 0 = none
  uint64_t keep_alives_answered_{0};
  // Round-trip sample for window growth: the opaque of its Ping (0 = none running) and the
  // streams that received data since it was sent.
  uint32_t round_ping_ = 0;
  uint32_t round_seq_ = 0;
  net::Clock::time_point round_started_{};
  std::vector<std::shared_ptr<MuxStream>> round_streams_;

  bool closed_{false};
  std::optional<GoAwayCode> final_go_away_;
  Error close_reason_;
  bool finished_ = false;  // every task has ended
  int tasks_ = 0;

  boost::asio::steady_timer writer_wake_;
  boost::asio::steady_timer reader_wake_;
  boost::asio::steady_timer accept_wake_;
  boost::asio::steady_timer keep_alive_wake_;
  boost::asio::steady_timer housekeeping_wake_;
  boost::asio::steady_timer finished_wake_;
};

}  // namespace ph::transport
