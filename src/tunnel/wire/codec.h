#pragma once

// Frames: one message = type byte, body length (8 bytes, big-endian signed), JSON body.
//
// The codec keeps no state; every function may be used from any task. A stream must not be
// written by two tasks at once.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/result.h"
#include "net/stream.h"
#include "tunnel/wire/msg.h"

namespace ph::wire {

// Largest body accepted when reading (writing does not check it).
inline constexpr int64_t kMaxMsgLength = 10240;
inline constexpr size_t kFrameHeaderSize = 9;

inline constexpr std::string_view kErrMsgType = "message type error";
inline constexpr std::string_view kErrMaxMsgLength = "message length exceed the limit";
inline constexpr std::string_view kErrMsgLength = "message length error";
inline constexpr std::string_view kErrMsgFormat = "message format error";

// The whole frame of `message`.
std::string Pack(const Message& message);

// Parses the 9-byte frame header: the type byte must be known and 0 <= length <= kMaxMsgLength.
struct FrameHeader {
  uint8_t type = 0;
  int64_t length = 0;
};
Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header);

// Writes `frame` with one write call.
boost::asio::awaitable<Status> WriteFrame(net::Writer& writer, std::string frame);

// Writes the frame of `message` with one write call. The message is encoded before this returns,
// so it may be a temporary of the co_await expression.
inline boost::asio::awaitable<Status> WriteMsg(net::Writer& writer, const Message& message) {
  return WriteFrame(writer, Pack(message));
}

// Reads one frame. The type byte is checked before the length is read and the length before any
// body byte is read; stream errors (end of stream included) are returned unchanged.
struct Frame {
  uint8_t type = 0;
  std::string body;
};
boost::asio::awaitable<Result<Frame>> ReadFrame(net::Reader& reader);

// Reads one frame and returns a new record of the kind its type byte names.
boost::asio::awaitable<Result<Message>> ReadMsg(net::Reader& reader);

// Reads one frame and decodes its body into `record` whatever kind the frame announced (the type
// byte must still be a known one); see DecodeBody for how members are merged.
template <typename T>
boost::asio::awaitable<Status> ReadMsgInto(net::Reader& reader, T& record) {
  Result<Frame> frame = co_await ReadFrame(reader);
  if (!frame.ok()) co_return frame.error();
  co_return DecodeBody(frame->body, record);
}

}  // namespace ph::wire
