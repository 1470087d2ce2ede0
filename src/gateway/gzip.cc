/*
 * Compresses response bodies with gzip while the wrapped handler writes them. The handler runs
 * against a GzipContext whose GzipWriter takes the place of the real writer. That writer withholds
 * the head until a declared length, the bytes collected so far or the end of the body settles
 * whether to compress, since Content-Encoding cannot be added once the head is out. Later writes
 * then go through the deflater or straight on. Finish has to run last to end the gzip stream, so
 * ServeGzip calls it for handlers that return without doing so.
 */
#include "gateway/gzip.h"

#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

// A gzip stream that hands out its output piece by piece.
class Deflater {
 public:
  Deflater() {
    // 15 selects the largest window, 32 KiB, and adding 16 makes zlib write a gzip header and
    // trailer instead of its own format.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state belongs to one z_stream; a copy would release it a second time.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }

  // Compresses `in` and flushes (Z_SYNC_FLUSH) or ends the stream (Z_FINISH); the output
  // replaces `out`.
  bool Run(std::string_view in, int flush, std::string& out) {
    out.clear();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      size_t at = out.size();
      // Each round adds room for 16 KiB plus an eighth of the input, then trims what deflate left
      // unused. An input of 8000 bytes gets 16384 + 1000 = 17384 bytes.
      out.resize(at + 16 * 1024 + in.size() / 8);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(out.size() - at);
      int rc = deflate(&z_, flush);
      out.resize(out.size() - z_.avail_out);
      if (rc == Z_STREAM_ERROR) return false;
      // A flush is complete only when the input is used up and output room remains, because a full
      // buffer may hide pending bytes. Finishing instead goes on until zlib reports the end of the
      // stream.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) {
        return true;
      }
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Moves through three states: status_ is 0 until a head is requested; then the body gathers in
// held_ while decided_ is false; once decided, deflater_ being null means that bytes pass through
// unchanged.
class GzipWriter final : public http::ResponseWriter {
 public:
  GzipWriter(http::ResponseWriter& w, bool accepts, bool head)
      : http::ResponseWriter(w), w_(w), accepts_(accepts), head_(head) {}

  asio::awaitable<Status> WriteHeader(int status) override {
    if (status_ != 0) co_return Error("http: superfluous WriteHeader call");
    status_ = status;
    // Ineligible responses are decided at once, so an event stream gets its head out without
    // waiting for body bytes.
    if (!Eligible()) co_return co_await Decide(false);
    if (auto length = headers_.Find("Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // Only a fully numeric length below the limit counts as small: 1399 is sent plain, while
      // 1400 or an unreadable value leads to compression.
      bool small = ec == std::errc() && p == length->data() + length->size() && n < kGzipMinBytes;
      co_return co_await Decide(!small);
    }
    co_return Status::Ok();  // decided once kGzipMinBytes are written or the body ends
  }

  asio::awaitable<Status> Write(std::string_view data) override {
    if (status_ == 0) {
      Status s = co_await WriteHeader(200);
      if (!s.ok()) co_return s;
    }
    if (!decided_) {
      held_.append(data);
      // Writes of 1000 and 399 bytes are still held at 1399; one more byte reaches the limit and
      // starts compression.
      if (held_.size() < kGzipMinBytes) co_return Status::Ok();
      Status s = co_await Decide(true);
      if (!s.ok()) co_return s;
      std::string held;
      held.swap(held_);
      co_return co_await Pass(held);
    }
    co_return co_await Pass(data);
  }

  asio::awaitable<Status> Finish() override {
    if (finished_) co_return Status::Ok();
    if (status_ == 0) {
      Status s = co_await WriteHeader(200);
      if (!s.ok()) co_return s;
    }
    // Still undecided here means that the whole body stayed under the limit, so it goes out
    // uncompressed.
    if (!decided_) {
      Status s = co_await Decide(false);
      if (!s.ok()) co_return s;
      std::string held;
      held.swap(held_);
      if (!held.empty()) {
        s = co_await w_.Write(held);
        if (!s.ok()) co_return s;
      }
    }
    // Set before the awaits below, so that a repeated call returns at once instead of ending the
    // deflate stream twice.
    finished_ = true;
    if (deflater_) {
      if (!deflater_->Run({}, Z_FINISH, out_)) co_return Error("gzip: compression failed");
      Status s = co_await w_.Write(out_);
      if (!s.ok()) co_return s;
    }
    co_return co_await w_.Finish();
  }

  bool header_sent() const override { return status_ != 0; }
  bool finished() const override { return finished_; }
  int status() const override { return status_; }
  uint64_t body_bytes() const override { return body_bytes_; }

 private:
  // Judges the headers as they stand when the head is requested, so a handler must set
  // Content-Type and Content-Encoding before that.
  bool Eligible() const {
    if (!accepts_ || head_) return false;
    if (status_ < 200 || status_ == 204 || status_ == 206 || status_ == 304) return false;
    if (headers_.Has("Content-Encoding")) return false;
    std::string_view type = headers_.Get("Content-Type");
    // Parameters are cut off first, so "text/event-stream; charset=utf-8" is recognised too.
    return !http::EqualsIgnoreCase(http::TrimOws(type.substr(0, type.find(';'))),
                                   "text/event-stream");
  }

  // Sends the head, compressed or not.
  asio::awaitable<Status> Decide(bool compress) {
    decided_ = true;
    if (compress) {
      deflater_ = std::make_unique<Deflater>();
      if (!deflater_->ok()) co_return Error("gzip: cannot start compression");
      headers_.Set("Content-Encoding", "gzip");
      // The declared length counts uncompressed bytes and would no longer match the body.
      headers_.Del("Content-Length");
    }
    co_return co_await w_.WriteHeader(status_);
  }

  asio::awaitable<Status> Pass(std::string_view data) {
    body_bytes_ += data.size();
    if (!deflater_) co_return co_await w_.Write(data);
    if (!deflater_->Run(data, Z_SYNC_FLUSH, out_)) co_return Error("gzip: compression failed");
    if (out_.empty()) co_return Status::Ok();
    Status s = co_await w_.Write(out_);
    // Keeps one large write from pinning its buffer for the rest of the response: 2 MiB of input
    // reserves at least 256 + 16 = 272 KiB, which is over the limit and is released.
    if (out_.capacity() > 256 * 1024) std::string().swap(out_);
    co_return s;
  }

  http::ResponseWriter& w_;
  const bool accepts_;
  const bool head_;
  int status_ = 0;
  bool decided_ = false;
  bool finished_ = false;
  uint64_t body_bytes_ = 0;
  std::string held_;  // body bytes written before the decision
  std::string out_;   // compressed output of one write
  std::unique_ptr<Deflater> deflater_;
};

// Replaces only the response; body reads and hijacking go to the inner context, which must outlive
// this one.
class GzipContext final : public http::Context {
 public:
  GzipContext(http::Context& inner, bool accepts)
      : http::Context(inner),
        inner_(inner),
        writer_(inner.response(), accepts, inner.request().method == "HEAD") {}

  net::Reader& body() override { return inner_.body(); }
  http::ResponseWriter& response() override { return writer_; }
  bool hijacked() const override { return inner_.hijacked(); }
  asio::awaitable<Result<std::shared_ptr<net::Stream>>> Hijack() override {
    return inner_.Hijack();
  }

  GzipWriter& writer() { return writer_; }

 private:
  http::Context& inner_;
  GzipWriter writer_;
};

asio::awaitable<void> ServeGzip(std::shared_ptr<const http::Handler> next, http::Context& ctx) {
  // Added before the handler runs, while the head is still unsent, and also to uncompressed
  // responses, because caches must keep the variants apart.
  ctx.response().headers().Add("Vary", "Accept-Encoding");
  GzipContext gz(ctx, AcceptsGzip(ctx.request().headers.Get("Accept-Encoding")));
  co_await (*next)(gz);
  // After a hijack the handler owns the connection, so no end of response may be written to it.
  if (gz.hijacked()) co_return;
  // Finishes a response begun through the wrapper, or an untouched one, which becomes an empty
  // 200. A head sent on the inner writer alone is left as it is.
  if (!gz.writer().finished() && (gz.writer().header_sent() || !ctx.response().header_sent())) {
    (void)co_await gz.writer().Finish();
  }
}

}  // namespace

// A named gzip outranks "*" in either order: "gzip;q=0, *" gives false and "*;q=0, gzip" gives
// true. When gzip is named twice, the last entry counts, and an empty value gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  bool any = false;
  bool gzip = false;
  std::optional<bool> gzip_allowed;
  size_t i = 0;
  while (i <= accept_encoding.size()) {
    size_t j = accept_encoding.find(',', i);
    if (j == std::string_view::npos) j = accept_encoding.size();
    std::string_view item = http::TrimOws(accept_encoding.substr(i, j - i));
    i = j + 1;
    if (item.empty()) continue;
    std::string_view coding = http::TrimOws(item.substr(0, item.find(';')));
    bool allowed = true;
    size_t q = item.find(";");
    while (q != std::string_view::npos) {
      std::string_view param = http::TrimOws(item.substr(q + 1, item.find(';', q + 1) - q - 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string value(http::TrimOws(param.substr(2)));
        // strtod yields 0 for text that is not a number, so "q=" and "q=abc" refuse the coding
        // just as "q=0" does.
        allowed = std::strtod(value.c_str(), nullptr) > 0;
      }
      q = item.find(';', q + 1);
    }
    if (http::EqualsIgnoreCase(coding, "gzip") || http::EqualsIgnoreCase(coding, "x-gzip")) {
      gzip = true;
      gzip_allowed = allowed;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  if (gzip) return *gzip_allowed;
  return any;
}

http::Handler MiddlewareGzip(http::Handler next) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared](http::Context& ctx) { return ServeGzip(shared, ctx); };
}

}  // namespace ph::gateway
