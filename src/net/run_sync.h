#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "net/result.h"

namespace ph {

// Runs one coroutine to completion on a private event loop and returns its result; for short
// command-line work that runs before (or without) the process's event loop. An exception escaping
// the coroutine becomes an error.
template <typename T>
Result<T> RunSync(std::function<boost::asio::awaitable<Result<T>>()> make) {
  boost::asio::io_context io;
  std::optional<Result<T>> result;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e, Result<T> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result.emplace(Error(ex.what()));
      }
    } else {
      result.emplace(std::move(r));
    }
  });
  io.run();
  if (!result) return Error("operation did not complete");
  return std::move(*result);
}

}  // namespace ph
