#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/result.h"

namespace ph::http {

// Header names compare case-insensitively; the first value of each name wins on lookup.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // absent: no body is sent
};

// 64 KiB: the piece size Stream reads into and hands to its reader.
inline constexpr size_t kStreamChunkBytes = 64 * 1024;

struct ClientResponse {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  Headers headers;     // first value of each header name
  std::vector<std::pair<std::string, std::string>> all_headers;
  std::string body;
};

// A `timeout` of kNoTimeout leaves the request unbounded (only `connect_timeout` applies).
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

struct ClientOptions {
  bool insecure = false;                     // skip certificate verification
  std::chrono::milliseconds timeout{30000};  // whole request, connect to last body byte
  size_t max_body_bytes = 64 << 20;          // bodies above this fail Do (Stream has no limit)
  // Resolve, connect and TLS handshake together; zero: bounded by `timeout` alone.
  std::chrono::milliseconds connect_timeout{0};
  // Stream: each read of the response (its head, every piece of its body) must bring bytes
  // within this, or the transfer fails ("no data received for <d>"); zero: no such bound.
  std::chrono::milliseconds idle_timeout{0};
  // Keep cookies from responses and send them back. Off for clients that relay requests of many
  // users (a forwarder, an authentication check): their cookies must never mix.
  bool cookie_jar = true;
};

// Takes a response body as it arrives (Client::Stream). Called on the requesting coroutine, one
// call at a time; returning an error ends the transfer and Stream returns that error unchanged.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Once, with the status and headers (empty body), before any body bytes.
  virtual Status OnHead(const ClientResponse& head) = 0;
  // Each piece of the body in order; `piece` is valid only during the call.
  virtual Status OnData(std::string_view piece) = 0;
};

// An HTTP/1.1 client for HTTP and HTTPS with an overall time-out, keep-alive connection reuse and
// an in-memory cookie jar (unless turned off). Verification uses the system trust store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR. Safe to use from any number of coroutines and threads
// at once.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the whole response. Transport failures (resolve, connect, TLS,
  // time-out, a body above the limit) are errors; any HTTP status is a response.
  boost::asio::awaitable<Result<ClientResponse>> Do(ClientRequest request);

  // Runs Do to completion on a private event loop; for command-line code outside the event loop.
  Result<ClientResponse> DoSync(ClientRequest request);

  // Sends one request and hands the response body to `reader` piece by piece (at most
  // kStreamChunkBytes held at once), for bodies of any size. Returns the status and headers with
  // an empty body. Errors as Do's, plus the reader's own, plus a body that ends before its
  // declared length ("connection closed after N of M body bytes").
  boost::asio::awaitable<Result<ClientResponse>> Stream(ClientRequest request, BodyReader& reader);

  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  // Connects (TCP, TLS) and runs `exchange` on the connected stream.
  template <typename Exchange>
  boost::asio::awaitable<Result<ClientResponse>> Transfer(const ClientRequest& request,
                                                          Exchange exchange);

  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Encodes a query in sorted key order, as form encoding does ("a=1&b=x+y").
std::string EncodeQuery(const std::multimap<std::string, std::string>& values);
// Decodes a raw query into its key/value pairs (invalid escapes are kept as they are).
std::multimap<std::string, std::string> ParseQuery(std::string_view raw);
// Query escaping of one component: unreserved bytes kept, space as "+", the rest as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace ph::http
