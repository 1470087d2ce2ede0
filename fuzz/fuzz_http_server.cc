// Feeds arbitrary bytes to the HTTP server as one client connection: request heads, bodies in
// any framing, pipelined requests, upgrades and absolute-form targets, read in small pieces, with
// a handler that reads the body and answers.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/server.h"
#include "net/stream.h"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> Answer(ph::http::Context& ctx) {
  auto body = co_await ctx.ReadBody(64 * 1024);
  const ph::http::Request& r = ctx.request();
  // What the parser made of the head must hold together.
  if (r.path.find('?') != std::string::npos) __builtin_trap();
  if (!r.target.empty() && r.target.front() == '/' &&
      r.target.compare(0, r.path.size(), r.path) != 0) {
    __builtin_trap();
  }
  (void)co_await ctx.response().Send(200, body.ok() ? *body : body.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  ph::http::ServerOptions options;
  options.header_timeout = options.idle_timeout = options.read_timeout = std::chrono::seconds(1);
  ph::http::Server server(io.get_executor(), Answer, options);
  auto [client, conn] =
      ph::net::MakeMemoryStreamPair(io.get_executor(), {}, {.fail = nullptr, .max_read = 13});
  if (!server.ServeConnection(conn).ok()) __builtin_trap();
  auto drive = [&, client = client]() -> asio::awaitable<void> {
    (void)co_await client->Write(std::span<const uint8_t>(data, size));
    (void)co_await client->Close();
    co_await server.Close();
  };
  asio::co_spawn(io, drive(), asio::detached);
  io.run_for(std::chrono::seconds(5));
  return 0;
}
