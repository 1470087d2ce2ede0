// The tunnel client's own plugins: "unix_domain_socket" and "socks5".

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "log/log.h"
#include "tunnel/plugin/plugin.h"
#include "tunnel/transport/dial.h"
#include "tunnel/wire/join.h"

namespace ph::plugin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using unix_socket = asio::local::stream_protocol::socket;

namespace {

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connected Unix stream socket.
class UnixStream final : public net::Stream {
 public:
  explicit UnixStream(unix_socket socket) : socket_(std::move(socket)) {}

  // Without a deadline this is a plain read; with one, the read races a timer. The deadline is
  // looked at when the call starts, so setting a new one does not move a read already waiting.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (closed_) co_return net::ClosedError();
    auto buf = asio::buffer(buffer.data(), buffer.size());
    if (read_deadline_ == net::kNoDeadline) {
      // The tuple token delivers the error code as a value instead of an exception; the end of the
      // stream arrives as an error too.
      auto [ec, n] = co_await socket_.async_read_some(buf, net::kUseTuple);
      if (ec) co_return net::FromErrorCode(ec);
      co_return n;
    }
    if (net::Clock::now() >= read_deadline_) co_return net::TimeoutError();
    asio::steady_timer timer(socket_.get_executor(), read_deadline_);
    // The operator completes with whichever side finishes first and cancels the other: index 0 is
    // the read, index 1 the timer. Both use tuples, so a read that fails also counts as finished
    // and its error is picked up below.
    auto result =
        co_await (socket_.async_read_some(buf, net::kUseTuple) || timer.async_wait(net::kUseTuple));
    if (result.index() == 1) co_return net::TimeoutError();
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return net::FromErrorCode(ec);
    co_return n;
  }

  // async_write repeats partial writes until the whole span is out, so success reports
  // data.size(). A timeout returns no count, though some bytes may already have been sent.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return net::ClosedError();
    auto buf = asio::buffer(data.data(), data.size());
    if (write_deadline_ == net::kNoDeadline) {
      auto [ec, n] = co_await asio::async_write(socket_, buf, net::kUseTuple);
      if (ec) co_return net::FromErrorCode(ec);
      co_return n;
    }
    if (net::Clock::now() >= write_deadline_) co_return net::TimeoutError();
    asio::steady_timer timer(socket_.get_executor(), write_deadline_);
    auto result = co_await (asio::async_write(socket_, buf, net::kUseTuple) ||
                            timer.async_wait(net::kUseTuple));
    if (result.index() == 1) co_return net::TimeoutError();
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return net::FromErrorCode(ec);
    co_return n;
  }

  asio::awaitable<Status> Close() override {
    if (closed_) co_return Status::Ok();
    // From now on ReadSome and Write return the closed error and a second Close does nothing.
    // Closing the socket also ends operations still waiting on it.
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    co_return Status::Ok();
  }
  net::Address LocalAddress() const override { return net::Address{"unix", {}, 0}; }
  net::Address RemoteAddress() const override { return net::Address{"unix", {}, 0}; }
  Status SetDeadline(net::Deadline d) override {
    read_deadline_ = write_deadline_ = d;
    return Status::Ok();
  }
  Status SetReadDeadline(net::Deadline d) override {
    read_deadline_ = d;
    return Status::Ok();
  }
  Status SetWriteDeadline(net::Deadline d) override {
    write_deadline_ = d;
    return Status::Ok();
  }

 private:
  unix_socket socket_;
  net::Deadline read_deadline_ = net::kNoDeadline;
  net::Deadline write_deadline_ = net::kNoDeadline;
  bool closed_ = false;
};

// Takes the pointers by value so both streams stay alive across the suspensions. The status of the
// first close is ignored so that raw is closed in either case.
asio::awaitable<void> CloseBoth(std::shared_ptr<net::Stream> stream,
                                std::shared_ptr<net::Stream> raw) {
  (void)co_await stream->Close();
  (void)co_await raw->Close();
}

// Connects each work connection to a Unix socket: the PROXY header first, then both ways.
class UnixDomainSocketPlugin final : public Plugin {
 public:
  explicit UnixDomainSocketPlugin(std::string path) : path_(std::move(path)) {}

  asio::awaitable<void> Handle(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<net::Stream> raw, std::string extra) override {
    unix_socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path_),
                                              net::kUseTuple);
    if (ec) {
      log::Logger().Error("connect to unix socket [{}] error: {}", path_, ec.message());
      co_await CloseBoth(stream, raw);
      co_return;
    }
    auto local = std::make_shared<UnixStream>(std::move(socket));
    if (!extra.empty()) {
      // The header has to be written before Join starts copying, or payload bytes could reach the
      // local service ahead of it.
      Result<size_t> written = co_await local->Write(AsBytes(extra));
      if (!written.ok()) {
        (void)co_await local->Close();
        co_await CloseBoth(stream, raw);
        co_return;
      }
    }
    (void)co_await wire::Join(local, stream);
    (void)co_await raw->Close();
  }
  asio::awaitable<Status> Close() override { co_return Status::Ok(); }
  std::string Name() const override { return "unix_domain_socket"; }

 private:
  std::string path_;
};

// SOCKS5 (RFC 1928) on the work connection, CONNECT only, with user name and password
// (RFC 1929) when either is configured.
class Socks5Plugin final : public Plugin {
 public:
  Socks5Plugin(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}

  asio::awaitable<void> Handle(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<net::Stream> raw, std::string) override {
    // The handshake is small and must not hang: it gets a time limit of its own.
    (void)stream->SetDeadline(net::Clock::now() + kHandshakeTimeout);
    std::shared_ptr<net::Stream> target = co_await Handshake(*stream);
    if (!target) {
      co_await CloseBoth(stream, raw);
      co_return;
    }
    (void)stream->SetDeadline(net::kNoDeadline);
    (void)co_await wire::Join(target, stream);
    (void)co_await raw->Close();
  }
  asio::awaitable<Status> Close() override { co_return Status::Ok(); }
  std::string Name() const override { return "socks5"; }

 private:
  // Turned into one absolute time in Handle, so the limit covers the whole handshake, the dial
  // included, rather than each read.
  static constexpr std::chrono::seconds kHandshakeTimeout{10};
  static constexpr std::chrono::seconds kConnectTimeout{10};

  // A stream that ends early, a timeout and a closed connection all come back as false. Reading no
  // more than each field needs leaves the client's early payload in the stream for Join.
  static asio::awaitable<bool> ReadExact(net::Stream& s, uint8_t* out, size_t n) {
    Status status = co_await net::ReadFull(s, std::span<uint8_t>(out, n));
    co_return status.ok();
  }
  // Owns the bytes in its coroutine frame, as Write only gets a view of them and may suspend.
  static asio::awaitable<bool> Send(net::Stream& s, std::vector<uint8_t> bytes) {
    Result<size_t> n = co_await s.Write(bytes);
    co_return n.ok();
  }
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  // Its running time does not depend on where the contents differ; a length mismatch returns
  // early.
  static bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  }

  // Greeting, optional authentication and the request; the connected target or null (an answer
  // has been sent when the client deserved one).
  asio::awaitable<std::shared_ptr<net::Stream>> Handshake(net::Stream& s) {
    uint8_t head[2];
    bool ok = co_await ReadExact(s, head, 2);
    if (!ok || head[0] != 5 || head[1] == 0) co_return nullptr;
    std::vector<uint8_t> methods(head[1]);
    ok = co_await ReadExact(s, methods.data(), methods.size());
    if (!ok) co_return nullptr;
    // Either one being set is enough: with only a password configured, the client must send an
    // empty user name with it.
    const bool need_auth = !user_.empty() || !password_.empty();
    const uint8_t wanted = need_auth ? 0x02 : 0x00;
    // There is no fallback: with credentials configured, a client offering only method 0 is
    // refused, and without them so is one offering only method 2. The 0xFF tells it that no method
    // was acceptable.
    if (std::find(methods.begin(), methods.end(), wanted) == methods.end()) {
      std::vector<uint8_t> refuse{5, 0xFF};
      (void)co_await Send(s, std::move(refuse));
      co_return nullptr;
    }
    std::vector<uint8_t> choice{5, wanted};
    ok = co_await Send(s, std::move(choice));
    if (!ok) co_return nullptr;
    if (need_auth) {
      // This exchange has its own version, 1, not 5. Both lengths are one byte, so neither string
      // can exceed 255 bytes.
      uint8_t version_and_len[2];
      ok = co_await ReadExact(s, version_and_len, 2);
      if (!ok || version_and_len[0] != 1) co_return nullptr;
      std::string user(version_and_len[1], '\0');
      ok = co_await ReadExact(s, reinterpret_cast<uint8_t*>(user.data()), user.size());
      if (!ok) co_return nullptr;
      uint8_t plen = 0;
      ok = co_await ReadExact(s, &plen, 1);
      if (!ok) co_return nullptr;
      std::string password(plen, '\0');
      ok = co_await ReadExact(s, reinterpret_cast<uint8_t*>(password.data()), password.size());
      if (!ok) co_return nullptr;
      const bool granted = SameSecret(user, user_) && SameSecret(password, password_);
      std::vector<uint8_t> verdict{1, static_cast<uint8_t>(granted ? 0 : 1)};
      ok = co_await Send(s, std::move(verdict));
      if (!ok || !granted) co_return nullptr;
    }
    // Version, command, a reserved byte that is not looked at, and address type. The command is
    // judged only after the address and port, so its refusal follows a fully read request.
    uint8_t request[4];
    ok = co_await ReadExact(s, request, 4);
    if (!ok || request[0] != 5) co_return nullptr;
    std::string host;
    if (request[3] == 0x01 || request[3] == 0x04) {
      const size_t len = request[3] == 0x01 ? 4 : 16;
      uint8_t addr[16];
      ok = co_await ReadExact(s, addr, len);
      if (!ok) co_return nullptr;
      if (len == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(addr, addr + 4, b.begin());
        host = asio::ip::address_v4(b).to_string();
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy(addr, addr + 16, b.begin());
        host = asio::ip::address_v6(b).to_string();
      }
    } else if (request[3] == 0x03) {
      uint8_t len = 0;
      ok = co_await ReadExact(s, &len, 1);
      if (!ok || len == 0) co_return nullptr;
      host.assign(len, '\0');
      ok = co_await ReadExact(s, reinterpret_cast<uint8_t*>(host.data()), len);
      if (!ok) co_return nullptr;
    } else {
      // The length of an unknown address type is unknown too, so the rest of the request cannot be
      // read.
      std::vector<uint8_t> reply = Reply(0x08);
      (void)co_await Send(s, std::move(reply));  // address type not supported
      co_return nullptr;
    }
    uint8_t port_bytes[2];
    ok = co_await ReadExact(s, port_bytes, 2);
    if (!ok) co_return nullptr;
    // Network byte order, high byte first: 0x01 0xBB gives 256 + 187 = 443.
    const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
    if (request[1] != 0x01) {
      std::vector<uint8_t> reply = Reply(0x07);
      (void)co_await Send(s, std::move(reply));  // command not supported
      co_return nullptr;
    }
    transport::TcpDialOptions options;
    options.timeout = kConnectTimeout;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Result<std::shared_ptr<net::TcpStream>> target =
        co_await transport::DialTcp(executor, host, port, options);
    if (!target.ok()) {
      // Every dial failure, a timeout included, gets the same code 5.
      std::vector<uint8_t> reply = Reply(0x05);
      (void)co_await Send(s, std::move(reply));  // connection refused
      co_return nullptr;
    }
    std::vector<uint8_t> success = Reply(0x00, (*target)->LocalAddress());
    ok = co_await Send(s, std::move(success));
    // Handle gets null and never learns of the target, so it must be closed here.
    if (!ok) {
      (void)co_await (*target)->Close();
      co_return nullptr;
    }
    co_return *target;
  }

  static std::vector<uint8_t> Reply(uint8_t code, const net::Address& bound = {}) {
    std::vector<uint8_t> out{5, code, 0};
    if (bound.ip && bound.ip->is_v6()) {
      out.push_back(0x04);
      auto b = bound.ip->to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x01);
      asio::ip::address_v4::bytes_type b{};
      if (bound.ip) b = bound.ip->to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<uint8_t>(bound.port >> 8));
    out.push_back(static_cast<uint8_t>(bound.port & 0xFF));
    return out;
  }

  std::string user_;
  std::string password_;
};

// A missing key and an empty value look the same to the caller.
std::string Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

void RegisterBuiltinPlugins(Registry& registry) {
  registry.Register(
      "unix_domain_socket", [](const Params& params) -> Result<std::shared_ptr<Plugin>> {
        std::string path = Param(params, "plugin_unix_path");
        if (path.empty()) return Error("plugin_unix_path not found");
        return std::shared_ptr<Plugin>(std::make_shared<UnixDomainSocketPlugin>(std::move(path)));
      });
  registry.Register("socks5", [](const Params& params) -> Result<std::shared_ptr<Plugin>> {
    // No check is made here: with neither parameter set, both strings are empty and the plugin
    // asks for no authentication.
    return std::shared_ptr<Plugin>(std::make_shared<Socks5Plugin>(Param(params, "plugin_user"),
                                                                  Param(params, "plugin_passwd")));
  });
}

}  // namespace ph::plugin
