/*
 * Carries one HTTP request to the Console and writes its answer back. Serve asks for a configured
 * fault before it reads the body: a fault without a cut is the whole answer, while one with a cut
 * only marks where the ordinary answer breaks off. The request is then copied into an ApiRequest
 * for Handle, and the result leaves through SendFile, SendCut or a plain Send, depending on
 * whether it names a file and whether a cut is set. RequestLog wraps a handler and reports once
 * that handler has finished.
 */
#include "devstack/console/console_server.h"

#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>

namespace ph::devstack {

namespace asio = boost::asio;
using net::kUseTuple;

namespace {

// 64 KiB pieces when streaming a download file.
constexpr size_t kFileChunkBytes = 64 * 1024;

// Sends `res.file`; with `cut_after`, only that many body bytes of the declared length, after
// which the server closes the connection (the body is short).
asio::awaitable<void> SendFile(http::Context& ctx, const ApiResponse& res,
                               std::optional<int64_t> cut_after) {
  http::ResponseWriter& w = ctx.response();
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(res.file, ec);
  std::ifstream in(res.file, std::ios::binary);
  // Both checks come before the first header is set, so a file that has vanished or cannot be
  // opened still gets a complete 404.
  if (ec || !in) {
    ApiResponse gone = JsonError(404, "not found");
    (void)co_await w.Send(gone.status, gone.body, gone.content_type);
    co_return;
  }
  w.headers().Set("Content-Type", res.content_type);
  w.headers().Set("Content-Length", std::to_string(size));
  if (!(co_await w.WriteHeader(200)).ok() || ctx.request().method == "HEAD") co_return;
  // For a 6-byte file and a cut of 2, Content-Length says 6 and limit is 2; a cut of 100 leaves
  // limit at 6 and the file goes out whole.
  uintmax_t limit =
      cut_after ? std::min<uintmax_t>(size, static_cast<uintmax_t>(*cut_after)) : size;
  std::string buf(kFileChunkBytes, '\0');
  for (uintmax_t sent = 0; sent < limit;) {
    // Local file reads: short, and the file was listed at start-up.
    in.read(buf.data(),
            static_cast<std::streamsize>(std::min<uintmax_t>(buf.size(), limit - sent)));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) co_return;  // the file shrank: the short body makes the server close
    if (!(co_await w.Write(std::string_view(buf.data(), n))).ok()) co_return;
    sent += n;
  }
}

// Sends `res` with its full declared length but only `cut_after` bytes of its body.
asio::awaitable<void> SendCut(http::Context& ctx, const ApiResponse& res, int64_t cut_after) {
  http::ResponseWriter& w = ctx.response();
  w.headers().Set("Content-Type", res.content_type);
  w.headers().Set("Content-Length", std::to_string(res.body.size()));
  if (!(co_await w.WriteHeader(res.status)).ok()) co_return;
  size_t n = std::min(res.body.size(), static_cast<size_t>(cut_after));
  (void)co_await w.Write(std::string_view(res.body).substr(0, n));
}

asio::awaitable<void> Serve(std::shared_ptr<Console> console, http::Context& ctx) {
  const http::Request& r = ctx.request();
  std::optional<int64_t> cut_after;
  if (auto fault = console->FaultFor(r.path)) {
    if (fault->delay_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(fault->delay_ms));
      co_await timer.async_wait(kUseTuple);
    }
    // A fault with a cut falls through to Handle, so its own status and body are not sent and the
    // call still takes effect on the console's state.
    if (!fault->cut_after_bytes) {
      (void)co_await ctx.response().Send(fault->status, fault->body, fault->content_type);
      co_return;
    }
    cut_after = fault->cut_after_bytes;
  }
  auto body = co_await ctx.ReadBody(kMaxRequestBodyBytes);
  if (!body.ok()) {
    ApiResponse e = JsonError(413, body.error().message);
    // Part of the oversized body may still be unread on this connection, where it would be taken
    // for the next request.
    ctx.response().headers().Set("Connection", "close");
    (void)co_await ctx.response().Send(e.status, e.body, e.content_type);
    co_return;
  }
  ApiRequest request;
  request.method = r.method;
  request.path = r.path;
  request.raw_query = r.raw_query;
  // Has is asked first so that a missing header stays nullopt and differs from one sent empty.
  if (r.headers.Has("agent-auth")) request.agent_auth = std::string(r.headers.Get("agent-auth"));
  if (r.headers.Has("Authorization")) {
    request.authorization = std::string(r.headers.Get("Authorization"));
  }
  request.body = std::move(*body);
  ApiResponse res = console->Handle(request, Time::Now());
  if (!res.file.empty()) {
    co_await SendFile(ctx, res, cut_after);
    co_return;
  }
  if (cut_after) {
    co_await SendCut(ctx, res, *cut_after);
    co_return;
  }
  (void)co_await ctx.response().Send(res.status, res.body, res.content_type);
}

asio::awaitable<void> LogAround(std::shared_ptr<std::function<void(std::string_view)>> sink,
                                http::Handler next, http::Context& ctx) {
  std::string method = ctx.request().method;
  std::string path = ctx.request().path;
  co_await next(ctx);
  int status = ctx.response().status();
  (*sink)(method + " " + path + " " + (ctx.hijacked() ? "hijacked" : std::to_string(status)));
}

}  // namespace

http::Handler ConsoleHandler(std::shared_ptr<Console> console) {
  // Serve takes the pointer by value, so a request waiting on its delay timer keeps the console
  // alive.
  return [console](http::Context& ctx) { return Serve(console, ctx); };
}

http::Middleware RequestLog(std::function<void(std::string_view)> sink) {
  auto shared = std::make_shared<std::function<void(std::string_view)>>(std::move(sink));
  return [shared](http::Handler next) -> http::Handler {
    return [shared, next](http::Context& ctx) { return LogAround(shared, next, ctx); };
  };
}

}  // namespace ph::devstack
