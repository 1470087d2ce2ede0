/*
 * Runs a local bridge in the foreground and turns the way it ends into an exit status. RunBind
 * checks the URL before it opens anything, then blocks in the event loop until WaitForEnd has
 * stored the server's final status and stopped that loop.
 */
#include "cli/bind.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "cli/io.h"

namespace ph::cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStartFailed =
    "error on starting local tcp-websocket bridge server, error:";

// Waits until the bridge stops accepting, keeps why, and ends the run.
asio::awaitable<void> WaitForEnd(std::shared_ptr<bridge::Ws2TcpServer> server, Status* result,
                                 asio::io_context* io) {
  *result = co_await server->Wait();
  // Without this, other work still pending on the loop could keep run() in RunBind from returning.
  io->stop();
}

}  // namespace

int RunBind(bridge::Ws2TcpOptions options) {
  std::ostream* w = Streams().ErrOut;
  Result<std::string> url = bridge::WebSocketUrl(options.url);
  if (!url.ok()) {
    PrintfError(w, "error: " + url.error().message);
    return 1;
  }
  // One thread runs the event loop, as for `start`.
  asio::io_context io(1);
  Result<std::shared_ptr<bridge::Ws2TcpServer>> server =
      bridge::Ws2TcpServer::Start(io.get_executor(), std::move(options));
  if (!server.ok()) {
    PrintfError(w, std::string(kStartFailed) + server.error().message);
    return 1;
  }
  Status result;
  // The coroutine writes through pointers to result and io, so both must stay in this frame until
  // run() returns.
  asio::co_spawn(io, WaitForEnd(*server, &result, &io), asio::detached);
  io.run();
  if (!result.ok()) {
    PrintfError(w, std::string(kStartFailed) + result.error().message);
    return 1;
  }
  return 0;
}

}  // namespace ph::cli
