#pragma once

// The gateway's outermost layer: counts request and response bytes against the data allowance,
// including the bytes of connections taken over for protocol upgrades (WebSockets).

#include <memory>
#include <string_view>

#include "gateway/statistics.h"
#include "http/server.h"

namespace ph::gateway {

// Response writer that passes everything to the wrapped writer and counts each body byte
// written as outbound traffic (header bytes are not counted). It shares the wrapped writer's
// header fields.
class ResponseModifier final : public http::ResponseWriter {
 public:
  ResponseModifier(http::ResponseWriter& w, Statistics& statistics);

  boost::asio::awaitable<Status> WriteHeader(int status) override;
  boost::asio::awaitable<Status> Write(std::string_view data) override;
  boost::asio::awaitable<Status> Finish() override;
  bool header_sent() const override { return w_.header_sent(); }
  bool finished() const override { return w_.finished(); }
  int status() const override { return w_.status(); }
  uint64_t body_bytes() const override { return w_.body_bytes(); }

 private:
  http::ResponseWriter& w_;
  Statistics& statistics_;
};

// Counts, for every request: its declared body length (> 0) as inbound traffic (bodies of
// unknown length and header bytes are not counted); every response body byte as outbound
// traffic; and, when the connection is taken over, every byte read from it as inbound and every
// byte written to it as outbound. Because it is outside the gzip layer, outbound traffic is the
// compressed size.
//
// `statistics` must outlive the handler and every connection it hands over.
http::Handler MiddlewareMeasureTraffic(http::Handler next);
http::Handler MiddlewareMeasureTraffic(http::Handler next, Statistics& statistics);

}  // namespace ph::gateway
