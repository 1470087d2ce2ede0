/*
 * Wraps a handler so that the bytes it moves are added to a Statistics object. Measure counts the
 * declared request length, then calls the handler with a MeasuredContext in place of the real one.
 * That context hands out a counting response writer and, after a takeover, a counting stream, so
 * the inner handler needs no knowledge of the counting.
 */
#include "gateway/traffic.h"

#include <algorithm>
#include <limits>

#include "tunnel/plugin/wrap_conn.h"

namespace ph::gateway {

namespace asio = boost::asio;

ResponseModifier::ResponseModifier(http::ResponseWriter& w, Statistics& statistics)
    : http::ResponseWriter(w), w_(w), statistics_(statistics) {}

asio::awaitable<Status> ResponseModifier::WriteHeader(int status) {
  co_return co_await w_.WriteHeader(status);
}

asio::awaitable<Status> ResponseModifier::Write(std::string_view data) {
  Status status = co_await w_.Write(data);
  // Counted only after the write succeeded; a failed write adds nothing, even if part of the data
  // went out.
  if (status.ok()) statistics_.AddTrafficOut(static_cast<int64_t>(data.size()));
  co_return status;
}

asio::awaitable<Status> ResponseModifier::Finish() {
  co_return co_await w_.Finish();
}

namespace {

// The request as the inner handlers see it: the same head and body, the counting writer, and a
// counting wrapper around a taken-over connection.
class MeasuredContext final : public http::Context {
 public:
  MeasuredContext(http::Context& inner, Statistics& statistics)
      : http::Context(inner),
        inner_(inner),
        writer_(inner.response(), statistics),
        statistics_(statistics) {}

  net::Reader& body() override { return inner_.body(); }
  http::ResponseWriter& response() override { return writer_; }
  bool hijacked() const override { return inner_.hijacked(); }

  asio::awaitable<Result<std::shared_ptr<net::Stream>>> Hijack() override {
    Result<std::shared_ptr<net::Stream>> conn = co_await inner_.Hijack();
    if (!conn.ok()) co_return conn;
    // The callbacks capture this pointer rather than the context, because the stream can be kept
    // after the handler returns and MeasuredContext is gone.
    Statistics* statistics = &statistics_;
    plugin::WrapConn::ReadFn read_fn =
        [statistics](std::span<uint8_t> buffer, net::Stream& s) -> asio::awaitable<Result<size_t>> {
      Result<size_t> n = co_await s.ReadSome(buffer);
      // Counts the bytes really read, not the size of the buffer offered.
      if (n.ok()) statistics->AddTrafficIn(static_cast<int64_t>(*n));
      co_return n;
    };
    plugin::WrapConn::WriteFn write_fn = [statistics](
                                             std::span<const uint8_t> data,
                                             net::Stream& s) -> asio::awaitable<Result<size_t>> {
      Result<size_t> n = co_await s.Write(data);
      if (n.ok()) statistics->AddTrafficOut(static_cast<int64_t>(*n));
      co_return n;
    };
    std::shared_ptr<net::Stream> wrapped = std::make_shared<plugin::WrapConn>(
        std::move(*conn), nullptr, std::move(read_fn), std::move(write_fn));
    co_return wrapped;
  }

 private:
  http::Context& inner_;
  ResponseModifier writer_;
  Statistics& statistics_;
};

// The handler pointer is taken by value so that the coroutine holds its own reference across
// suspensions, even if the outer handler is destroyed meanwhile.
asio::awaitable<void> Measure(std::shared_ptr<const http::Handler> next, Statistics* statistics,
                              http::Context& ctx) {
  const auto& length = ctx.request().content_length;
  if (length && *length > 0) {
    // Counted before the handler runs, whether or not it reads the body. The clamp keeps a length
    // above the int64_t maximum from turning negative, which Statistics would ignore.
    statistics->AddTrafficIn(
        static_cast<int64_t>(std::min<uint64_t>(*length, std::numeric_limits<int64_t>::max())));
  }
  // Lives in this coroutine's frame, so the handler's references to it hold until the handler has
  // finished.
  MeasuredContext measured(ctx, *statistics);
  co_await (*next)(measured);
}

}  // namespace

http::Handler MiddlewareMeasureTraffic(http::Handler next) {
  return MiddlewareMeasureTraffic(std::move(next), GlobalStatistics());
}

http::Handler MiddlewareMeasureTraffic(http::Handler next, Statistics& statistics) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  Statistics* stats = &statistics;
  return [shared, stats](http::Context& ctx) { return Measure(shared, stats, ctx); };
}

}  // namespace ph::gateway
