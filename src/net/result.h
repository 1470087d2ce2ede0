#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ph {

// Error value carried on the data path and returned by fallible operations. The message is the
// exact text a user or log sees and is never parsed. `kind` tells a caller what to do about it;
// `code` says what happened, for the decisions code makes (end of stream, time-out, ...).
struct Error {
  enum class Kind {
    kFailed,        // report it; retrying will not help by itself
    kDisconnected,  // the peer or the network went away; reconnect
    kOverloaded,    // the peer asked us to slow down; back off
  };
  enum class Code {
    kOther,          // nothing a caller decides on
    kEof,            // orderly end of stream
    kUnexpectedEof,  // end of stream inside a unit that had to be read whole
    kTimeout,        // a deadline passed
    kClosed,         // closed locally (a stream, a listener, a queue)
    kRefused,        // the peer refused the request or the connection
    kProtocol,       // the peer broke the protocol (malformed or oversized input)
  };
  std::string message;
  Kind kind = Kind::kFailed;
  Code code = Code::kOther;

  Error() = default;
  explicit Error(std::string msg, Kind k = Kind::kFailed, Code c = Code::kOther)
      : message(std::move(msg)), kind(k), code(c) {}
  const std::string& what() const { return message; }
  bool Is(Code c) const { return code == c; }
};

// Value or error. Small stand-in for std::expected (C++23).
template <typename T>
class [[nodiscard]] Result {
 public:
  // An unset result reads as an error; coroutine machinery needs a default constructor.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}
  static Status Ok() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace ph
