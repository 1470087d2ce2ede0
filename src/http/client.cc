/*
 * An HTTP/1.1 client that opens a new connection for each request, plus helpers for query strings.
 * Transfer does the shared work: it parses the URL, builds the request, resolves, connects, shakes
 * hands for https, and stores cookies at the end. The part in between is a callable given by Do,
 * which collects the whole body, or by Stream, which feeds it to a reader in pieces. Time limits
 * are absolute points armed on the TCP stream before each step, so time spent early is missing
 * later.
 */
#include "http/client.h"

#include <fmt/format.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "net/duration.h"
#include "net/run_sync.h"
#include "net/stream.h"

namespace ph::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Makes operations return their error code in a tuple instead of throwing, so each step can turn a
// failure into its own message.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse \"" + url + "\": " + parsed.error().message());
  Target t;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(tolower(c));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Error("unsupported protocol scheme \"" + scheme + "\"");
  }
  t.host = std::string(parsed->encoded_host_address());
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Error("parse \"" + url + "\": no host in request URL");
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path_and_query = std::string(parsed->encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (parsed->has_query()) t.path_and_query += "?" + std::string(parsed->encoded_query());
  return t;
}

std::string ErrorText(const beast::error_code& ec) {
  // An expired stream timer reports beast's timeout, and Transfer passes operation_aborted when
  // the name lookup runs out of time; both get the same text.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }
  return ec.message();
}

// Gives the method as error messages show it: "POST" becomes "Post". The request itself keeps the
// caller's spelling.
std::string MethodTitle(const std::string& m) {
  std::string out = m;
  for (size_t i = 1; i < out.size(); i++) out[i] = static_cast<char>(tolower(out[i]));
  return out;
}

}  // namespace

// Names that differ only in letter case are equivalent under this order, so a map using it treats
// "Content-Type" and "content-type" as one key.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// A cookie as the jar keeps it: host-only, matched by exact host and path prefix.
struct StoredCookie {
  std::string value;
  std::string path;
  bool secure = false;
  // Set from a positive Max-Age; unset means the cookie has no time limit.
  std::optional<std::chrono::system_clock::time_point> expires;
};

struct Client::Impl {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  // Guards jar. Reading cookies needs it as well, since CookieHeader erases expired ones on the
  // way.
  std::mutex mu;
  // host -> cookie name -> cookie
  std::map<std::string, std::map<std::string, StoredCookie>> jar;

  std::string CookieHeader(const Target& t) {
    std::lock_guard lock(mu);
    auto it = jar.find(t.host);
    if (it == jar.end()) return "";
    auto now = std::chrono::system_clock::now();
    // Cookie paths are compared without the query. When there is no '?', find returns npos and
    // substr keeps the whole string.
    std::string path = t.path_and_query.substr(0, t.path_and_query.find('?'));
    std::string out;
    for (auto c = it->second.begin(); c != it->second.end();) {
      if (c->second.expires && *c->second.expires <= now) {
        // erase returns the next element, so this branch must skip the increment below.
        c = it->second.erase(c);
        continue;
      }
      // A secure cookie goes out over TLS only. Searching backwards from position 0 can match only
      // at the start, which makes rfind a prefix test.
      if ((!c->second.secure || t.tls) && path.rfind(c->second.path, 0) == 0) {
        if (!out.empty()) out += "; ";
        out += c->first + "=" + c->second.value;
      }
      ++c;
    }
    return out;
  }

  // Parses one Set-Cookie value and files it under the request's host. "sid=abc; Path=/app;
  // Max-Age=60" stores sid with value abc, path "/app" and an expiry 60 seconds from now. A line
  // without '=' or with an empty name is ignored.
  void StoreCookie(const Target& t, std::string_view line) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    size_t semi = line.find(';');
    std::string_view pair = trim(line.substr(0, semi));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string name(trim(pair.substr(0, eq)));
    StoredCookie cookie;
    cookie.value = std::string(trim(pair.substr(eq + 1)));
    cookie.path = "/";
    bool remove = false;
    // Each pass drops everything up to the last semicolon found and takes the text up to the next
    // one. With no further semicolon, npos makes substr take the rest and ends the loop.
    while (semi != std::string_view::npos) {
      line.remove_prefix(semi + 1);
      semi = line.find(';');
      std::string_view attr = trim(line.substr(0, semi));
      size_t aeq = attr.find('=');
      std::string key(trim(attr.substr(0, aeq)));
      std::string_view val = aeq == std::string_view::npos ? "" : trim(attr.substr(aeq + 1));
      if (strcasecmp(key.c_str(), "path") == 0 && !val.empty() && val[0] == '/') {
        cookie.path = std::string(val);
      } else if (strcasecmp(key.c_str(), "secure") == 0) {
        cookie.secure = true;
      } else if (strcasecmp(key.c_str(), "max-age") == 0) {
        long secs = std::atol(std::string(val).c_str());
        // A zero or negative age asks for deletion, so an earlier cookie of this name is erased
        // instead of replaced.
        if (secs <= 0)
          remove = true;
        else
          cookie.expires = std::chrono::system_clock::now() + std::chrono::seconds(secs);
      }
    }
    // Taken only now, since the parsing above works on local values.
    std::lock_guard lock(mu);
    if (remove) {
      jar[t.host].erase(name);
    } else {
      jar[t.host][name] = std::move(cookie);
    }
  }
};

Client::Client(ClientOptions options) : options_(options), impl_(std::make_unique<Impl>()) {
  // A zero or negative timeout is replaced by 30 seconds rather than expiring at once.
  if (options_.timeout <= std::chrono::milliseconds::zero()) {
    options_.timeout = std::chrono::seconds(30);
  }
  impl_->ssl.set_default_verify_paths();
  impl_->ssl.set_verify_mode(options_.insecure ? asio::ssl::verify_none : asio::ssl::verify_peer);
}

Client::~Client() = default;

namespace {

// Arms the stream's timer for `deadline`; the largest time point means no time-out.
void ArmDeadline(beast::tcp_stream& tcp, std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    tcp.expires_never();
  } else {
    tcp.expires_at(deadline);
  }
}

void FillHead(const bhttp::response_header<>& res, ClientResponse* out) {
  out->status_code = static_cast<int>(res.result_int());
  std::string reason(res.reason());
  // HTTP/1.1 allows an empty reason phrase; the standard one for the code is used then, so a bare
  // 200 still reads "200 OK".
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
  out->status = std::to_string(out->status_code) + " " + reason;
  for (const auto& field : res) {
    std::string name(field.name_string());
    std::string value(field.value());
    // Keeps repeated fields, which Transfer relies on to see each Set-Cookie line.
    out->all_headers.emplace_back(name, value);
    out->headers.emplace(name, value);  // keeps the first value
  }
}

// Writes the request and reads the whole response into `out`.
template <typename Stream>
asio::awaitable<beast::error_code> Exchange(Stream& stream, beast::tcp_stream& tcp,
                                            std::chrono::steady_clock::time_point deadline,
                                            bhttp::request<bhttp::string_body>& req,
                                            size_t max_body, ClientResponse* out) {
  ArmDeadline(tcp, deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kUseTuple);
  if (wec) co_return wec;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(max_body);
  parser.header_limit(64 * 1024);
  // The same absolute point as for the write, so a slow upload leaves less time for the response.
  ArmDeadline(tcp, deadline);
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
  if (rec) co_return rec;
  FillHead(parser.get().base(), out);
  out->body = std::move(parser.get().body());
  co_return beast::error_code{};
}

// What a streamed exchange saw besides the transport's error code.
struct StreamProgress {
  std::optional<Error> reader_error;  // the reader refused a head or a piece
  bool has_length = false;
  uint64_t length = 0;    // declared body length, when has_length
  uint64_t received = 0;  // body bytes handed to the reader
};

// Writes the request, reads the header, then hands the body to `reader` piece by piece through
// one buffer of kStreamChunkBytes.
template <typename Stream>
asio::awaitable<beast::error_code> StreamExchange(Stream& stream, beast::tcp_stream& tcp,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::chrono::milliseconds idle,
                                                  bhttp::request<bhttp::string_body>& req,
                                                  BodyReader& reader, ClientResponse* out,
                                                  StreamProgress* progress) {
  // Every read must bring bytes within `idle`, on top of the whole transfer's deadline.
  auto read_by = [&] {
    // Without a positive idle limit only the overall deadline counts. Otherwise the nearer one
    // wins: with 10 seconds of idle time allowed but 3 left overall, the read gets 3.
    if (idle <= std::chrono::milliseconds::zero()) return deadline;
    return std::min(deadline, std::chrono::steady_clock::now() + idle);
  };
  ArmDeadline(tcp, deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kUseTuple);
  if (wec) co_return wec;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // The body is never gathered in memory here, so its size needs no cap; the header keeps one.
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  ArmDeadline(tcp, read_by());
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
  if (hec) co_return hec;
  FillHead(parser.get().base(), out);
  if (auto length = parser.content_length()) {
    progress->has_length = true;
    progress->length = *length;
  }
  if (Status s = reader.OnHead(*out); !s.ok()) {
    // A refusal travels through progress with a success code, so that the caller can tell it from
    // a transport failure.
    progress->reader_error = s.error();
    co_return beast::error_code{};
  }
  std::vector<char> chunk(kStreamChunkBytes);
  while (!parser.is_done()) {
    // The parser advances these two fields as it writes, so they must point at the whole chunk
    // again before each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    ArmDeadline(tcp, read_by());
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
    // Means only that the chunk is full while more body remains, which is the normal case for a
    // long body.
    if (ec == bhttp::error::need_buffer) ec = {};
    // size now holds the unused room, so the difference is what this read delivered.
    size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      progress->received += got;
      // Data goes to the reader before ec is looked at, so bytes that arrived ahead of a failure
      // are still delivered and counted.
      if (Status s = reader.OnData(std::string_view(chunk.data(), got)); !s.ok()) {
        progress->reader_error = s.error();
        co_return beast::error_code{};
      }
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

}  // namespace

// Runs one request from URL to finished response. The callable must accept a TLS stream as well as
// a plain one, because both branches below call it. The request is held by reference and has to
// outlive the transfer; Do and Stream ensure this by awaiting it while they own the request.
template <typename Exchange>
asio::awaitable<Result<ClientResponse>> Client::Transfer(const ClientRequest& request,
                                                         Exchange exchange) {
  auto target = ParseTarget(request.url);
  if (!target) co_return target.error();
  const Target& t = *target;
  std::string prefix = MethodTitle(request.method) + " \"" + request.url + "\": ";
  auto now = std::chrono::steady_clock::now();
  auto deadline = options_.timeout == kNoTimeout ? std::chrono::steady_clock::time_point::max()
                                                 : now + options_.timeout;
  auto setup_deadline = deadline;
  if (options_.connect_timeout > std::chrono::milliseconds::zero()) {
    // One limit shared by lookup, connect and TLS handshake, not one for each. With a timeout of
    // 30 seconds and a connect_timeout of 5, all three must be done 5 seconds after the start, and
    // the exchange may run on to 30.
    setup_deadline = std::min(deadline, now + options_.connect_timeout);
  }
  auto executor = co_await asio::this_coro::executor;

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(t.path_and_query);
  req.version(11);
  req.set(bhttp::field::host, t.host_header);
  req.set(bhttp::field::user_agent, "porthop");
  // set replaces a field of the same name, so callers can override the Host and User-Agent set
  // above. For the same reason, matching jar cookies replace a Cookie header given by the caller.
  for (const auto& [k, v] : request.headers) req.set(k, v);
  if (options_.cookie_jar) {
    std::string cookies = impl_->CookieHeader(t);
    if (!cookies.empty()) req.set(bhttp::field::cookie, cookies);
  }
  if (request.body) {
    req.body() = *request.body;
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
  }
  req.keep_alive(false);

  tcp::resolver resolver(executor);
  beast::tcp_stream tcp(executor);
  // The resolver has no time-out of its own: race it against the set-up deadline.
  asio::steady_timer timer(executor, setup_deadline);
  // Neither side throws, so the first to complete wins, a failed lookup included, and the other is
  // cancelled. Index 1 means the timer came first.
  auto resolved =
      co_await (resolver.async_resolve(t.host, t.port, kUseTuple) || timer.async_wait(kUseTuple));
  if (resolved.index() == 1) {
    co_return Error(
        prefix + "dial tcp: lookup " + t.host + ": " + ErrorText(asio::error::operation_aborted),
        Error::Kind::kDisconnected);
  }
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec)
    co_return Error(prefix + "dial tcp: lookup " + t.host + ": " + rec.message(),
                    Error::Kind::kDisconnected);
  ArmDeadline(tcp, setup_deadline);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, kUseTuple);
  if (cec) {
    co_return Error(prefix + "dial tcp " + t.host + ":" + t.port + ": " + ErrorText(cec),
                    Error::Kind::kDisconnected);
  }

  (void)net::ConfigureTcpSocket(tcp.socket());

  ClientResponse response;
  Result<ClientResponse> outcome = response;
  if (t.tls) {
    // Layered over a reference to tcp, so deadlines armed on tcp also bound the TLS operations,
    // and the socket can still be shut down after this object is gone.
    beast::ssl_stream<beast::tcp_stream&> tls(tcp, impl_->ssl);
    // Must be set before the handshake: a server with several names on one address picks its
    // certificate by it.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      co_return Error(prefix + "tls: cannot set server name");
    }
    if (!options_.insecure) {
      // Peer verification alone checks the certificate chain; this callback also demands that the
      // certificate is issued for the host asked for.
      tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
    }
    ArmDeadline(tcp, setup_deadline);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (hec) {
      std::string why = ErrorText(hec);
      // The handshake error is generic; the verify result says what was wrong with the
      // certificate, such as an expired one.
      long verify = SSL_get_verify_result(tls.native_handle());
      if (verify != X509_V_OK) {
        why = std::string("tls: failed to verify certificate: ") +
              X509_verify_cert_error_string(verify);
      }
      co_return Error(prefix + why, Error::Kind::kDisconnected);
    }
    outcome = co_await exchange(tls, tcp, deadline, req, prefix);
    if (outcome.ok()) {
      // A peer that never answers the TLS close may delay the finished response by one second at
      // most.
      tcp.expires_after(std::chrono::seconds(1));
      co_await tls.async_shutdown(kUseTuple);  // best effort; the response is complete
    }
  } else {
    outcome = co_await exchange(tcp, tcp, deadline, req, prefix);
  }
  if (!outcome.ok()) co_return outcome;
  beast::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (options_.cookie_jar) {
    // Reached only after a successful exchange, so a failed one leaves the jar unchanged.
    for (const auto& [name, value] : outcome->all_headers) {
      if (strcasecmp(name.c_str(), "set-cookie") == 0) impl_->StoreCookie(t, value);
    }
  }
  co_return outcome;
}

asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest request) {
  size_t max_body = options_.max_body_bytes;
  co_return co_await Transfer(
      request,
      [max_body](auto& stream, beast::tcp_stream& tcp,
                 std::chrono::steady_clock::time_point deadline,
                 bhttp::request<bhttp::string_body>& req,
                 const std::string& prefix) -> asio::awaitable<Result<ClientResponse>> {
        ClientResponse response;
        beast::error_code ec = co_await Exchange(stream, tcp, deadline, req, max_body, &response);
        // Gets its own message and, unlike the transport errors below, is not marked
        // kDisconnected.
        if (ec == bhttp::error::body_limit) {
          co_return Error(prefix + "response body larger than " + std::to_string(max_body) +
                          " bytes");
        }
        if (ec) co_return Error(prefix + ErrorText(ec), Error::Kind::kDisconnected);
        co_return response;
      });
}

// The reader is used by reference until the transfer ends. The response returned carries the
// status and headers, while the body has gone to the reader only.
asio::awaitable<Result<ClientResponse>> Client::Stream(ClientRequest request, BodyReader& reader) {
  co_return co_await Transfer(
      request,
      [&reader, idle = options_.idle_timeout](
          auto& stream, beast::tcp_stream& tcp, std::chrono::steady_clock::time_point deadline,
          bhttp::request<bhttp::string_body>& req,
          const std::string& prefix) -> asio::awaitable<Result<ClientResponse>> {
        ClientResponse response;
        StreamProgress progress;
        beast::error_code ec =
            co_await StreamExchange(stream, tcp, deadline, idle, req, reader, &response, &progress);
        // Checked first and returned as the reader gave it, without the request prefix.
        if (progress.reader_error) co_return *progress.reader_error;
        // Both limits raise the same timeout code, so the clock tells them apart. If the deadline
        // is at 60 seconds and the timer fires at 30, the silence limit was the cause.
        if (ec == beast::error::timeout && idle > std::chrono::milliseconds::zero() &&
            std::chrono::steady_clock::now() < deadline) {
          co_return Error(prefix + "no data received for " +
                              FormatDuration(std::chrono::duration_cast<Duration>(idle)) +
                              " after " + std::to_string(progress.received) + " body bytes",
                          Error::Kind::kDisconnected, Error::Code::kTimeout);
        }
        // These codes mean the peer ended the body early, and the message shows how far it got,
        // for example "300 of 1000", or "?" when no length was declared.
        if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated ||
            (ec == asio::error::eof && progress.has_length)) {
          co_return Error(
              prefix + "connection closed after " + std::to_string(progress.received) + " of " +
                  (progress.has_length ? std::to_string(progress.length) : "?") + " body bytes",
              Error::Kind::kDisconnected);
        }
        if (ec) co_return Error(prefix + ErrorText(ec), Error::Kind::kDisconnected);
        co_return response;
      });
}

Result<ClientResponse> Client::DoSync(ClientRequest request) {
  // Moves the request out of the parameter, so the lambda can be called only once.
  return RunSync<ClientResponse>([&] { return Do(std::move(request)); });
}

// Escapes byte by byte: "a b/c" becomes "a+b%2Fc". The unsigned loop variable keeps both kHex
// indexes within 0 to 15 for bytes above 127.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(s[i + 1]) && isxdigit(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

// "a=1&b&&a=2" gives a twice, with "1" then "2", and b with an empty value; the empty part is
// skipped. Splitting at the first '=' leaves later ones in the value. Unescaping comes after the
// splitting, so an encoded "&" or "=" does not act as a separator.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    out.emplace(QueryUnescape(part.substr(0, eq)),
                eq == std::string_view::npos ? "" : QueryUnescape(part.substr(eq + 1)));
  }
  return out;
}

// Pairs come out in key order, not in the order they were first written: "b=1&a=2" parsed and
// encoded again is "a=2&b=1". A key with an empty value is written as "b=".
std::string EncodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace ph::http
