#pragma once

// Helpers for the tests of everything built on streams: run a coroutine to completion on a
// loop of its own (one thread, as the processes run), assert inside coroutines, read to the end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace ph::net::testing {

// ASSERT_* cannot be used in a coroutine (it returns); this fails the test and co_returns.
#define CO_ASSERT_TRUE(cond)              \
  if (!(cond)) {                          \
    ADD_FAILURE() << "failed: " << #cond; \
    co_return;                            \
  }

// Runs body(executor) to completion on a fresh io_context; rethrows what it threw.
template <typename F>
void RunCo(F body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads everything until end of stream (or an error, returned in `error`).
inline boost::asio::awaitable<std::string> ReadAll(Reader& reader, Error* error = nullptr) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = co_await reader.ReadSome(buf);
    if (!n.ok()) {
      if (error != nullptr) *error = n.error();
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace ph::net::testing
