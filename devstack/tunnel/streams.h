#pragma once

// Stream adaptor of the tunnel server: rewrites the requests an outside HTTP client sends.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "devstack/tunnel/vhost.h"
#include "net/stream.h"

namespace ph::devstack::tunnel {

// An outside HTTP connection as the work connection should see it: reads return the client's
// bytes through an HttpRequestRewriter (which has already been given `already_read`); a framing
// error ends the stream with that error. Writes go to `next` unchanged.
class RequestRewritingStream final : public net::Stream {
 public:
  RequestRewritingStream(std::shared_ptr<net::Stream> next, std::string real_ip,
                         std::string_view already_read);

  // net::Stream
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    return next_->Write(data);
  }
  boost::asio::awaitable<Result<size_t>> WriteParts(net::ConstParts parts) override {
    return next_->WriteParts(parts);
  }
  boost::asio::awaitable<Status> Close() override { return next_->Close(); }
  net::Address LocalAddress() const override { return next_->LocalAddress(); }
  net::Address RemoteAddress() const override { return next_->RemoteAddress(); }
  Status SetDeadline(net::Deadline d) override { return next_->SetDeadline(d); }
  Status SetReadDeadline(net::Deadline d) override { return next_->SetReadDeadline(d); }
  Status SetWriteDeadline(net::Deadline d) override { return next_->SetWriteDeadline(d); }

 private:
  std::shared_ptr<net::Stream> next_;
  HttpRequestRewriter rewriter_;
  std::optional<Error> error_;  // from the first Feed, reported on the first read
  std::string out_;             // rewritten bytes not yet returned: [out_offset_, end)
  size_t out_offset_ = 0;
  std::unique_ptr<uint8_t[]> read_buf_;
};

}  // namespace ph::devstack::tunnel
