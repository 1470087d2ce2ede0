#pragma once

// Beast's HTTP/1 framing (start line, header limits, Content-Length and chunked bodies,
// keep-alive) with the head kept in the project's own types: fields go straight into a HeaderList
// instead of Beast's field container, which the server and the reverse proxy would only copy
// out again, and body bytes land in a buffer the caller lends for each put, as with Beast's
// buffer_body. One parser reads one message.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "http/head.h"

namespace ph::http {

template <bool kRequest>
class MessageParser final : public boost::beast::http::basic_parser<kRequest> {
 public:
  using error_code = boost::beast::error_code;

  std::string method;   // requests: "GET"
  std::string target;   // requests: as sent
  int status = 0;       // responses: 200
  unsigned version = 11;  // 10 or 11
  HeaderList fields;

  // Parses body bytes from `in` into `out`: returns how much of `in` was used and sets `got` to
  // the body bytes written to `out`. A full `out` is not an error (Beast's need_buffer is
  // cleared); need_more is left for the caller, as every other error.
  size_t PutBody(boost::asio::const_buffer in, std::span<uint8_t> out, size_t& got,
                 error_code& ec) {
    out_ = out.data();
    room_ = out.size();
    const size_t used = this->put(in, ec);
    got = out.size() - room_;
    out_ = nullptr;
    room_ = 0;
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    return used;
  }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_string,
                       boost::beast::string_view request_target, int http_version,
                       error_code&) override {
    method.assign(method_string.data(), method_string.size());
    target.assign(request_target.data(), request_target.size());
    version = static_cast<unsigned>(http_version);
  }

  void on_response_impl(int code, boost::beast::string_view, int http_version,
                        error_code&) override {
    status = code;
    version = static_cast<unsigned>(http_version);
  }

  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    fields.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            error_code& ec) override {
    return Take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  size_t Take(boost::beast::string_view body, error_code& ec) {
    const size_t n = std::min(room_, body.size());
    if (n > 0) {
      std::memcpy(out_, body.data(), n);
      out_ += n;
      room_ -= n;
    }
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  uint8_t* out_ = nullptr;
  size_t room_ = 0;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

}  // namespace ph::http
