/*
 * Passes the outside client's bytes through the request rewriter into out_ and hands them out in
 * pieces of the caller's size. A framing error is kept in error_ until the bytes rewritten before
 * it have been read.
 */
#include "devstack/tunnel/streams.h"

#include <algorithm>
#include <cstring>

namespace ph::devstack::tunnel {

namespace asio = boost::asio;

namespace {
// 16 KiB: one read from the outside client.
constexpr size_t kRewriteReadBytes = 16 * 1024;
}  // namespace

RequestRewritingStream::RequestRewritingStream(std::shared_ptr<net::Stream> next,
                                               std::string real_ip, std::string_view already_read)
    : next_(std::move(next)),
      rewriter_(std::move(real_ip)),
      read_buf_(new uint8_t[kRewriteReadBytes]) {
  // A constructor cannot return the error, so it waits for ReadSome.
  if (Status s = rewriter_.Feed(already_read, out_); !s.ok()) error_ = s.error();
}

asio::awaitable<Result<size_t>> RequestRewritingStream::ReadSome(std::span<uint8_t> buffer) {
  // Bytes rewritten before a framing error still go out; the error follows them.
  while (out_offset_ == out_.size()) {
    // Goes round again when Feed added nothing to out_.
    out_.clear();
    out_offset_ = 0;
    if (error_) co_return *error_;
    Result<size_t> n =
        co_await next_->ReadSome(std::span<uint8_t>(read_buf_.get(), kRewriteReadBytes));
    if (!n.ok()) co_return n.error();
    std::string_view in(reinterpret_cast<const char*>(read_buf_.get()), *n);
    if (Status s = rewriter_.Feed(in, out_); !s.ok()) error_ = s.error();
  }
  // With 10 bytes ready and a 4-byte buffer, three reads return 4, 4 and 2.
  size_t n = std::min(buffer.size(), out_.size() - out_offset_);
  std::memcpy(buffer.data(), out_.data() + out_offset_, n);
  out_offset_ += n;
  co_return n;
}

}  // namespace ph::devstack::tunnel
