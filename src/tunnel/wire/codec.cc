/*
 * Turns messages into length-prefixed frames and back. Pack encodes the body first because the
 * header carries its size, and WriteFrame sends the result. On the way in, ReadMsg calls
 * ReadFrame, which gathers the header in two steps, has ParseFrameHeader bound the length, and
 * only then allocates the body that DecodeMessage parses.
 */
#include "tunnel/wire/codec.h"

#include <array>
#include <utility>

namespace ph::wire {

namespace asio = boost::asio;

std::string Pack(const Message& message) {
  std::string body = EncodeBody(message);
  std::string frame;
  frame.reserve(kFrameHeaderSize + body.size());
  frame.push_back(static_cast<char>(TypeByte(message)));
  uint64_t length = body.size();
  // Most significant byte first: a body of 258 bytes gives six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  frame += body;
  return frame;
}

Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header) {
  FrameHeader out;
  out.type = header[0];
  if (!IsKnownType(out.type)) return Error(std::string(kErrMsgType));
  uint64_t length = 0;
  for (size_t i = 1; i < kFrameHeaderSize; ++i) length = (length << 8) | header[i];
  out.length = static_cast<int64_t>(length);
  // The cast turns a length with the top bit set into a negative number, which passes this test
  // and is caught by the next one with its own error text.
  if (out.length > kMaxMsgLength) return Error(std::string(kErrMaxMsgLength));
  if (out.length < 0) return Error(std::string(kErrMsgLength));
  return out;
}

// The frame is taken by value so that the coroutine owns the bytes while the write is suspended.
asio::awaitable<Status> WriteFrame(net::Writer& writer, std::string frame) {
  Result<size_t> n = co_await writer.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  if (!n.ok()) co_return n.error();
  co_return Status::Ok();
}

asio::awaitable<Result<Frame>> ReadFrame(net::Reader& reader) {
  std::array<uint8_t, kFrameHeaderSize> header{};
  // The type byte alone first: an unknown one is refused before anything else is read.
  Status status = co_await net::ReadFull(reader, std::span(header).first(1));
  if (!status.ok()) co_return status.error();
  if (!IsKnownType(header[0])) co_return Error(std::string(kErrMsgType));
  status = co_await net::ReadFull(reader, std::span(header).subspan(1));
  if (!status.ok()) co_return status.error();
  Result<FrameHeader> parsed = ParseFrameHeader(header);
  if (!parsed.ok()) co_return parsed.error();

  Frame frame;
  frame.type = parsed->type;
  frame.body.resize(static_cast<size_t>(parsed->length));
  if (!frame.body.empty()) {
    status = co_await net::ReadFull(
        reader, std::span(reinterpret_cast<uint8_t*>(frame.body.data()), frame.body.size()));
    if (!status.ok()) co_return status.error();
  }
  co_return frame;
}

asio::awaitable<Result<Message>> ReadMsg(net::Reader& reader) {
  Result<Frame> frame = co_await ReadFrame(reader);
  if (!frame.ok()) co_return frame.error();
  co_return DecodeMessage(frame->type, frame->body);
}

}  // namespace ph::wire
