/*
 * Checks the registry, WrapConn and HTTPLogger::Format without sockets: streams are in-memory
 * pairs, and coroutines run on a local io_context. In the coroutine tests the checks come after
 * run returns, when every spawned task has finished.
 */
#include "tunnel/plugin/plugin.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tunnel/plugin/http_logger.h"
#include "tunnel/plugin/wrap_conn.h"

namespace ph::plugin {
namespace {

namespace asio = boost::asio;

// The smallest Plugin that can be created; only its name is looked at, so Handle leaves the
// streams alone.
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  asio::awaitable<Status> Close() override { co_return Status::Ok(); }
  asio::awaitable<void> Handle(std::shared_ptr<net::Stream>, std::shared_ptr<net::Stream>,
                               std::string) override {
    co_return;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(RegistryTest, CreatesByExactName) {
  Registry registry;
  registry.Register("unix_domain_socket", [](const Params& p) -> Result<std::shared_ptr<Plugin>> {
    if (!p.count("plugin_unix_path")) return Error("plugin_unix_path not found");
    return std::shared_ptr<Plugin>(std::make_shared<NamedPlugin>("unix_domain_socket"));
  });
  auto ok = registry.Create("unix_domain_socket", {{"plugin_unix_path", "/run/x.sock"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->Name(), "unix_domain_socket");
  // The creator's own error must come through Create, not the one for an unregistered name.
  EXPECT_EQ(registry.Create("unix_domain_socket", {}).error().message,
            "plugin_unix_path not found");
  // The lookup is case sensitive.
  EXPECT_EQ(registry.Create("Unix_Domain_Socket", {}).error().message,
            "plugin [Unix_Domain_Socket] is not registered");
}

TEST(WrapConnTest, CloseHookRunsOnceWhenBothDirectionsClose) {
  asio::io_context io;
  auto pair = net::MakeMemoryStreamPair(io.get_executor());
  std::atomic<int> hooks{0};
  // Three closes are spawned, yet the counter must end at 1, since WrapConn remembers that the
  // hook has run.
  auto wrapped = std::make_shared<WrapConn>(pair.first, [&] { hooks++; });
  // Both copy directions of a join close the same wrapper.
  for (int i = 0; i < 3; i++) {
    asio::co_spawn(io, [wrapped]() -> asio::awaitable<void> { (void)co_await wrapped->Close(); },
                   asio::detached);
  }
  io.run();
  EXPECT_EQ(hooks.load(), 1);
}

TEST(WrapConnTest, HooksSeeTheWrappedStream) {
  asio::io_context io;
  auto pair = net::MakeMemoryStreamPair(io.get_executor());
  size_t written = 0;
  // The two null hooks leave closing and reading as plain pass-through. The write hook does the
  // real write itself and counts what the inner stream accepted.
  auto wrapped = std::make_shared<WrapConn>(
      pair.first, nullptr, nullptr,
      [&](std::span<const uint8_t> data, net::Stream& conn) -> asio::awaitable<Result<size_t>> {
        auto n = co_await conn.Write(data);
        if (n.ok()) written += *n;
        co_return n;
      });
  std::string got;
  // Capturing by reference works because run returns only after the coroutine is done, while the
  // locals still exist.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string hello = "hello";
        (void)co_await wrapped->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5));
        (void)co_await wrapped->Close();
        // The bytes were written before the close, so the other end must still be able to read
        // them.
        uint8_t buf[16];
        auto n = co_await pair.second->ReadSome(buf);
        if (n.ok()) got.assign(reinterpret_cast<char*>(buf), *n);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(got, "hello");
}

TEST(HTTPLoggerTest, QuietsHandshakeErrors) {
  auto [level, line] = HTTPLogger::Format(
      "HTTPS_TLS", "  http: TLS handshake error from 203.0.113.7:5555: EOF\n");
  EXPECT_EQ(level, log::Level::kDebug);
  EXPECT_EQ(line, "[HANDLER:HTTPS_TLS] http: TLS handshake error from 203.0.113.7:5555: EOF");
  // Both trailing newlines go, and a text not on the quiet list stays at info level.
  auto [other_level, other] = HTTPLogger::Format("HTTP", "http: panic serving 10.0.0.1\n\n");
  EXPECT_EQ(other_level, log::Level::kInfo);
  EXPECT_EQ(other, "[HANDLER:HTTP] http: panic serving 10.0.0.1");
}

}  // namespace
}  // namespace ph::plugin
