#include "tunnel/transport/proxy_dial.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "tunnel/wire/test_util.h"

namespace ph::transport {
namespace {

namespace asio = boost::asio;
using wire::testing::AsBytes;
using wire::testing::RunCo;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(ParseProxyUrlTest, Cases) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string type = "", address = "", user = "", password = "";
  };
  const std::vector<Case> cases = {
      {"", "", "", "", "", ""},
      {"http://127.0.0.1:3128", "", "http", "127.0.0.1:3128", "", ""},
      {"http://u%3Ax:p%40ss@proxy:8080", "", "http", "proxy:8080", "u:x", "p@ss"},
      {"socks5://[::1]:1080", "", "socks5", "[::1]:1080", "", ""},
      {"socks5://u:p@127.0.0.1", "", "socks5", "127.0.0.1:1080", "u", "p"},
      {"http://proxy", "", "http", "proxy:80", "", ""},
      {"ntlm://dom%5Cu:p@proxy:3128", "", "ntlm", "proxy:3128", "dom\\u", "p"},
      {"https://proxy:443", "ProxyType must be http or socks5 or ntlm, not [https]"},
      {"proxy:3128", "ProxyType must be http or socks5 or ntlm, not [proxy]"},
      {"127.0.0.1:3128", "fail to parse proxy url"},
      {"http://", "fail to parse proxy url"},
      {"http://proxy:99999", "fail to parse proxy url"},
      {"http://pro xy:1", "fail to parse proxy url"},
  };
  for (const Case& c : cases) {
    Result<std::optional<ProxyUrl>> parsed = ParseProxyUrl(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    if (c.text.empty()) {
      EXPECT_FALSE(parsed->has_value());
      continue;
    }
    const ProxyUrl& p = **parsed;
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(p.Address(), c.address) << c.text;
    EXPECT_EQ(p.user, c.user) << c.text;
    EXPECT_EQ(p.password, c.password) << c.text;
  }
}

TEST(HttpConnectTest, RequestAndAnswers) {
  ProxyUrl anonymous{"http", "127.0.0.1", 3128, "", ""};
  EXPECT_EQ(BuildConnectRequest("example.com:7000", anonymous),
            "CONNECT example.com:7000 HTTP/1.1\r\nHost: example.com:7000\r\n"
            "User-Agent: Mozilla/5.0\r\n\r\n");
  ProxyUrl with_login{"http", "127.0.0.1", 3128, "aladdin", "open sesame"};
  EXPECT_NE(BuildConnectRequest("[::1]:7000", with_login)
                .find("\r\nProxy-Authorization: Basic YWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos);

  Result<http::HttpHead> ok =
      http::ParseResponseHead("HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(CheckConnectResponse(*ok, with_login).ok());
  Result<http::HttpHead> denied = http::ParseResponseHead(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
  ASSERT_TRUE(denied.ok());
  Status refused = CheckConnectResponse(*denied, with_login);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "proxy CONNECT 127.0.0.1:3128: DialTcpByHttpProxy error, StatusCode [407]");
  EXPECT_EQ(refused.error().message.find("open sesame"), std::string::npos);
  EXPECT_EQ(refused.error().kind, Error::Kind::kFailed);
  for (std::string_view bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTP/1.1 200 OK\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nno colon\r\n\r\n"}) {
    EXPECT_FALSE(http::ParseResponseHead(bad).ok()) << bad;
  }
}

// A scripted peer: checks what it reads against `expect` and answers with `reply`, in turn.
struct ScriptStep {
  std::string expect;
  std::string reply;
};

asio::awaitable<void> RunScript(std::shared_ptr<net::Stream> peer, std::vector<ScriptStep> script) {
  for (const ScriptStep& step : script) {
    std::string got(step.expect.size(), '\0');
    Status read = co_await net::ReadFull(
        *peer, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    if (!read.ok()) co_return;
    EXPECT_EQ(got, step.expect);
    if (got != step.expect) break;
    if (!step.reply.empty()) (void)co_await peer->Write(AsBytes(step.reply));
  }
  (void)co_await peer->Close();
}

struct HandshakeCase {
  std::string name;
  std::string proxy_url;
  std::vector<ScriptStep> script;
  std::string error;  // empty: succeeds
};

asio::awaitable<Status> RunHandshake(std::shared_ptr<net::Stream> stream, const ProxyUrl& proxy) {
  if (proxy.type == "socks5") {
    co_return co_await Socks5Handshake(*stream, "example.com", 7000, proxy);
  }
  co_return co_await HttpConnectHandshake(*stream, "example.com:7000", proxy);
}

TEST(ProxyHandshakeTest, ScriptedProxies) {
  const std::string connect_anon =
      "CONNECT example.com:7000 HTTP/1.1\r\nHost: example.com:7000\r\nUser-Agent: "
      "Mozilla/5.0\r\n\r\n";
  const std::string connect_auth =
      "CONNECT example.com:7000 HTTP/1.1\r\nHost: example.com:7000\r\nUser-Agent: Mozilla/5.0\r\n"
      "Proxy-Authorization: Basic dTpw\r\n\r\n";
  const std::string socks_connect = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0x1b, 0x58});
  const std::vector<HandshakeCase> cases = {
      {"connect",
       "http://127.0.0.1:3128",
       {{connect_anon, "HTTP/1.1 200 Connection established\r\n\r\n"}},
       ""},
      {"connect with credentials",
       "http://u:p@127.0.0.1:3128",
       {{connect_auth, "HTTP/1.0 200 OK\r\nVia: test\r\n\r\n"}},
       ""},
      {"connect 407",
       "http://127.0.0.1:3128",
       {{connect_anon, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}},
       "proxy CONNECT 127.0.0.1:3128: DialTcpByHttpProxy error, StatusCode [407]"},
      {"connect closed",
       "http://127.0.0.1:3128",
       {{connect_anon, "HTTP/1.1 200"}},
       "proxy CONNECT 127.0.0.1:3128: unexpected EOF"},
      {"socks5 no auth",
       "socks5://127.0.0.1:1080",
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {socks_connect, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})}},
       ""},
      {"socks5 user/pass, domain in reply",
       "socks5://u:secret@127.0.0.1:1080",
       {{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
        {Bytes({1, 1}) + "u" + Bytes({6}) + "secret", Bytes({1, 0})},
        {socks_connect, Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80})}},
       ""},
      {"socks5 bad password",
       "socks5://u:secret@127.0.0.1:1080",
       {{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
        {Bytes({1, 1}) + "u" + Bytes({6}) + "secret", Bytes({1, 1})}},
       "socks5 127.0.0.1:1080: username/password authentication failed"},
      {"socks5 refusal",
       "socks5://127.0.0.1:1080",
       {{Bytes({5, 1, 0}), Bytes({5, 0})}, {socks_connect, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       "socks5 127.0.0.1:1080: connect to example.com:7000: connection refused (reply 5)"},
      {"socks5 wants auth we lack",
       "socks5://127.0.0.1:1080",
       {{Bytes({5, 1, 0}), Bytes({5, 0xff})}},
       "socks5 127.0.0.1:1080: no acceptable authentication methods"},
  };
  for (const HandshakeCase& c : cases) {
    RunCo([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      ProxyUrl proxy = **ParseProxyUrl(c.proxy_url);
      net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex);
      asio::co_spawn(ex, RunScript(pair.second, c.script), asio::detached);
      Status done = co_await RunHandshake(pair.first, proxy);
      if (c.error.empty()) {
        EXPECT_TRUE(done.ok()) << c.name << ": " << done.error().message;
      } else {
        EXPECT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error().message, c.error) << c.name;
        EXPECT_EQ(done.error().message.find("secret"), std::string::npos);
      }
      (void)co_await pair.first->Close();
    });
  }
}

// Every operation of the handshake failing in turn ends it with an error, never a success or a
// crash; the run without a failure succeeds.
TEST(ProxyHandshakeTest, FailAfterN) {
  for (const std::string url : {"http://u:p@127.0.0.1:3128", "socks5://u:p@127.0.0.1:1080"}) {
    bool succeeded = false;
    for (size_t n = 0; n < 64 && !succeeded; ++n) {
      RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        ProxyUrl proxy = **ParseProxyUrl(url);
        net::MemoryStreamOptions options;
        options.fail = std::make_shared<net::FailCounter>(n);
        options.max_read = 1;  // short reads everywhere
        net::MemoryStreamPair pair = net::MakeMemoryStreamPair(ex, options);
        std::vector<ScriptStep> script;
        if (proxy.type == "http") {
          script = {{BuildConnectRequest("example.com:7000", proxy), "HTTP/1.1 200 OK\r\n\r\n"}};
        } else {
          script = {{Socks5Greeting(true), Bytes({5, 2})},
                    {*Socks5AuthRequest("u", "p"), Bytes({1, 0})},
                    {*Socks5ConnectRequest("example.com", 7000),
                     Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})}};
        }
        asio::co_spawn(ex, RunScript(pair.second, script), asio::detached);
        Status done = co_await RunHandshake(pair.first, proxy);
        if (done.ok()) {
          succeeded = true;
        } else {
          EXPECT_NE(done.error().message.find("injected failure"), std::string::npos)
              << url << " n=" << n << ": " << done.error().message;
        }
        (void)co_await pair.second->Close();
      });
    }
    EXPECT_TRUE(succeeded) << url;
  }
}

}  // namespace
}  // namespace ph::transport
