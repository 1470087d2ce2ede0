#pragma once

// The WebSocket transport (RFC 6455) as a byte stream: every write is one data frame, reads
// return the payloads of the data frames received in order. Both ends: the client handshake
// (masked frames) and the server's acceptance of an upgrade (unmasked frames). Frame headers,
// masking and the handshake texts are pure functions; the stream only reads, calls them, writes.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/head.h"
#include "net/result.h"
#include "net/stream.h"

namespace ph::transport {

enum class WsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// 2 bytes, 8 bytes of extended length, 4 bytes of mask.
inline constexpr size_t kMaxWsFrameHeader = 14;
// RFC 6455 §5.5: control frames carry at most 125 bytes and are never fragmented.
inline constexpr size_t kMaxWsControlPayload = 125;
// 32 MiB: payloads stream through without being buffered whole, so this only refuses absurd
// lengths from a broken peer; our own writes and the server's are far smaller.
inline constexpr uint64_t kMaxWsFramePayload = 32ull << 20;
// 32 KiB: largest piece of one frame masked and written at once.
inline constexpr size_t kWsWriteChunk = 32 * 1024;
// 16 KiB: read buffer for headers and control frames; payloads go straight to the caller.
inline constexpr size_t kWsReadBuffer = 16 * 1024;

struct WsFrameHeader {
  bool fin = true;
  WsOpcode opcode = WsOpcode::kBinary;
  bool masked = false;
  std::array<uint8_t, 4> mask{};
  uint64_t payload_length = 0;
  bool operator==(const WsFrameHeader&) const = default;
};

struct WsParsedHeader {
  WsFrameHeader header;
  size_t size = 0;  // bytes the header took
};

// The smallest encoding of `header`.
std::string EncodeWsFrameHeader(const WsFrameHeader& header);
// Parses a header at the start of `data`: none when more bytes are needed; an error for reserved
// bits, unknown opcodes, a fragmented or long control frame, a non-minimal or over-limit length.
Result<std::optional<WsParsedHeader>> ParseWsFrameHeader(std::span<const uint8_t> data);
// XORs `data` with the mask, `offset` being the position of data[0] in the frame's payload.
void MaskWsPayload(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string WebSocketAcceptKey(std::string_view key);
// Version 13 upgrade request for ws://host_port + path, with Origin http://host_port.
std::string BuildWsUpgradeRequest(std::string_view host_port, std::string_view path,
                                  std::string_view key);

// When a WebSocketStream answers the close frame of its peer (RFC 6455 §5.5.1).
enum class WsCloseReply {
  // As soon as the close frame is read: the connection then carries nothing more either way.
  kAtOnce,
  // When our own sending side ends (CloseWrite or Close): until then our data frames keep going,
  // so a close frame ends one direction only, as a TCP half-close does. For the TCP bridges.
  kWithOwnClose,
};

// What a client adds to its upgrade request beyond the fields every upgrade carries.
struct WsClientOptions {
  // The Origin field; empty: "http://" + host_port.
  std::string origin;
  // Extra fields, written after the standard ones (credentials, for example). Their values never
  // appear in an error text.
  http::HeaderList headers;
  // How the stream made by the handshake answers the server's close frame.
  WsCloseReply close_reply = WsCloseReply::kAtOnce;
};
// The same with `options`. Fails on a field name that is not an HTTP token and on a value holding
// CR, LF or NUL (which would let the value start fields of its own).
Result<std::string> BuildWsUpgradeRequest(std::string_view host_port, std::string_view path,
                                          std::string_view key, const WsClientOptions& options);
// The server's answer must be 101 with the upgrade headers and the accept value of `key`.
Status CheckWsUpgradeResponse(const http::HttpHead& head, std::string_view key);
// A client's upgrade request for `path`; returns its Sec-WebSocket-Key.
Result<std::string> CheckWsUpgradeRequest(const http::HttpHead& head, std::string_view path);
std::string BuildWsUpgradeResponse(std::string_view key);

enum class WebSocketRole { kClient, kServer };

}  // namespace ph::transport
namespace ph::net {
class WriteLock;
}  // namespace ph::net
namespace ph::transport {

// A WebSocket connection over `next`, which it owns. Writes send one frame each with
// `data_opcode` (text by default, as the tunnel server expects; masked from a client); reads
// accept text, binary and continuation frames alike and treat the payload as bytes, answer pings,
// and end with EofError() after a close frame, which is answered as `close_reply` says. Once
// close frames have gone both ways, `next` is closed. A peer that breaks the protocol ends the
// stream with an error naming the fault. One read and one write may be pending together; pongs
// and close frames never interleave with a data frame.
class WebSocketStream final : public net::Stream {
 public:
  // `buffered`: bytes already read from `next` that follow the handshake.
  WebSocketStream(std::shared_ptr<net::Stream> next, WebSocketRole role, std::string buffered,
                  WsOpcode data_opcode = WsOpcode::kText,
                  WsCloseReply close_reply = WsCloseReply::kAtOnce);
  ~WebSocketStream() override;

  // net::Stream
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  // Sends a close frame (status 1000, or the status of the peer's close frame being answered)
  // when no write is in flight, then closes `next`.
  boost::asio::awaitable<Status> Close() override;
  // Sends the close frame (as Close does, but waiting for a write in flight); data frames end
  // here while reads go on until the peer's close frame.
  boost::asio::awaitable<Status> CloseWrite() override;
  net::Address LocalAddress() const override { return next_->LocalAddress(); }
  net::Address RemoteAddress() const override { return next_->RemoteAddress(); }
  Status SetDeadline(net::Deadline deadline) override { return next_->SetDeadline(deadline); }
  Status SetReadDeadline(net::Deadline deadline) override {
    return next_->SetReadDeadline(deadline);
  }
  Status SetWriteDeadline(net::Deadline deadline) override {
    return next_->SetWriteDeadline(deadline);
  }

 private:
  size_t Buffered() const { return rbuf_end_ - rbuf_start_; }
  // Reads more from `next_` into the read buffer.
  boost::asio::awaitable<Status> Fill();
  // Sends one complete frame; the caller holds the write lock.
  boost::asio::awaitable<Status> SendFrameLocked(WsOpcode opcode, std::span<const uint8_t> payload);
  boost::asio::awaitable<Status> SendControl(WsOpcode opcode, std::span<const uint8_t> payload);
  // Our close frame: the peer's status echoed when answering one, else 1000.
  boost::asio::awaitable<Status> SendClose();
  // Closes `next` once close frames have gone both ways.
  boost::asio::awaitable<void> CloseNextWhenBothClosed();
  Error ProtocolError(std::string_view what) const;

  std::shared_ptr<net::Stream> next_;
  WebSocketRole role_;
  WsOpcode data_opcode_;
  WsCloseReply close_reply_;
  std::unique_ptr<net::WriteLock> write_lock_;
  std::vector<uint8_t> rbuf_;
  size_t rbuf_start_ = 0;
  size_t rbuf_end_ = 0;
  std::vector<uint8_t> wbuf_;
  // The data frame being read.
  uint64_t frame_remaining_ = 0;
  uint64_t frame_offset_ = 0;
  bool frame_masked_ = false;
  std::array<uint8_t, 4> frame_mask_{};
  bool in_message_ = false;  // a fragmented message has not seen its final frame
  bool close_received_ = false;
  std::array<uint8_t, 2> close_status_{};  // of the peer's close frame, echoed in our answer
  size_t close_status_size_ = 0;
  bool close_sent_ = false;     // our close frame is on its way: no data frame follows
  bool close_written_ = false;  // and has been written (or failed to be)
  bool closed_ = false;
};

// Client handshake on `next` for ws://host_port + path. Errors: "websocket: bad handshake" and
// the like, naming host_port.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketClientHandshake(
    std::shared_ptr<net::Stream> next, std::string host_port, std::string path);
// The same with the Origin and extra fields of `options` (see BuildWsUpgradeRequest). The caller
// owns `next` on failure.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketClientHandshake(
    std::shared_ptr<net::Stream> next, std::string host_port, std::string path,
    WsClientOptions options);

// Server side: reads the upgrade request on `next` (`already_read` holds bytes a caller took off
// the stream first, such as a peeked prefix), checks it for `path`, and answers 101; a bad request
// gets 400 (404 for another path) and an error. The caller owns `next` on failure.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketAccept(
    std::shared_ptr<net::Stream> next, std::string path, std::string already_read = {});

}  // namespace ph::transport
