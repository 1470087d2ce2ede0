#pragma once

// The agent's control API: HTTPS on the control API listener, reached by the console through the
// tunnel. Two operations, each behind the agent's access token: GET /api/reload rebuilds the
// tunnel settings from the console and hands the new proxies to the running tunnel client;
// GET /api/cert lists the files of the certificate directory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/listener.h"
#include "console/records.h"
#include "http/server.h"
#include "log/log.h"
#include "net/result.h"
#include "tunnel/config/proxy.h"

namespace ph::agent {

inline constexpr const char* kAccessTokenKey = "access_token";
inline constexpr const char* kAgentAPILogPrefix = "AGENT_API_TLS";
// 1 MiB per listed file: certificates and keys are a few KiB; a larger file is listed with an
// error instead of its data, so one answer stays bounded.
inline constexpr size_t kMaxCertFileBytes = 1 << 20;
// 1000 files per listing, for the same reason.
inline constexpr size_t kMaxCertFiles = 1000;

// One file of the certificate listing. JSON keys "certDir", "fileName", "fullPath", "data"
// (Base64, empty when reading failed) and "error" (empty when reading succeeded), always all five.
struct CertFile {
  std::string CertDir;
  std::string FileName;
  std::string FullPath;
  std::string Data;
  std::string Error;
};

// The files (not directories, not recursively) of `cert_dir` by name, each with its content or
// its read error. The directory is created (owner-only) when missing. Fails when it cannot be
// created or listed.
Result<std::vector<CertFile>> ListCertFiles(const std::string& cert_dir);
// The listing as a JSON array.
std::string CertFilesJson(const std::vector<CertFile>& files);

// True when the first "access_token" value of `raw_query` equals `configured`, compared in
// constant time. An empty configured token admits nothing.
bool AccessTokenMatches(std::string_view raw_query, std::string_view configured);

class AgentAPI {
 public:
  // Builds the tunnel settings again (GetBrzcConfig with the remembered settings record).
  using RebuildFn = std::function<boost::asio::awaitable<Result<BrzcConfig>>()>;
  // Hands a new proxy table to the running tunnel client (its ReloadConf).
  using ReloadFn = std::function<boost::asio::awaitable<Status>(tunnel_config::ProxyConfMap)>;
  // Fetches the agent record from the console (GetClientConfig).
  using AgentFn = std::function<boost::asio::awaitable<Result<console::Agent>>()>;

  struct Hooks {
    RebuildFn rebuild;
    ReloadFn reload;
    AgentFn get_agent;
  };

  // `config` is the console's control API record (the access token); `xl` the tunnel client's
  // logger. Hooks are called from request tasks, possibly at the same time.
  AgentAPI(console::AgentAPI config, Hooks hooks, log::Logger xl);
  ~AgentAPI();
  AgentAPI(const AgentAPI&) = delete;
  AgentAPI& operator=(const AgentAPI&) = delete;

  // Starts serving on `listener` (the process's control API listener by default) on `executor`
  // and returns at once; requests are served in their own tasks until Close. A failure to start
  // is logged as "error on starting agent api <error>" and returned. Call once.
  Status Start(boost::asio::any_io_executor executor,
               const CustomListener* listener = ClientListener());
  // Stops serving and waits for the running requests to end. The listener stays open.
  boost::asio::awaitable<void> Close();

  struct State;  // shared with the request tasks

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace ph::agent
