/*
 * Answers the control API's requests and reads the certificate directory for them. Serve checks
 * the token, then the path, then the method, and passes the request to Reload or ListCerts, which
 * get their data through the hooks. A failing hook is answered with 400 and a directory that
 * cannot be listed with 500, while a single unreadable file only marks its own entry. The request
 * coroutines share a State with the AgentAPI object and do not use the object itself.
 */
#include "agent/agent_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "certs/ssl_config.h"
#include "http/client.h"
#include "net/encoding.h"
#include "tunnel/plugin/http_logger.h"

namespace ph::agent {

namespace asio = boost::asio;

namespace {

// Reads errno, so it must run before any other call that could change it. A result looks like
// "open /x/a.crt: No such file or directory".
std::string Errno(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// The bytes of a regular file, at most kMaxCertFileBytes.
Result<std::string> ReadSmallFile(const std::string& path) {
  // Non-blocking open: a FIFO or device in the directory must not stall the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(Errno("open", path));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": not a regular file");
  }
  std::string data;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error e(Errno("read", path));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    // Counts the bytes actually read, not the size from fstat, so a file that grows meanwhile is
    // still bounded. Exactly 1048576 bytes pass, for instance 64 full buffers of 16384; one byte
    // more is refused.
    if (data.size() + static_cast<size_t>(n) > kMaxCertFileBytes) {
      ::close(fd);
      return Error("read " + path + ": file larger than " + std::to_string(kMaxCertFileBytes) +
                   " bytes");
    }
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::array<unsigned char, 32> Sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

// Works in two passes: the names are collected and sorted first, then each file is read. The
// directory iterator is therefore finished before the first file is opened.
Result<std::vector<CertFile>> ListCertFiles(const std::string& cert_dir) {
  if (Status s = certs::MakeOwnerOnlyDirs(cert_dir); !s.ok()) return s.error();
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(cert_dir, ec);
  if (ec) return Error("open " + cert_dir + ": " + ec.message());
  // On an error increment turns the iterator into the end iterator, so the loop stops and the
  // check of `ec` after it tells a failure from a normal end.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Follows symbolic links, so a link to a directory is skipped too. If the type cannot be
    // determined the answer is false, and the entry stays in the list to report its own read
    // error.
    if (it->is_directory(type_ec)) continue;
    // Tested before adding: 1000 files pass and the next one fails the whole listing. Skipped
    // directories do not count.
    if (names.size() >= kMaxCertFiles) {
      return Error("open " + cert_dir + ": more than " + std::to_string(kMaxCertFiles) + " files");
    }
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error("readdir " + cert_dir + ": " + ec.message());
  std::sort(names.begin(), names.end());

  std::vector<CertFile> files;
  files.reserve(names.size());
  for (auto& name : names) {
    CertFile file;
    file.CertDir = cert_dir;
    // Normalizing affects only this field: "/srv/./certs/" with "a.crt" gives "/srv/certs/a.crt",
    // while CertDir keeps the spelling it was given. It must precede the move of `name` below.
    file.FullPath = (std::filesystem::path(cert_dir) / name).lexically_normal().string();
    file.FileName = std::move(name);
    Result<std::string> data = ReadSmallFile(file.FullPath);
    if (data.ok()) {
      file.Data = Base64Encode(*data);
    } else {
      file.Error = data.error().message;
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::string CertFilesJson(const std::vector<CertFile>& files) {
  // The ordered type keeps the keys as inserted; the default JSON type would sort them and put
  // "data" second.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    list.push_back({{"certDir", f.CertDir},
                    {"fileName", f.FileName},
                    {"fullPath", f.FullPath},
                    {"data", f.Data},
                    {"error", f.Error}});
  }
  // File names need not be UTF-8: invalid bytes become U+FFFD rather than failing the answer.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool AccessTokenMatches(std::string_view raw_query, std::string_view configured) {
  if (configured.empty()) return false;
  auto query = http::ParseQuery(raw_query);
  // lower_bound finds the first of several equal keys, so a later access_token cannot make up for
  // a wrong first one. Without such a key it yields the next greater one, such as "x" for "x=1",
  // hence the key comparison that follows.
  auto given = query.lower_bound(kAccessTokenKey);
  if (given == query.end() || given->first != kAccessTokenKey) return false;
  // Digests of equal length, compared in constant time: neither the content nor the length of
  // the configured token shows in the timing.
  auto a = Sha256(given->second);
  auto b = Sha256(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct AgentAPI::State {
  console::AgentAPI config;
  Hooks hooks;
  log::Logger xl;
};

namespace {

// The reload hook runs only after a successful rebuild, so a failed rebuild leaves the running
// client's proxies as they are. Both failures are answered alike, with "error:" before the
// message.
asio::awaitable<void> Reload(std::shared_ptr<AgentAPI::State> st, http::Context& ctx) {
  Result<BrzcConfig> built = co_await st->hooks.rebuild();
  if (!built.ok()) {
    std::string body = "error:" + built.error().message;
    (void)co_await ctx.response().Send(400, body);
    co_return;
  }
  Status reloaded = co_await st->hooks.reload(std::move(built->ProxyConf));
  if (!reloaded.ok()) {
    std::string body = "error:" + reloaded.error().message;
    (void)co_await ctx.response().Send(400, body);
    co_return;
  }
  st->xl.Info("agent config reload triggered");
  (void)co_await ctx.response().Send(200, "reload success");
}

asio::awaitable<void> ListCerts(std::shared_ptr<AgentAPI::State> st, http::Context& ctx) {
  // The record is fetched for each request, so a changed certDir applies to the next listing
  // without a restart.
  Result<console::Agent> agent = co_await st->hooks.get_agent();
  if (!agent.ok()) {
    std::string body = "error:" + agent.error().message;
    (void)co_await ctx.response().Send(400, body);
    co_return;
  }
  std::string cert_dir = agent->CertConfig.GetString("certDir");
  if (cert_dir.empty()) {
    (void)co_await ctx.response().Send(404, "certDir not configured\n");
    co_return;
  }
  Result<std::vector<CertFile>> files = ListCertFiles(cert_dir);
  if (!files.ok()) {
    (void)co_await ctx.response().Send(500, files.error().message);
    co_return;
  }
  std::string body = CertFilesJson(*files);
  (void)co_await ctx.response().Send(200, body, "application/json");
}

// The token comes first, so a caller without it gets 401 for known and unknown paths alike. `st`
// is a by-value parameter and lives in the coroutine's frame, which keeps the State alive until
// the request ends.
asio::awaitable<void> Serve(std::shared_ptr<AgentAPI::State> st, http::Context& ctx) {
  const http::Request& r = ctx.request();
  if (!AccessTokenMatches(r.raw_query, st->config.AccessToken)) {
    (void)co_await ctx.response().Send(401, "401 Unauthorized");
    co_return;
  }
  const bool reload = r.path == "/api/reload";
  const bool cert = r.path == "/api/cert";
  if (!reload && !cert) {
    (void)co_await ctx.response().Send(404, "404 page not found\n");
    co_return;
  }
  if (r.method != "GET") {
    // HTTP requires an Allow header with status 405.
    ctx.response().headers().Set("Allow", "GET");
    (void)co_await ctx.response().Send(405, "Method Not Allowed\n");
    co_return;
  }
  if (reload) {
    co_await Reload(st, ctx);
  } else {
    co_await ListCerts(st, ctx);
  }
}

}  // namespace

AgentAPI::AgentAPI(console::AgentAPI config, Hooks hooks, log::Logger xl)
    : state_(std::make_shared<State>(State{std::move(config), std::move(hooks), std::move(xl)})) {}

AgentAPI::~AgentAPI() = default;

Status AgentAPI::Start(asio::any_io_executor executor, const CustomListener* listener) {
  // Every failure return below goes through this, so each is logged once and then returned.
  auto fail = [this](const Error& e) {
    state_->xl.Error("error on starting agent api {}", e.message);
    return e;
  };
  if (server_) return fail(Error("agent api already started"));
  if (listener == nullptr) return fail(Error("agent api listener is not open"));
  Result<asio::ip::tcp::acceptor> acceptor = listener->Acceptor(executor);
  if (!acceptor.ok()) return fail(acceptor.error());

  http::ServerOptions options;
  auto logger = std::make_shared<plugin::HTTPLogger>(kAgentAPILogPrefix, state_->xl);
  options.error_log = [logger](std::string_view line) { logger->Write(line); };
  // The handler captures the State rather than `this`, so requests do not depend on the AgentAPI
  // object's address or lifetime.
  std::shared_ptr<State> st = state_;
  server_ = std::make_unique<http::Server>(
      executor, [st](http::Context& ctx) { return Serve(st, ctx); }, std::move(options));
  if (Status s = server_->ServeTls(std::move(*acceptor), listener->tls()); !s.ok()) {
    return fail(s.error());
  }
  return Status::Ok();
}

asio::awaitable<void> AgentAPI::Close() {
  // Without a server, because Start was not called or failed early, there is nothing to wait for.
  if (server_) co_await server_->Close();
}

}  // namespace ph::agent
