// porthop-devstack: the local console and tunnel server for demos and end-to-end tests, all on
// loopback, configured from one scenario file.

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "certs/certs.h"
#include "devstack/console/console.h"
#include "devstack/console/console_server.h"
#include "devstack/console/scenario.h"
#include "devstack/console/state_dir.h"
#include "devstack/tunnel/admin.h"
#include "devstack/tunnel/settings.h"
#include "devstack/tunnel/tunnel_server.h"
#include "http/server.h"
#include "net/encoding.h"
#include "net/settings.h"
#include "net/tls.h"

namespace asio = boost::asio;
using namespace ph;

namespace {

constexpr const char* kProgram = "porthop-devstack";
// 16 random bytes (32 hex digits) for the admin token.
constexpr size_t kAdminTokenBytes = 16;

int Fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << std::endl;
  return 1;
}

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The console first (no new agent configurations), then the tunnel server.
asio::awaitable<void> Shutdown(http::Server* server,
                               std::shared_ptr<devstack::tunnel::TunnelServer> tunnel) {
  co_await server->Close();
  // Null when the scenario leaves the tunnel disabled. The pointer is taken by value, so the
  // coroutine keeps the server alive while it is suspended.
  if (tunnel) co_await tunnel->Close();
}

}  // namespace

int main(int argc, char** argv) {
  // First, so it is destroyed last: everything below may hold sockets and timers of it.
  // One thread runs the event loop (see io.run() below).
  asio::io_context io(1);
  std::string scenario_path, state_dir, host = "127.0.0.1";
  uint16_t console_port = 0;
  CLI::App app{
      "Local console, tunnel server, geolocation answer and download area for porthop on "
      "loopback.",
      kProgram};
  app.add_option("--scenario", scenario_path, "scenario file (YAML)")->required();
  app.add_option("--state-dir", state_dir, "directory for the CA, certificates and env file")
      ->required();
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--console-port", console_port, "console HTTPS port (0 picks a free one)")
      ->capture_default_str();
  // CallForHelp is itself a ParseError, so its handler must come first; otherwise --help would be
  // reported as a failure with exit code 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  auto scenario = devstack::LoadScenario(scenario_path);
  if (!scenario.ok()) return Fail("scenario " + scenario_path + ": " + scenario.error().message);
  // Reads the same file again for its tunnel section. This has to happen before the scenario is
  // moved into the console, because the worker names and the fallback token come from it.
  auto tunnel_settings =
      devstack::tunnel::LoadTunnelSettings(scenario_path, *scenario, settings::BaseDomain());
  if (!tunnel_settings.ok()) {
    return Fail("scenario " + scenario_path + ": " + tunnel_settings.error().message);
  }
  // The listen address goes into the certificate too, so clients that connect to it by that name
  // or address pass the host check.
  auto tls_files = devstack::PrepareStateDir(state_dir, host);
  if (!tls_files.ok()) return Fail("state dir " + state_dir + ": " + tls_files.error().message);
  auto token_bytes = RandomBytes(kAdminTokenBytes);
  if (!token_bytes.ok()) return Fail("admin token: " + token_bytes.error().message);
  std::string admin_token = HexEncode(*token_bytes);
  // Takes the scenario over: do not read it below this line.
  auto console = devstack::Console::Create(std::move(*scenario), admin_token);
  if (!console.ok()) return Fail("scenario " + scenario_path + ": " + console.error().message);
  std::shared_ptr<devstack::Console> shared_console(std::move(*console));

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain(asio::buffer(tls_files->cert_pem));
    tls->use_private_key(asio::buffer(tls_files->key_pem), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
  http::SelectHttp11Alpn(*tls);

  auto acceptor = http::ListenTcp(io.get_executor(), host, console_port);
  if (!acceptor.ok()) return Fail(acceptor.error().message);
  // With --console-port 0 the system picks the port, so the URLs below must use the bound port,
  // not the option.
  uint16_t port = acceptor->local_endpoint().port();

  std::mutex log_mu;
  auto log_line = [&log_mu](std::string_view line) {
    std::lock_guard lock(log_mu);
    std::cerr << kProgram << ": " << line << std::endl;
  };

  std::shared_ptr<devstack::tunnel::TunnelServer> tunnel;
  // When disabled, `tunnel` stays null, the console gets no tunnel routes, and the two
  // DEVSTACK_TUNNEL lines are left out.
  if (tunnel_settings->enabled) {
    // Same certificate and key as the console, so trusting the one ca.pem covers both servers.
    auto tunnel_tls = net::NewServerTlsConfig(tls_files->cert_pem, tls_files->key_pem);
    if (!tunnel_tls.ok()) return Fail("tunnel tls: " + tunnel_tls.error().message);
    auto started = devstack::tunnel::TunnelServer::Start(
        io.get_executor(), std::move(*tunnel_settings), *tunnel_tls, log_line, host);
    if (!started.ok()) return Fail(started.error().message);
    tunnel = std::move(*started);
    // Asked of the running server, since the port in the settings may be 0.
    shared_console->SetTunnelPort(tunnel->port());
    // The admin extension set below owns the tunnel server, so a strong pointer from the tunnel
    // back to the console would close a cycle and neither would be freed. If the console is
    // already gone, the lookup gives no domains.
    std::weak_ptr<devstack::Console> weak_console = shared_console;
    tunnel->SetDomainSource([weak_console](const std::string& proxy_name) {
      auto console = weak_console.lock();
      return console ? console->EndpointDomains(proxy_name) : std::vector<std::string>{};
    });
    shared_console->SetAdminExtension(devstack::tunnel::TunnelAdminRoutes(tunnel));
  }
  http::ServerOptions options;
  options.error_log = log_line;
  http::Server server(
      io.get_executor(),
      http::Chain(devstack::ConsoleHandler(shared_console), {devstack::RequestLog(log_line)}),
      options);
  if (Status s = server.ServeTls(std::move(*acceptor), tls); !s.ok()) {
    return Fail(s.error().message);
  }

  std::string base_url = "https://" + HostForUrl(host) + ":" + std::to_string(port);
  std::string env;
  for (const auto& line : devstack::EnvLines(base_url, tls_files->ca_file, admin_token)) {
    env += line + "\n";
  }
  if (tunnel) {
    env += "DEVSTACK_TUNNEL_ADDR=" + HostForUrl(host) + ":" + std::to_string(tunnel->port()) + "\n";
    env += "DEVSTACK_TUNNEL_HTTP_PORT=" + std::to_string(tunnel->http_port()) + "\n";
  }
  // Last line, so a script that reads up to READY has every variable. The console's port is
  // already bound by now, and a client may connect at once.
  env += "READY\n";
  // ca_file lies directly in the state directory, so its parent is that directory in absolute
  // form.
  std::string env_path = (std::filesystem::path(tls_files->ca_file).parent_path() / "env").string();
  // The env file carries the admin token: owner-only.
  if (Status s = certs::WriteFile(env_path, env, 0600); !s.ok()) {
    return Fail("state dir " + state_dir + ": " + s.error().message);
  }
  // The file is written before anything is printed, so it exists once READY appears. Output to a
  // pipe is buffered, and without the flush a waiting script would see nothing while io.run()
  // blocks.
  std::cout << env << std::flush;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM starts an orderly close instead of ending the process. The captured
  // references stay valid because main does not leave this scope before io.run() returns. The
  // completion handler stops the loop even if Shutdown ends with an exception.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error here means that the wait was cancelled, not that a signal came.
    if (ec) return;
    asio::co_spawn(io, Shutdown(&server, tunnel), [&io](std::exception_ptr) { io.stop(); });
  });
  // One I/O thread: every connection's work stays on it, with no hand-over between threads.
  io.run();
  return 0;
}
