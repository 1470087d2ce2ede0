#include "tunnel/transport/websocket_conn.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/encoding.h"
#include "net/write_lock.h"

namespace ph::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint16_t kCloseNormal = 1000;
// Sending our close frame never holds Close up longer than this.
constexpr std::chrono::seconds kCloseFrameTimeout{1};

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool IsControl(WsOpcode opcode) { return static_cast<uint8_t>(opcode) >= 0x8; }

bool KnownOpcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xa); }

std::string RejectResponse(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

std::string EncodeWsFrameHeader(const WsFrameHeader& header) {
  std::string out;
  out += static_cast<char>((header.fin ? kFinBit : 0) | static_cast<uint8_t>(header.opcode));
  const uint8_t mask_bit = header.masked ? kMaskBit : 0;
  const uint64_t len = header.payload_length;
  if (len < 126) {
    out += static_cast<char>(mask_bit | len);
  } else if (len <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xff);
  }
  if (header.masked) out.append(reinterpret_cast<const char*>(header.mask.data()), 4);
  return out;
}

Result<std::optional<WsParsedHeader>> ParseWsFrameHeader(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::optional<WsParsedHeader>();
  WsParsedHeader parsed;
  WsFrameHeader& h = parsed.header;
  if (data[0] & kRsvBits) return Error("reserved bits set");
  const uint8_t op = data[0] & 0x0f;
  if (!KnownOpcode(op)) return Error("unknown opcode " + std::to_string(op));
  h.fin = (data[0] & kFinBit) != 0;
  h.opcode = static_cast<WsOpcode>(op);
  h.masked = (data[1] & kMaskBit) != 0;
  const uint8_t len7 = data[1] & 0x7f;
  size_t pos = 2;
  if (len7 < 126) {
    h.payload_length = len7;
  } else {
    const size_t ext = len7 == 126 ? 2 : 8;
    if (data.size() < pos + ext) return std::optional<WsParsedHeader>();
    uint64_t len = 0;
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | data[pos + i];
    pos += ext;
    if ((len7 == 126 && len < 126) || (len7 == 127 && len <= 0xffff)) {
      return Error("length not minimally encoded");
    }
    h.payload_length = len;
  }
  if (IsControl(h.opcode) && (!h.fin || h.payload_length > kMaxWsControlPayload)) {
    return Error("fragmented or oversized control frame");
  }
  if (h.payload_length > kMaxWsFramePayload) {
    return Error("frame of " + std::to_string(h.payload_length) + " bytes exceeds the limit");
  }
  if (h.masked) {
    if (data.size() < pos + 4) return std::optional<WsParsedHeader>();
    std::memcpy(h.mask.data(), data.data() + pos, 4);
    pos += 4;
  }
  parsed.size = pos;
  return std::optional<WsParsedHeader>(parsed);
}

void MaskWsPayload(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= mask[(offset + i) & 3];
}

// ---------------------------------------------------------------------------------------------
// Handshake texts

std::string WebSocketAcceptKey(std::string_view key) {
  std::string input = std::string(key) + std::string(kWsGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

namespace {

std::string UpgradeRequestText(std::string_view host_port, std::string_view path,
                               std::string_view key, std::string_view origin,
                               const http::HeaderList& headers) {
  std::string out = "GET " + std::string(path) + " HTTP/1.1\r\n";
  out += "Host: " + std::string(host_port) + "\r\n";
  out += "Upgrade: websocket\r\n";
  out += "Connection: Upgrade\r\n";
  out += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  out += "Origin: " + std::string(origin) + "\r\n";
  out += "Sec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

bool NoLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string BuildWsUpgradeRequest(std::string_view host_port, std::string_view path,
                                  std::string_view key) {
  return UpgradeRequestText(host_port, path, key, "http://" + std::string(host_port), {});
}

Result<std::string> BuildWsUpgradeRequest(std::string_view host_port, std::string_view path,
                                          std::string_view key, const WsClientOptions& options) {
  const std::string origin =
      options.origin.empty() ? "http://" + std::string(host_port) : options.origin;
  if (!NoLineBreak(host_port) || !NoLineBreak(path) || !NoLineBreak(origin)) {
    return Error("websocket: line break in the request target, Host or Origin");
  }
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), http::IsTokenChar)) {
      return Error("websocket: invalid header field name \"" + name + "\"");
    }
    if (!NoLineBreak(value)) {
      return Error("websocket: the value of header field " + name + " holds a line break");
    }
  }
  return UpgradeRequestText(host_port, path, key, origin, options.headers);
}

Status CheckWsUpgradeResponse(const http::HttpHead& head, std::string_view key) {
  if (head.status != 101) return Error("unexpected status " + head.StatusText());
  if (!http::HeaderHasToken(head.Get("Upgrade"), "websocket") ||
      !http::HeaderHasToken(head.Get("Connection"), "upgrade")) {
    return Error("missing upgrade headers");
  }
  if (head.Get("Sec-WebSocket-Accept") != WebSocketAcceptKey(key)) {
    return Error("wrong Sec-WebSocket-Accept");
  }
  return Status::Ok();
}

Result<std::string> CheckWsUpgradeRequest(const http::HttpHead& head, std::string_view path) {
  if (head.method != "GET") return Error("method " + head.method + " is not GET");
  if (head.target != path) return Error("path " + head.target + " not found");
  if (!http::HeaderHasToken(head.Get("Upgrade"), "websocket") ||
      !http::HeaderHasToken(head.Get("Connection"), "upgrade")) {
    return Error("missing upgrade headers");
  }
  if (head.Get("Sec-WebSocket-Version") != "13") return Error("unsupported version");
  std::string key = head.Get("Sec-WebSocket-Key");
  Result<std::string> raw = Base64Decode(key);
  if (!raw.ok() || raw->size() != 16) return Error("bad Sec-WebSocket-Key");
  return key;
}

std::string BuildWsUpgradeResponse(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAcceptKey(key) + "\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// WebSocketStream

WebSocketStream::WebSocketStream(std::shared_ptr<net::Stream> next, WebSocketRole role,
                                 std::string buffered, WsOpcode data_opcode,
                                 WsCloseReply close_reply)
    : next_(std::move(next)),
      role_(role),
      data_opcode_(data_opcode),
      close_reply_(close_reply),
      write_lock_(std::make_unique<net::WriteLock>()),
      rbuf_(std::max(kWsReadBuffer, buffered.size())) {
  std::memcpy(rbuf_.data(), buffered.data(), buffered.size());
  rbuf_end_ = buffered.size();
}

WebSocketStream::~WebSocketStream() = default;

Error WebSocketStream::ProtocolError(std::string_view what) const {
  return Error("websocket: " + std::string(what), Error::Kind::kDisconnected);
}

asio::awaitable<Status> WebSocketStream::Fill() {
  if (rbuf_start_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbuf_start_, Buffered());
    rbuf_end_ -= rbuf_start_;
    rbuf_start_ = 0;
  }
  if (rbuf_end_ == rbuf_.size()) co_return ProtocolError("read buffer full");
  std::span<uint8_t> space(rbuf_.data() + rbuf_end_, rbuf_.size() - rbuf_end_);
  Result<size_t> n = co_await next_->ReadSome(space);
  if (!n.ok()) co_return n.error();
  rbuf_end_ += *n;
  co_return Status::Ok();
}

asio::awaitable<Result<size_t>> WebSocketStream::ReadSome(std::span<uint8_t> buffer) {
  for (;;) {
    if (closed_) co_return net::ClosedError();
    if (close_received_) co_return net::EofError();

    if (frame_remaining_ > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), frame_remaining_));
      size_t n = 0;
      if (Buffered() > 0) {
        n = std::min(want, Buffered());
        std::memcpy(buffer.data(), rbuf_.data() + rbuf_start_, n);
        rbuf_start_ += n;
      } else {
        std::span<uint8_t> target = buffer.first(want);
        Result<size_t> got = co_await next_->ReadSome(target);
        if (!got.ok()) {
          co_return net::IsEof(got.error()) ? net::UnexpectedEofError() : got.error();
        }
        n = *got;
      }
      if (frame_masked_) MaskWsPayload(buffer.first(n), frame_mask_, frame_offset_);
      frame_offset_ += n;
      frame_remaining_ -= n;
      co_return n;
    }

    Result<std::optional<WsParsedHeader>> parsed =
        ParseWsFrameHeader(std::span<const uint8_t>(rbuf_.data() + rbuf_start_, Buffered()));
    if (!parsed.ok()) co_return ProtocolError(parsed.error().message);
    if (!*parsed) {
      const bool at_boundary = Buffered() == 0;
      Status filled = co_await Fill();
      if (!filled.ok()) {
        if (net::IsEof(filled.error()) && !at_boundary) co_return net::UnexpectedEofError();
        co_return filled.error();
      }
      continue;
    }
    const WsFrameHeader header = (*parsed)->header;
    rbuf_start_ += (*parsed)->size;
    const bool want_masked = role_ == WebSocketRole::kServer;
    if (header.masked != want_masked) {
      co_return ProtocolError(want_masked ? "unmasked frame from client"
                                          : "masked frame from server");
    }

    if (IsControl(header.opcode)) {
      const size_t len = static_cast<size_t>(header.payload_length);
      while (Buffered() < len) {
        Status filled = co_await Fill();
        if (!filled.ok()) {
          co_return net::IsEof(filled.error()) ? net::UnexpectedEofError() : filled.error();
        }
      }
      std::array<uint8_t, kMaxWsControlPayload> payload{};
      std::memcpy(payload.data(), rbuf_.data() + rbuf_start_, len);
      rbuf_start_ += len;
      std::span<uint8_t> body(payload.data(), len);
      if (header.masked) MaskWsPayload(body, header.mask, 0);
      if (header.opcode == WsOpcode::kPing) {
        Status sent = co_await SendControl(WsOpcode::kPong, body);
        if (!sent.ok()) co_return sent.error();
      } else if (header.opcode == WsOpcode::kClose) {
        close_received_ = true;
        close_status_size_ = std::min<size_t>(len, close_status_.size());
        std::memcpy(close_status_.data(), body.data(), close_status_size_);
        if (close_reply_ == WsCloseReply::kAtOnce) (void)co_await SendClose();
        co_await CloseNextWhenBothClosed();
        co_return net::EofError();
      }
      continue;  // a pong needs nothing
    }

    if (header.opcode == WsOpcode::kContinuation && !in_message_) {
      co_return ProtocolError("continuation frame without a message");
    }
    if (header.opcode != WsOpcode::kContinuation && in_message_) {
      co_return ProtocolError("new message inside a fragmented one");
    }
    in_message_ = !header.fin;
    frame_remaining_ = header.payload_length;
    frame_offset_ = 0;
    frame_masked_ = header.masked;
    frame_mask_ = header.mask;
  }
}

asio::awaitable<Status> WebSocketStream::SendFrameLocked(WsOpcode opcode,
                                                         std::span<const uint8_t> payload) {
  WsFrameHeader header;
  header.opcode = opcode;
  header.payload_length = payload.size();
  header.masked = role_ == WebSocketRole::kClient;
  if (header.masked) {
    Result<std::string> key = RandomBytes(4);
    if (!key.ok()) co_return key.error();
    std::memcpy(header.mask.data(), key->data(), 4);
  }
  const std::string head = EncodeWsFrameHeader(header);
  size_t done = 0;
  bool first = true;
  while (first || done < payload.size()) {
    const size_t chunk = std::min(kWsWriteChunk, payload.size() - done);
    const size_t head_size = first ? head.size() : 0;
    if (!header.masked && !first) {
      // Unmasked payload goes out as it is.
      std::span<const uint8_t> rest = payload.subspan(done);
      Result<size_t> written = co_await next_->Write(rest);
      if (!written.ok()) co_return written.error();
      break;
    }
    wbuf_.resize(head_size + chunk);
    std::memcpy(wbuf_.data(), head.data(), head_size);
    std::memcpy(wbuf_.data() + head_size, payload.data() + done, chunk);
    if (header.masked)
      MaskWsPayload(std::span<uint8_t>(wbuf_).subspan(head_size), header.mask, done);
    Result<size_t> written = co_await next_->Write(wbuf_);
    if (!written.ok()) co_return written.error();
    done += chunk;
    first = false;
  }
  if (wbuf_.capacity() > kWsWriteChunk + kMaxWsFrameHeader) std::vector<uint8_t>().swap(wbuf_);
  co_return Status::Ok();
}

asio::awaitable<Status> WebSocketStream::SendControl(WsOpcode opcode,
                                                     std::span<const uint8_t> payload) {
  co_await write_lock_->Lock();
  net::WriteLock::Guard guard(*write_lock_);
  if (close_sent_) co_return Status::Ok();
  if (opcode != WsOpcode::kClose) co_return co_await SendFrameLocked(opcode, payload);
  close_sent_ = true;
  Status sent = co_await SendFrameLocked(opcode, payload);
  close_written_ = true;
  co_return sent;
}

asio::awaitable<Status> WebSocketStream::SendClose() {
  // Echo the status code of the close frame being answered, as RFC 6455 §5.5.1 asks.
  const uint8_t normal[2] = {static_cast<uint8_t>(kCloseNormal >> 8),
                             static_cast<uint8_t>(kCloseNormal & 0xff)};
  std::span<const uint8_t> status(normal);
  if (close_received_) status = std::span<const uint8_t>(close_status_.data(), close_status_size_);
  co_return co_await SendControl(WsOpcode::kClose, status);
}

asio::awaitable<void> WebSocketStream::CloseNextWhenBothClosed() {
  // Nothing more can cross: the peer waits for nothing but the end of the connection.
  if (close_received_ && close_written_) (void)co_await next_->Close();
}

asio::awaitable<Result<size_t>> WebSocketStream::Write(std::span<const uint8_t> data) {
  if (closed_ || close_sent_) co_return net::ClosedError();
  if (data.empty()) co_return size_t{0};
  co_await write_lock_->Lock();
  net::WriteLock::Guard guard(*write_lock_);
  if (closed_ || close_sent_) co_return net::ClosedError();
  Status sent = co_await SendFrameLocked(data_opcode_, data);
  if (!sent.ok()) co_return sent.error();
  co_return data.size();
}

asio::awaitable<Status> WebSocketStream::Close() {
  if (closed_) co_return Status::Ok();
  if (!close_sent_ && !write_lock_->locked()) {
    (void)next_->SetWriteDeadline(net::Clock::now() + kCloseFrameTimeout);
    (void)co_await SendClose();
  }
  closed_ = true;
  co_return co_await next_->Close();
}

asio::awaitable<Status> WebSocketStream::CloseWrite() {
  if (closed_) co_return net::ClosedError();
  Status sent = co_await SendClose();
  if (!sent.ok()) co_return sent;
  co_await CloseNextWhenBothClosed();
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Handshakes

asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketClientHandshake(
    std::shared_ptr<net::Stream> next, std::string host_port, std::string path) {
  co_return co_await WebSocketClientHandshake(std::move(next), std::move(host_port),
                                              std::move(path), WsClientOptions{});
}

asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketClientHandshake(
    std::shared_ptr<net::Stream> next, std::string host_port, std::string path,
    WsClientOptions options) {
  const std::string prefix = "websocket: handshake with " + host_port + ": ";
  Result<std::string> nonce = RandomBytes(16);
  if (!nonce.ok()) co_return Error(prefix + nonce.error().message);
  const std::string key = Base64Encode(*nonce);
  Result<std::string> request = BuildWsUpgradeRequest(host_port, path, key, options);
  if (!request.ok()) co_return Error(prefix + request.error().message);
  Result<size_t> written = co_await next->Write(AsBytes(*request));
  if (!written.ok()) co_return Error(prefix + written.error().message, Error::Kind::kDisconnected);
  std::string buffered;
  Result<std::string> text = co_await http::ReadHttpHead(*next, buffered, /*exact=*/false);
  if (!text.ok()) co_return Error(prefix + text.error().message, Error::Kind::kDisconnected);
  Result<http::HttpHead> head = http::ParseResponseHead(*text);
  if (!head.ok()) co_return Error(prefix + head.error().message, Error::Kind::kDisconnected);
  Status checked = CheckWsUpgradeResponse(*head, key);
  if (!checked.ok()) {
    co_return Error("websocket: bad handshake with " + host_port + ": " + checked.error().message,
                    Error::Kind::kDisconnected);
  }
  co_return std::make_shared<WebSocketStream>(std::move(next), WebSocketRole::kClient,
                                              std::move(buffered), WsOpcode::kText,
                                              options.close_reply);
}

asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> WebSocketAccept(
    std::shared_ptr<net::Stream> next, std::string path, std::string already_read) {
  const std::string peer = next->RemoteAddress().ToString();
  std::string buffered = std::move(already_read);
  Result<std::string> text = co_await http::ReadHttpHead(*next, buffered, /*exact=*/false);
  if (!text.ok()) {
    co_return Error("websocket: read upgrade from " + peer + ": " + text.error().message,
                    Error::Kind::kDisconnected);
  }
  Result<http::HttpHead> head = http::ParseRequestHead(*text);
  Result<std::string> key;
  if (head.ok()) {
    key = CheckWsUpgradeRequest(*head, path);
  } else {
    key = head.error();
  }
  if (!key.ok()) {
    const bool wrong_path = head.ok() && head->target != path;
    const std::string reject =
        wrong_path ? RejectResponse(404, "Not Found") : RejectResponse(400, "Bad Request");
    (void)co_await next->Write(AsBytes(reject));
    co_return Error("websocket: bad handshake from " + peer + ": " + key.error().message);
  }
  const std::string response = BuildWsUpgradeResponse(*key);
  Result<size_t> written = co_await next->Write(AsBytes(response));
  if (!written.ok()) {
    co_return Error("websocket: answer upgrade from " + peer + ": " + written.error().message,
                    Error::Kind::kDisconnected);
  }
  co_return std::make_shared<WebSocketStream>(std::move(next), WebSocketRole::kServer,
                                              std::move(buffered));
}

}  // namespace ph::transport
