#include "tunnel/transport/yamux.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace ph::transport {

namespace asio = boost::asio;
using net::Clock;

namespace {

// 16 KiB: one TLS record; one read usually brings several small frames or a header with the
// start of its payload.
constexpr size_t kReadBufferSize = 16 * 1024;
// Payload remainders at least this large are read straight into the stream's receive buffer
// instead of passing through the read buffer.
constexpr size_t kDirectReadMin = 4 * 1024;
// Receive chunks: one holds a whole frame of up to this size, or several smaller frames, so a
// peer sending small frames costs at most about twice the window in memory. Chunks of this size
// are reused through a small per-thread free list instead of going back to the allocator with
// every frame.
constexpr uint32_t kChunkSize = 16 * 1024;
constexpr size_t kMaxFreeChunks = 64;
// Largest data frame we send: one TLS record. The receiver hands a frame to its reader only once
// the whole payload is in, so smaller frames reach the consumer sooner and keep the peer's window
// moving; the batching below keeps the number of writes low all the same.
constexpr uint32_t kMaxDataFrame = 16 * 1024;
// One write to the connection carries at most this many bytes of data frames ...
constexpr size_t kBatchData = 64 * 1024;
// ... behind up to this many bytes of control frames and window updates ...
constexpr size_t kBatchHead = 4 * 1024;
// ... and followed by up to this many bytes of FIN frames.
constexpr size_t kBatchTail = 1024;
constexpr size_t kBatchSize = kBatchHead + kBatchData + kBatchTail;
// Credit goes back to the peer once this fraction of the window has been consumed: early enough
// that a fast sender finds new window before it has used up the rest.
constexpr uint32_t kUpdateFraction = 4;
// Control frames (pings, answers, refusals) waiting for the writer; beyond it the reader stops
// reading, which pushes back on a peer that floods us with pings or SYNs.
constexpr size_t kMaxControlFrames = 256;
// Streams counted in one round-trip sample for window growth; later ones wait for the next.
constexpr size_t kMaxRoundStreams = 1024;
// Bounds of the tick that checks stream open and close timeouts.
constexpr auto kMinHousekeepingTick = std::chrono::milliseconds(10);
constexpr auto kMaxHousekeepingTick = std::chrono::milliseconds(1000);

constexpr auto kNever = Clock::time_point::max();

thread_local std::vector<std::unique_ptr<uint8_t[]>> free_chunks;

// A receive buffer of `capacity` bytes, reused when it has the common size.
std::unique_ptr<uint8_t[]> NewChunk(uint32_t capacity) {
  if (capacity == kChunkSize && !free_chunks.empty()) {
    std::unique_ptr<uint8_t[]> data = std::move(free_chunks.back());
    free_chunks.pop_back();
    return data;
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[capacity]);
}

void FreeChunk(std::unique_ptr<uint8_t[]> data, uint32_t capacity) {
  if (capacity == kChunkSize && free_chunks.size() < kMaxFreeChunks) {
    free_chunks.push_back(std::move(data));
  }
}

Error Disconnected(std::string message) {
  return Error(std::move(message), Error::Kind::kDisconnected);
}
Error ProtocolError(std::string_view what) {
  return Disconnected("yamux protocol error: " + std::string(what));
}
Error CanceledError() { return Disconnected("operation canceled"); }

// Waits on `timer` until a wake-up cancels it or `deadline` passes (kNever: no deadline).
// Returns false when the calling coroutine itself was cancelled. For timers with one waiter.
asio::awaitable<bool> Sleep(asio::steady_timer& timer, Clock::time_point deadline) {
  timer.expires_at(deadline);
  co_await timer.async_wait(net::kUseTuple);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Sleeps on one of a stream's wake timers until woken or until the stream's `deadline` passes;
// fails at once when the deadline has passed already, or when the caller was cancelled.
asio::awaitable<Status> SleepUntilWoken(asio::steady_timer& wake, net::Deadline deadline) {
  if (deadline != net::kNoDeadline && Clock::now() >= deadline) co_return net::TimeoutError();
  bool woken = co_await Sleep(wake, deadline == net::kNoDeadline ? kNever : deadline);
  if (!woken) co_return CanceledError();
  co_return Status::Ok();
}

// Waits on a timer that stays expiring at kNever and is woken by cancel(); any number of
// waiters. Returns false when the calling coroutine itself was cancelled.
asio::awaitable<bool> WaitSignal(asio::steady_timer& timer) {
  co_await timer.async_wait(net::kUseTuple);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Writes `bytes` to `conn` within `timeout`.
asio::awaitable<Status> WriteAll(std::shared_ptr<net::Stream> conn, std::span<const uint8_t> bytes,
                                 std::chrono::milliseconds timeout) {
  (void)conn->SetWriteDeadline(Clock::now() + timeout);
  Result<size_t> n = co_await conn->Write(bytes);
  if (!n.ok()) co_return n.error();
  co_return Status::Ok();
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Framing

HeaderBytes EncodeHeader(const FrameHeader& header) {
  HeaderBytes out{};
  out[0] = header.version;
  out[1] = static_cast<uint8_t>(header.type);
  PutU16(&out[2], header.flags);
  PutU32(&out[4], header.stream_id);
  PutU32(&out[8], header.length);
  return out;
}

Result<FrameHeader> DecodeHeader(std::span<const uint8_t, kYamuxHeaderSize> bytes) {
  if (bytes[0] != kYamuxVersion) {
    return ProtocolError("invalid version " + std::to_string(bytes[0]));
  }
  if (bytes[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    return ProtocolError("invalid frame type " + std::to_string(bytes[1]));
  }
  FrameHeader header;
  header.version = bytes[0];
  header.type = static_cast<FrameType>(bytes[1]);
  header.flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  header.stream_id = GetU32(&bytes[4]);
  header.length = GetU32(&bytes[8]);
  return header;
}

Status VerifyConfig(const MuxConfig& config) {
  if (config.accept_backlog == 0) return Error("yamux: accept_backlog must be positive");
  if (config.enable_keep_alive && config.keep_alive_interval.count() <= 0) {
    return Error("yamux: keep-alive interval must be positive");
  }
  if (config.connection_write_timeout.count() <= 0) {
    return Error("yamux: connection write timeout must be positive");
  }
  if (config.max_stream_window < kInitialStreamWindow) {
    return Error("yamux: max_stream_window must be at least 262144");
  }
  if (config.stream_window_limit < config.max_stream_window) {
    return Error("yamux: stream_window_limit must be at least max_stream_window");
  }
  if (config.stream_open_timeout.count() <= 0 || config.stream_close_timeout.count() <= 0) {
    return Error("yamux: stream open and close timeouts must be positive");
  }
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// MuxStream

MuxStream::MuxStream(std::shared_ptr<MuxSession> session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      state_(State::kSynSent),
      window_max_(session_->config_.max_stream_window),
      read_wake_(session_->executor_),
      write_wake_(session_->executor_) {}

MuxStream::~MuxStream() = default;

const Error* MuxStream::Failure() const { return failure_ ? &*failure_ : nullptr; }

uint64_t MuxStream::UnusedCredit() const {
  // Window the peer holds, payload on its way in and bytes buffered never exceed the maximum.
  return uint64_t{window_max_} - recv_window_ - arriving_ - buffered_;
}

void MuxStream::Wake() {
  read_wake_.cancel();
  write_wake_.cancel();
}

asio::awaitable<Status> MuxStream::WaitChunks() {
  Status readable = co_await WaitReadable();
  if (!readable.ok()) co_return readable;
  if (read_closed_) co_return net::ClosedError();
  if (const Error* failure = Failure()) co_return *failure;
  if (chunks_.empty()) co_return net::EofError();  // the peer's FIN
  co_return Status::Ok();
}

void MuxStream::Consumed(size_t n) {
  buffered_ -= n;
  // Give credit back once a quarter of the window has been consumed.
  if (UnusedCredit() >= window_max_ / kUpdateFraction) {
    session_->QueueStreamUpdate(shared_from_this());
  }
}

asio::awaitable<Result<size_t>> MuxStream::ReadSome(std::span<uint8_t> buffer) {
  if (read_closed_ || Failure() || chunks_.empty()) {
    Status status = co_await WaitChunks();
    if (!status.ok()) co_return status.error();
  }
  size_t total = 0;
  while (total < buffer.size() && !chunks_.empty()) {
    Chunk& chunk = chunks_.front();
    size_t n = std::min<size_t>(buffer.size() - total, chunk.end - chunk.begin);
    std::memcpy(buffer.data() + total, chunk.data.get() + chunk.begin, n);
    chunk.begin += static_cast<uint32_t>(n);
    total += n;
    if (chunk.begin == chunk.end) {
      FreeChunk(std::move(chunk.data), chunk.capacity);
      chunks_.pop_front();
    }
  }
  Consumed(total);
  co_return total;
}

asio::awaitable<Result<size_t>> MuxStream::WriteTo(net::Writer& to) {
  if (read_closed_ || Failure() || chunks_.empty()) {
    Status status = co_await WaitChunks();
    if (!status.ok()) co_return status.error();
  }
  // The chunks leave the stream for the write: a close or reset meanwhile frees nothing the
  // write still reads from.
  std::array<Chunk, kMaxWriteToChunks> taken;
  std::array<std::span<const uint8_t>, kMaxWriteToChunks> parts;
  size_t count = 0;
  size_t total = 0;
  while (count < taken.size() && !chunks_.empty() && total < kMaxWriteToBytes) {
    Chunk& chunk = taken[count];
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    parts[count] =
        std::span<const uint8_t>(chunk.data.get() + chunk.begin, chunk.end - chunk.begin);
    total += parts[count].size();
    ++count;
  }
  Consumed(total);
  Result<size_t> written = co_await to.WriteParts(net::ConstParts(parts.data(), count));
  for (size_t i = 0; i < count; ++i) FreeChunk(std::move(taken[i].data), taken[i].capacity);
  co_return written;
}

asio::awaitable<Status> MuxStream::WaitReadable() {
  for (;;) {
    if (read_closed_ || Failure() || !chunks_.empty() || fin_received_) co_return Status::Ok();
    Status slept = co_await SleepUntilWoken(read_wake_, read_deadline_);
    if (!slept.ok()) co_return slept;
  }
}

asio::awaitable<Result<size_t>> MuxStream::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  do {
    if (const Error* failure = Failure()) co_return *failure;
    if (fin_sent_ || read_closed_) co_return net::ClosedError();
    if (data.empty()) break;
    size_t n = 0;
    if (send_window_ > 0) {
      n = static_cast<size_t>(
          std::min<uint64_t>({data.size() - done, send_window_, uint64_t{kMaxDataFrame}}));
      if (!RoomOrQueue(n)) n = 0;
    }
    if (n == 0) {
      // No window or no room in the batch: wait for a window update or for the writer.
      Status slept = co_await SleepUntilWoken(write_wake_, write_deadline_);
      if (!slept.ok()) co_return slept.error();
      continue;
    }
    // The frame is copied into the session's batch here, so the caller's buffer is free again
    // at once and the stream can fetch its next chunk while the batch goes out.
    session_->AppendData(id_, data.subspan(done, n));
    send_window_ -= n;
    done += n;
  } while (done < data.size());
  co_return done;
}

asio::awaitable<Result<size_t>> MuxStream::ReadFrom(net::Reader& from) {
  // WaitReadable first: it costs nothing while bytes are likely waiting, and spares a read
  // system call that finds nothing.
  bool readable = false;
  for (;;) {
    if (const Error* failure = Failure()) co_return *failure;
    if (fin_sent_ || read_closed_) co_return net::ClosedError();
    if (send_window_ > 0) {
      // Room for a whole frame, or for all the window there is, before reading anything.
      if (RoomOrQueue(std::min<uint64_t>(send_window_, kMaxDataFrame))) {
        if (!readable) {
          Status status = co_await from.WaitReadable();
          if (!status.ok()) co_return status.error();
          readable = true;
          continue;  // the wait may have used up the room or failed the stream
        }
        Result<size_t> n = session_->AppendFrom(id_, from, send_window_);
        if (!n.ok()) co_return n.error();
        if (*n > 0) {
          send_window_ -= *n;
          co_return *n;
        }
        readable = false;
        continue;
      }
    }
    // No window or no room in the batch: wait for a window update or for the writer.
    Status slept = co_await SleepUntilWoken(write_wake_, write_deadline_);
    if (!slept.ok()) co_return slept.error();
  }
}

bool MuxStream::RoomOrQueue(size_t n) {
  if (session_->BatchRoom(n)) return true;
  if (!waiting_room_) {
    waiting_room_ = true;
    session_->room_waiters_.push_back(shared_from_this());
  }
  return false;
}

asio::awaitable<Status> MuxStream::CloseWrite() { co_return co_await CloseSides(false); }

asio::awaitable<Status> MuxStream::Close() { co_return co_await CloseSides(true); }

asio::awaitable<Status> MuxStream::CloseSides(bool read_side_too) {
  if (read_side_too && !read_closed_) {
    read_closed_ = true;
    chunks_.clear();
    buffered_ = 0;
  }
  if (!failure_ && !fin_sent_) {
    fin_sent_ = true;
    close_deadline_ = Clock::now() + session_->config_.stream_close_timeout;
    // Goes out after every data frame already in a batch.
    session_->fin_ids_.push_back(id_);
    session_->WakeWriter();
  }
  Wake();
  session_->MaybeRemove(*this);
  co_return Status::Ok();
}

net::Address MuxStream::LocalAddress() const { return session_->conn_->LocalAddress(); }
net::Address MuxStream::RemoteAddress() const { return session_->conn_->RemoteAddress(); }

Status MuxStream::SetDeadline(net::Deadline deadline) {
  read_deadline_ = write_deadline_ = deadline;
  return Status::Ok();
}
Status MuxStream::SetReadDeadline(net::Deadline deadline) {
  read_deadline_ = deadline;
  return Status::Ok();
}
Status MuxStream::SetWriteDeadline(net::Deadline deadline) {
  write_deadline_ = deadline;
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// MuxSession: set-up and public operations

MuxSession::MuxSession(std::shared_ptr<net::Stream> conn, MuxConfig config,
                       asio::any_io_executor executor, bool client)
    : conn_(std::move(conn)),
      config_(config),
      executor_(std::move(executor)),
      client_(client),
      next_id_(client ? 1 : 2),
      read_buf_(new uint8_t[kReadBufferSize]),
      filling_{std::make_unique<uint8_t[]>(kBatchSize)},
      sending_{std::make_unique<uint8_t[]>(kBatchSize)},
      writer_wake_(executor_),
      reader_wake_(executor_),
      accept_wake_(executor_, kNever),
      keep_alive_wake_(executor_),
      housekeeping_wake_(executor_),
      finished_wake_(executor_, kNever) {}

MuxSession::~MuxSession() = default;

Result<std::shared_ptr<MuxSession>> MuxSession::Client(std::shared_ptr<net::Stream> conn,
                                                       MuxConfig config,
                                                       asio::any_io_executor executor) {
  if (Status valid = VerifyConfig(config); !valid) return valid.error();
  auto session = std::make_shared<MuxSession>(std::move(conn), config, executor, true);
  asio::post(session->executor_, [session] { session->Start(); });
  return session;
}

Result<std::shared_ptr<MuxSession>> MuxSession::Server(std::shared_ptr<net::Stream> conn,
                                                       MuxConfig config,
                                                       asio::any_io_executor executor) {
  if (Status valid = VerifyConfig(config); !valid) return valid.error();
  auto session = std::make_shared<MuxSession>(std::move(conn), config, executor, false);
  asio::post(session->executor_, [session] { session->Start(); });
  return session;
}

void MuxSession::Start() {
  Spawn(ReadLoop());
  Spawn(WriteLoop());
  if (config_.enable_keep_alive) Spawn(KeepAliveLoop());
  Spawn(HousekeepingLoop());
}

void MuxSession::Spawn(asio::awaitable<void> task) {
  ++tasks_;
  auto done = [self = shared_from_this()](std::exception_ptr e) {
    if (e) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      self->Shutdown(Disconnected("yamux internal error: " + what), GoAwayCode::kInternalError);
    }
    if (--self->tasks_ == 0) {
      self->finished_ = true;
      self->finished_wake_.cancel();
    }
  };
  asio::co_spawn(executor_, std::move(task), std::move(done));
}

Error MuxSession::CloseReason() const { return close_reason_; }

asio::awaitable<Result<std::shared_ptr<MuxStream>>> MuxSession::OpenStream() {
  if (closed_) co_return Disconnected(std::string(kErrSessionShutdown));
  if (remote_go_away_) co_return Disconnected(std::string(kErrRemoteGoAway));
  if (local_go_away_) co_return Error(std::string(kErrLocalGoAway));
  if (next_id_ > std::numeric_limits<uint32_t>::max()) {
    co_return Disconnected(std::string(kErrStreamsExhausted));
  }
  auto id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  auto stream = std::make_shared<MuxStream>(shared_from_this(), id);
  stream->open_deadline_ = Clock::now() + config_.stream_open_timeout;
  stream->pending_flags_ |= kFlagSyn;
  streams_.emplace(id, stream);
  num_streams_ = streams_.size();
  QueueStreamUpdate(stream);
  co_return stream;
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> MuxSession::AcceptStream() {
  for (;;) {
    while (!accept_queue_.empty()) {
      std::shared_ptr<MuxStream> stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      if (stream->failure_) continue;  // reset by the peer before we took it
      stream->state_ = MuxStream::State::kEstablished;
      stream->pending_flags_ |= kFlagAck;
      QueueStreamUpdate(stream);
      WakeReader();  // the backlog has room again
      co_return stream;
    }
    if (closed_) co_return Disconnected(std::string(kErrSessionShutdown));
    const bool proceed = co_await WaitSignal(accept_wake_);
    if (!proceed) co_return CanceledError();
  }
}

asio::awaitable<Status> MuxSession::GoAway() {
  if (closed_) co_return Disconnected(std::string(kErrSessionShutdown));
  if (!local_go_away_) {
    local_go_away_ = true;
    FrameHeader header{kYamuxVersion, FrameType::kGoAway, 0, 0,
                       static_cast<uint32_t>(GoAwayCode::kNormal)};
    QueueControl(header);
  }
  co_return Status::Ok();
}

asio::awaitable<Status> MuxSession::Close() {
  Shutdown(Disconnected(std::string(kErrSessionShutdown)), GoAwayCode::kNormal);
  co_await WaitClosed();
  co_return Status::Ok();
}

asio::awaitable<void> MuxSession::WaitClosed() {
  while (!finished_) {
    const bool proceed = co_await WaitSignal(finished_wake_);
    if (!proceed) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// MuxSession: teardown

void MuxSession::Shutdown(Error reason, std::optional<GoAwayCode> go_away) {
  if (closed_) return;
  closed_ = true;
  reason.kind = Error::Kind::kDisconnected;
  close_reason_ = reason;
  final_go_away_ = go_away;
  // Streams see a session error, never a clean end of stream.
  Error stream_error = reason.message == kErrSessionShutdown
                           ? reason
                           : Disconnected(std::string(kErrSessionShutdown) + ": " + reason.message);
  for (auto& [id, stream] : streams_) {
    if (!stream->failure_) stream->failure_ = stream_error;
    stream->Wake();
  }
  streams_.clear();
  window_growth_ = 0;
  round_streams_.clear();
  num_streams_ = 0;
  for (auto& stream : accept_queue_) stream->failure_ = stream_error;
  accept_queue_.clear();
  for (auto& stream : room_waiters_) stream->Wake();
  room_waiters_.clear();
  filling_.data = 0;
  fin_ids_.clear();
  update_streams_.clear();
  control_frames_.clear();
  writer_wake_.cancel();
  reader_wake_.cancel();
  accept_wake_.cancel();
  keep_alive_wake_.cancel();
  housekeeping_wake_.cancel();
  if (!go_away) {
    // Nothing more to say: close at once, which also ends a write stuck on a dead peer.
    Spawn([](std::shared_ptr<net::Stream> conn) -> asio::awaitable<void> {
      (void)co_await conn->Close();
    }(conn_));
  }
}

void MuxSession::RemoveStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  window_growth_ -= it->second->window_max_ - config_.max_stream_window;
  streams_.erase(it);
  num_streams_ = streams_.size();
}

void MuxSession::MaybeRemove(MuxStream& stream) {
  if (stream.fin_sent_ && stream.fin_received_) RemoveStream(stream.id_);
}

void MuxSession::ResetStream(const std::shared_ptr<MuxStream>& stream, Error error) {
  if (!stream->failure_) stream->failure_ = std::move(error);
  stream->pending_flags_ |= kFlagRst;
  QueueStreamUpdate(stream);
  stream->Wake();
  RemoveStream(stream->id_);
}

// ---------------------------------------------------------------------------------------------
// MuxSession: reader

asio::awaitable<void> MuxSession::ReadLoop() {
  while (!closed_) {
    // Right after a large payload the next frame is likely large too: read only its header, so
    // its payload goes straight into the stream's buffer instead of through the read buffer.
    Status status = co_await Fill(kYamuxHeaderSize, bulk_);
    if (!status.ok()) {
      Shutdown(status.error(), std::nullopt);
      co_return;
    }
    Result<FrameHeader> header = DecodeHeader(
        std::span<const uint8_t, kYamuxHeaderSize>(read_buf_.get() + read_pos_, kYamuxHeaderSize));
    if (!header.ok()) {
      Shutdown(header.error(), GoAwayCode::kProtocolError);
      co_return;
    }
    read_pos_ += kYamuxHeaderSize;
    FrameHeader frame = *header;
    switch (frame.type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        status = co_await HandleStreamFrame(frame);
        break;
      case FrameType::kPing:
        status = co_await HandlePing(frame);
        break;
      case FrameType::kGoAway:
        status = HandleGoAway(frame);
        break;
    }
    if (!status.ok()) {
      Shutdown(status.error(), std::nullopt);  // a no-op when the handler already shut down
      co_return;
    }
  }
}

asio::awaitable<Status> MuxSession::Fill(size_t n, bool exact) {
  if (read_pos_ == read_end_) read_pos_ = read_end_ = 0;
  if (read_end_ - read_pos_ >= n) co_return Status::Ok();
  if (read_pos_ + n > kReadBufferSize) {
    std::memmove(read_buf_.get(), read_buf_.get() + read_pos_, read_end_ - read_pos_);
    read_end_ -= read_pos_;
    read_pos_ = 0;
  }
  while (read_end_ - read_pos_ < n) {
    const size_t want = exact ? n - (read_end_ - read_pos_) : kReadBufferSize - read_end_;
    Result<size_t> got =
        co_await conn_->ReadSome(std::span<uint8_t>(read_buf_.get() + read_end_, want));
    if (!got.ok()) {
      if (read_end_ > read_pos_ && net::IsEof(got.error())) co_return net::UnexpectedEofError();
      co_return got.error();
    }
    read_end_ += *got;
  }
  co_return Status::Ok();
}

asio::awaitable<Status> MuxSession::Discard(size_t n) {
  while (n > 0) {
    size_t step = std::min(n, kReadBufferSize);
    Status status = co_await Fill(step);
    if (!status.ok()) co_return status;
    read_pos_ += step;
    n -= step;
  }
  co_return Status::Ok();
}

asio::awaitable<bool> MuxSession::WaitControlRoom() {
  while (!closed_ && control_frames_.size() >= kMaxControlFrames) {
    const bool proceed = co_await Sleep(reader_wake_, kNever);
    if (!proceed) co_return false;
  }
  co_return !closed_;
}

asio::awaitable<Status> MuxSession::HandleStreamFrame(FrameHeader frame) {
  const bool is_data = frame.type == FrameType::kData;
  const uint32_t id = frame.stream_id;
  if (id == 0) {
    Shutdown(ProtocolError("stream frame on stream 0"), GoAwayCode::kProtocolError);
    co_return close_reason_;
  }
  if (is_data && frame.length > config_.stream_window_limit) {
    // More than any window we ever grant: no valid stream state accepts it.
    Shutdown(ProtocolError("receive window exceeded"), GoAwayCode::kProtocolError);
    co_return close_reason_;
  }
  std::shared_ptr<MuxStream> stream;
  if (auto it = streams_.find(id); it != streams_.end()) stream = it->second;

  if (frame.flags & kFlagSyn) {
    const bool peer_id = (id % 2 == 1) != client_;
    if (stream || !peer_id) {
      Shutdown(ProtocolError("invalid SYN for stream " + std::to_string(id)),
               GoAwayCode::kProtocolError);
      co_return close_reason_;
    }
    if (local_go_away_ || accept_queue_.size() >= config_.accept_backlog) {
      // Refuse: the peer sees a reset stream.
      const bool proceed = co_await WaitControlRoom();
      if (!proceed) co_return close_reason_;
      FrameHeader rst{kYamuxVersion, FrameType::kWindowUpdate, kFlagRst, id, 0};
      QueueControl(rst);
      if (is_data) co_return co_await Discard(frame.length);
      co_return Status::Ok();
    }
    stream = std::make_shared<MuxStream>(shared_from_this(), id);
    stream->state_ = MuxStream::State::kSynReceived;
    streams_.emplace(id, stream);
    num_streams_ = streams_.size();
    accept_queue_.push_back(stream);
    accept_wake_.cancel();
  }
  if (!stream) {
    // A stream we have already forgotten (reset or closed): drop what is still in flight.
    if (is_data) co_return co_await Discard(frame.length);
    co_return Status::Ok();
  }
  if ((frame.flags & kFlagAck) && stream->state_ == MuxStream::State::kSynSent) {
    stream->state_ = MuxStream::State::kEstablished;
  }
  if (is_data) {
    if (frame.length > stream->recv_window_) {
      Shutdown(ProtocolError("receive window exceeded"), GoAwayCode::kProtocolError);
      co_return close_reason_;
    }
    stream->recv_window_ -= frame.length;
    CountForWindow(stream, frame.length);
    if (frame.length > 0) {
      // Until the payload is buffered it counts neither as window nor as buffered bytes, yet
      // the reader and the writer run while it arrives: keep it out of any credit granted.
      stream->arriving_ = frame.length;
      Status status = co_await ReadPayload(stream, frame.length);
      stream->arriving_ = 0;
      if (!status.ok()) co_return status;
    }
  } else if (frame.length > 0) {
    stream->send_window_ += frame.length;
    stream->write_wake_.cancel();
  }
  if (frame.flags & kFlagFin) {
    stream->fin_received_ = true;
    stream->Wake();
    MaybeRemove(*stream);
  }
  if (frame.flags & kFlagRst) {
    if (!stream->failure_) stream->failure_ = Disconnected(std::string(kErrStreamReset));
    stream->Wake();
    RemoveStream(id);
  }
  co_return Status::Ok();
}

asio::awaitable<Status> MuxSession::ReadPayload(std::shared_ptr<MuxStream> stream, uint32_t n) {
  size_t available = read_end_ - read_pos_;
  bulk_ = n >= kDirectReadMin;
  if (n <= available || n < kDirectReadMin) {
    Status status = co_await Fill(n);
    if (!status.ok()) co_return status;
    Deliver(*stream, read_buf_.get() + read_pos_, n);
    read_pos_ += n;
    co_return Status::Ok();
  }
  // Large payload: the part already read comes from the read buffer, the rest goes straight
  // into a chunk of its own. The chunk is ours until it is complete, so a stream closed or reset
  // meanwhile never sees a half-filled buffer.
  MuxStream::Chunk chunk;
  chunk.capacity = std::max(n, kChunkSize);
  chunk.data = NewChunk(chunk.capacity);
  chunk.end = n;
  std::memcpy(chunk.data.get(), read_buf_.get() + read_pos_, available);
  read_pos_ = read_end_ = 0;
  Status status = co_await net::ReadFull(
      *conn_, std::span<uint8_t>(chunk.data.get() + available, n - available));
  if (!status.ok()) {
    if (net::IsEof(status.error())) co_return net::UnexpectedEofError();
    co_return status;
  }
  if (!stream->failure_ && !stream->read_closed_) {
    stream->chunks_.push_back(std::move(chunk));
    stream->buffered_ += n;
    stream->read_wake_.cancel();
  }
  co_return Status::Ok();
}

void MuxSession::CountForWindow(const std::shared_ptr<MuxStream>& stream, uint32_t length) {
  if (length == 0 || stream->window_max_ >= config_.stream_window_limit) return;
  // A peer that leaves the Ping unanswered (it must answer) only ends the sample.
  if (round_ping_ != 0 && Clock::now() - round_started_ > config_.connection_write_timeout) {
    round_ping_ = 0;
    for (const std::shared_ptr<MuxStream>& counted : round_streams_) counted->round_bytes_ = 0;
    round_streams_.clear();
  }
  if (round_ping_ == 0) {
    // Only a stream with much of its window in flight starts a sample: request and answer
    // traffic never does, and pays no Ping.
    if (stream->recv_window_ >= stream->window_max_ / 2 ||
        control_frames_.size() >= kMaxControlFrames) {
      return;
    }
    // Keep-alive pings count up from 1; these have the top bit set.
    round_seq_ = (round_seq_ + 1) & 0x7fffffff;
    round_ping_ = 0x80000000u | round_seq_;
    round_started_ = Clock::now();
    QueueControl(FrameHeader{kYamuxVersion, FrameType::kPing, kFlagSyn, 0, round_ping_});
  }
  if (stream->round_bytes_ == 0) {
    if (round_streams_.size() >= kMaxRoundStreams) return;
    round_streams_.push_back(stream);
  }
  stream->round_bytes_ = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{stream->round_bytes_} + length, config_.stream_window_limit));
}

void MuxSession::EndWindowRound() {
  round_ping_ = 0;
  for (const std::shared_ptr<MuxStream>& stream : round_streams_) {
    const uint32_t window = stream->window_max_;
    const uint32_t received = stream->round_bytes_;
    stream->round_bytes_ = 0;
    if (received < window / 2 || stream->buffered_ > window / kUpdateFraction ||
        stream->read_closed_ || stream->failure_ || window >= config_.stream_window_limit) {
      continue;
    }
    const auto grown = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{window} * 2, config_.stream_window_limit));
    if (window_growth_ + (grown - window) > config_.session_window_budget) continue;
    if (!streams_.contains(stream->id_)) continue;  // gone: its growth would never be returned
    window_growth_ += grown - window;
    stream->window_max_ = grown;
    // The reader keeps up, so the new credit goes out at once rather than with its next read.
    if (stream->UnusedCredit() >= grown / kUpdateFraction) QueueStreamUpdate(stream);
  }
  round_streams_.clear();
}

void MuxSession::Deliver(MuxStream& stream, const uint8_t* data, uint32_t n) {
  if (stream.failure_ || stream.read_closed_) return;
  if (stream.chunks_.empty() || stream.chunks_.back().capacity - stream.chunks_.back().end < n) {
    MuxStream::Chunk chunk;
    chunk.capacity = std::max(n, kChunkSize);
    chunk.data = NewChunk(chunk.capacity);
    stream.chunks_.push_back(std::move(chunk));
  }
  MuxStream::Chunk& tail = stream.chunks_.back();
  std::memcpy(tail.data.get() + tail.end, data, n);
  tail.end += n;
  stream.buffered_ += n;
  stream.read_wake_.cancel();
}

asio::awaitable<Status> MuxSession::HandlePing(FrameHeader frame) {
  if (frame.flags & kFlagSyn) {
    const bool proceed = co_await WaitControlRoom();
    if (!proceed) co_return close_reason_;
    FrameHeader answer{kYamuxVersion, FrameType::kPing, kFlagAck, 0, frame.length};
    QueueControl(answer);
  } else if ((frame.flags & kFlagAck) && round_ping_ != 0 && frame.length == round_ping_) {
    EndWindowRound();
  } else if ((frame.flags & kFlagAck) && ping_outstanding_ != 0 &&
             frame.length == ping_outstanding_) {
    ping_outstanding_ = 0;
    ++keep_alives_answered_;
    keep_alive_wake_.cancel();
  }
  co_return Status::Ok();
}

Status MuxSession::HandleGoAway(const FrameHeader& frame) {
  // Whatever the code, the peer opens nothing more and will close the connection itself;
  // existing streams run on until then.
  remote_go_away_ = true;
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// MuxSession: writer

void MuxSession::WakeWriter() { writer_wake_.cancel(); }
void MuxSession::WakeReader() { reader_wake_.cancel(); }

bool MuxSession::BatchRoom(size_t n) const {
  return filling_.data + kYamuxHeaderSize + n <= kBatchData;
}

void MuxSession::AppendData(uint32_t stream_id, std::span<const uint8_t> payload) {
  uint8_t* at = filling_.bytes.get() + kBatchHead + filling_.data;
  HeaderBytes header = EncodeHeader(FrameHeader{kYamuxVersion, FrameType::kData, 0, stream_id,
                                                static_cast<uint32_t>(payload.size())});
  std::memcpy(at, header.data(), kYamuxHeaderSize);
  std::memcpy(at + kYamuxHeaderSize, payload.data(), payload.size());
  filling_.data += kYamuxHeaderSize + payload.size();
  WakeWriter();
}

Result<size_t> MuxSession::AppendFrom(uint32_t stream_id, net::Reader& from, uint64_t window) {
  // Frames are laid out in the batch with room for their headers, the source is read into
  // their payloads with one call, and the headers are written for what arrived.
  uint8_t* base = filling_.bytes.get() + kBatchHead + filling_.data;
  const size_t room = kBatchData - filling_.data;
  std::array<std::span<uint8_t>, kBatchData / kMaxDataFrame + 1> parts;
  size_t count = 0;
  size_t offered = 0;
  size_t at = 0;
  while (count < parts.size() && offered < window && at + kYamuxHeaderSize < room) {
    const size_t length = std::min<uint64_t>(
        {uint64_t{kMaxDataFrame}, window - offered, room - at - kYamuxHeaderSize});
    parts[count++] = std::span<uint8_t>(base + at + kYamuxHeaderSize, length);
    offered += length;
    at += kYamuxHeaderSize + length;
  }
  Result<size_t> n = from.ReadNow(net::MutableParts(parts.data(), count));
  if (!n.ok() || *n == 0) return n;
  size_t left = *n;
  at = 0;
  for (size_t i = 0; left > 0; ++i) {
    const auto length = static_cast<uint32_t>(std::min(left, parts[i].size()));
    HeaderBytes header =
        EncodeHeader(FrameHeader{kYamuxVersion, FrameType::kData, 0, stream_id, length});
    std::memcpy(base + at, header.data(), kYamuxHeaderSize);
    at += kYamuxHeaderSize + length;
    left -= length;
  }
  filling_.data += at;
  WakeWriter();
  return *n;
}

void MuxSession::QueueControl(const FrameHeader& header) {
  control_frames_.push_back(EncodeHeader(header));
  WakeWriter();
}

void MuxSession::QueueStreamUpdate(const std::shared_ptr<MuxStream>& stream) {
  if (closed_ || stream->update_queued_) return;
  stream->update_queued_ = true;
  update_streams_.push_back(stream);
  WakeWriter();
}

std::optional<FrameHeader> MuxSession::TakeStreamUpdate(MuxStream& stream) {
  uint16_t flags = stream.pending_flags_;
  stream.pending_flags_ = 0;
  uint32_t delta = 0;
  if (!(flags & kFlagRst) && !stream.failure_ && !stream.read_closed_) {
    // Grant everything not in flight and not buffered: buffered + window never exceeds the max.
    uint64_t credit = stream.UnusedCredit();
    // SYN and ACK also announce a window above the initial one at once.
    const uint32_t window = stream.window_max_;
    const bool larger_window = window > kInitialStreamWindow;
    const bool opening = (flags & (kFlagSyn | kFlagAck)) != 0;
    if (credit >= window / kUpdateFraction || (opening && larger_window && credit > 0)) {
      delta = static_cast<uint32_t>(credit);
      stream.recv_window_ += delta;
    }
  }
  if (flags == 0 && delta == 0) return std::nullopt;
  return FrameHeader{kYamuxVersion, FrameType::kWindowUpdate, flags, stream.id_, delta};
}

asio::awaitable<void> MuxSession::WriteLoop() {
  // Control frames and window updates are gathered here, then placed right in front of the data.
  std::array<uint8_t, kBatchHead> head;
  while (!closed_) {
    if (control_frames_.empty() && update_streams_.empty() && filling_.data == 0 &&
        fin_ids_.empty()) {
      co_await Sleep(writer_wake_, kNever);
      continue;
    }
    size_t head_used = 0;
    while (!control_frames_.empty() && head_used + kYamuxHeaderSize <= kBatchHead) {
      std::memcpy(head.data() + head_used, control_frames_.front().data(), kYamuxHeaderSize);
      head_used += kYamuxHeaderSize;
      control_frames_.pop_front();
    }
    WakeReader();
    while (!update_streams_.empty() && head_used + kYamuxHeaderSize <= kBatchHead) {
      std::shared_ptr<MuxStream> stream = std::move(update_streams_.front());
      update_streams_.pop_front();
      stream->update_queued_ = false;
      if (std::optional<FrameHeader> update = TakeStreamUpdate(*stream)) {
        HeaderBytes bytes = EncodeHeader(*update);
        std::memcpy(head.data() + head_used, bytes.data(), kYamuxHeaderSize);
        head_used += kYamuxHeaderSize;
      }
    }
    // Data only after every SYN, ACK and window update owed so far, so a stream's SYN always
    // precedes its data; FINs after the data, which the closing stream wrote before its FIN.
    uint8_t* out = sending_.bytes.get() + kBatchHead;
    size_t data = 0;
    if (control_frames_.empty() && update_streams_.empty()) {
      std::swap(filling_, sending_);
      out = sending_.bytes.get() + kBatchHead;
      data = sending_.data;
      sending_.data = 0;
      while (!fin_ids_.empty() && data + kYamuxHeaderSize <= kBatchData + kBatchTail) {
        // A bare FIN goes as a WindowUpdate.
        HeaderBytes fin = EncodeHeader(
            FrameHeader{kYamuxVersion, FrameType::kWindowUpdate, kFlagFin, fin_ids_.front(), 0});
        std::memcpy(out + data, fin.data(), kYamuxHeaderSize);
        data += kYamuxHeaderSize;
        fin_ids_.pop_front();
      }
      for (auto& stream : room_waiters_) {
        stream->waiting_room_ = false;
        stream->write_wake_.cancel();
      }
      room_waiters_.clear();
    }
    out -= head_used;
    std::memcpy(out, head.data(), head_used);
    Status status = Status::Ok();
    if (head_used + data > 0) {
      status = co_await WriteAll(conn_, std::span<const uint8_t>(out, head_used + data),
                                 config_.connection_write_timeout);
    }
    if (!status.ok()) {
      Shutdown(status.error(), std::nullopt);
      co_return;
    }
  }
  if (final_go_away_) {
    FrameHeader header{kYamuxVersion, FrameType::kGoAway, 0, 0,
                       static_cast<uint32_t>(*final_go_away_)};
    HeaderBytes bytes = EncodeHeader(header);
    (void)conn_->SetWriteDeadline(Clock::now() + config_.connection_write_timeout);
    (void)co_await conn_->Write(bytes);
    (void)co_await conn_->Close();
  }
}

// ---------------------------------------------------------------------------------------------
// MuxSession: timers

asio::awaitable<void> MuxSession::KeepAliveLoop() {
  while (!closed_) {
    const Clock::time_point next = Clock::now() + config_.keep_alive_interval;
    while (!closed_ && Clock::now() < next) {
      const bool proceed = co_await Sleep(keep_alive_wake_, next);
      if (!proceed) co_return;
    }
    if (closed_) co_return;
    // 1 .. 2^31-1: 0 means "no ping outstanding", the top bit marks round-trip samples.
    ping_id_ = ping_id_ % 0x7fffffffu + 1;
    ping_outstanding_ = ping_id_;
    FrameHeader ping{kYamuxVersion, FrameType::kPing, kFlagSyn, 0, ping_id_};
    QueueControl(ping);
    const Clock::time_point deadline = Clock::now() + config_.connection_write_timeout;
    while (!closed_ && ping_outstanding_ != 0 && Clock::now() < deadline) {
      const bool proceed = co_await Sleep(keep_alive_wake_, deadline);
      if (!proceed) co_return;
    }
    if (closed_) co_return;
    if (ping_outstanding_ != 0) {
      Shutdown(Disconnected(std::string(kErrKeepAliveTimeout)), std::nullopt);
      co_return;
    }
  }
}

asio::awaitable<void> MuxSession::HousekeepingLoop() {
  auto tick = std::min(config_.stream_open_timeout, config_.stream_close_timeout) / 4;
  tick = std::clamp<std::chrono::milliseconds>(tick, kMinHousekeepingTick, kMaxHousekeepingTick);
  std::vector<std::shared_ptr<MuxStream>> expired_open;
  std::vector<std::shared_ptr<MuxStream>> expired_close;
  while (!closed_) {
    const bool proceed = co_await Sleep(housekeeping_wake_, Clock::now() + tick);
    if (!proceed) co_return;
    if (closed_) co_return;
    const Clock::time_point now = Clock::now();
    for (auto& [id, stream] : streams_) {
      if (stream->state_ == MuxStream::State::kSynSent && now >= stream->open_deadline_) {
        expired_open.push_back(stream);
      } else if (stream->fin_sent_ && !stream->fin_received_ && now >= stream->close_deadline_) {
        expired_close.push_back(stream);
      }
    }
    for (auto& stream : expired_open)
      ResetStream(stream, Disconnected(std::string(kErrOpenTimeout)));
    for (auto& stream : expired_close)
      ResetStream(stream, Disconnected(std::string(kErrStreamClosed)));
    expired_open.clear();
    expired_close.clear();
  }
}

}  // namespace ph::transport
