/*
 * Picks the TLS configuration for each handshake by host name and orders a certificate when
 * neither memory nor the cache directory holds a valid one. Select is the entry; StartOrder spawns
 * RunOrder, whose client calls back into Present and Withdraw, and the challenges they keep answer
 * the authority's own handshakes through Select. RunOrder saves the result, reloads it through
 * Lookup, then wakes the waiting Select calls. The maps shared by these steps have no lock, so the
 * methods must not run on two threads at once.
 */
#include "acme/manager.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "certs/acme_crypto.h"
#include "certs/certs.h"
#include "certs/ssl_config.h"
#include "net/sync.h"

namespace ph::acme {

namespace asio = boost::asio;
using std::chrono::system_clock;

namespace {

constexpr const char* kAccountKeyFile = "acme_account.key";
// Host files end in this suffix, so no host name can produce the name of the account key file.
constexpr const char* kCacheSuffix = ".acme.pem";

// A host name from a client hello as it may appear in a log line: printable ASCII only.
std::string Printable(std::string_view name) {
  // The name is chosen by the remote side, so its length is bounded before it is copied. A space
  // counts as unprintable here too.
  std::string out(name.substr(0, 255));
  for (char& c : out) {
    if (c < 0x21 || c > 0x7e) c = '?';
  }
  return out;
}

// Host names compare case-insensitively; the client hello's name arrives lower-cased.
std::set<std::string> LowerCased(const std::vector<std::string>& hosts) {
  // Names that differ only in case collapse into one entry. The cast to unsigned char matters
  // because std::tolower is undefined for negative values.
  std::set<std::string> out;
  for (std::string host : hosts) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(std::move(host));
  }
  return out;
}

// A null or unreadable time becomes the epoch, which Lookup takes for long expired when it is the
// end date. Null is tested first because OpenSSL would convert it to the current time. timegm
// reads the fields as UTC, where mktime would apply the local zone.
system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return system_clock::time_point{};
  return system_clock::from_time_t(timegm(&tm));
}

std::string FormatTime(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

// Shared by RunOrder and every Select call waiting on it, so it outlives its entry in orders_.
struct Manager::Order {
  explicit Order(asio::any_io_executor executor) : done(std::move(executor)) {}
  net::Event done;
  std::string error;  // set before `done` when the order failed
};

// The loop needs a weak pointer, which exists only once a shared_ptr owns the manager, so it
// cannot be started in the constructor. Capturing a strong one would let tasks_ keep its own
// manager alive.
std::shared_ptr<Manager> Manager::Create(asio::any_io_executor executor, ManagerOptions options) {
  auto manager = std::shared_ptr<Manager>(new Manager(std::move(executor), std::move(options)));
  std::weak_ptr<Manager> weak = manager;
  manager->tasks_.Spawn(manager->executor_, [weak] { return RenewalLoop(weak); });
  return manager;
}

asio::awaitable<void> Manager::RenewalLoop(std::weak_ptr<Manager> weak) {
  // The loop holds the manager only while it checks, so dropping the last owner ends it.
  for (;;) {
    // The wait comes first, so the first check is one full interval after creation.
    co_await net::SleepFor(kRenewalCheckInterval);
    std::shared_ptr<Manager> self = weak.lock();
    if (!self) co_return;
    for (const std::string& host : self->hosts_) {
      // A host without a valid certificate is skipped: its first order waits for a handshake.
      std::optional<Cached> cached = self->Lookup(host);
      if (cached && self->NeedsRenewal(*cached)) self->StartOrder(host);
    }
  }
}

// hosts_ and the logger are read from options_, as the parameter has been moved from by then.
// options_ must therefore stay declared before hosts_ and tasks_.
Manager::Manager(asio::any_io_executor executor, ManagerOptions options)
    : executor_(executor),
      options_(std::move(options)),
      hosts_(LowerCased(options_.hosts)),
      tasks_(executor,
             [logger = options_.logger](std::string_view line) { logger.Error("acme: {}", line); }),
      client_lock_(executor) {}

Manager::~Manager() = default;

Result<std::shared_ptr<const net::TlsConfig>> Manager::TlsConfig() {
  return net::TlsConfig::Selecting(shared_from_this());
}

// Select refuses names outside hosts_ before they get here, so a client hello cannot steer the
// path.
std::string Manager::CachePath(const std::string& host) const {
  return (std::filesystem::path(options_.cache_dir) / (host + kCacheSuffix)).string();
}

asio::awaitable<void> Manager::Close() { co_await tasks_.Close(); }

bool Manager::NeedsRenewal(const Cached& cached) const {
  auto lifetime = cached.not_after - cached.not_before;
  auto left = cached.not_after - system_clock::now();
  // A 90-day certificate is renewed with under 30 days left, a 6-day one with under 2, and a
  // one-year one with under 30, since a third of its life would be more.
  return left < std::min<system_clock::duration>(kRenewBefore, lifetime / 3);
}

std::optional<Manager::Cached> Manager::Lookup(const std::string& host) {
  const auto now = system_clock::now();
  {
    auto it = certs_.find(host);
    // An expired entry falls through to the file, and is overwritten if that holds a valid
    // certificate.
    if (it != certs_.end() && it->second.not_after > now) return it->second;
  }
  const std::string path = CachePath(host);
  if (!certs::IsRegularFile(path)) return std::nullopt;
  Result<std::string> text = certs::ReadPemFile(path);
  if (!text.ok()) {
    options_.logger.Warn("acme: cached certificate unusable, a new one will be ordered: {}",
                         text.error().message);
    return std::nullopt;
  }
  // The file holds the key, then the chain; each reader takes the blocks of its kind.
  Result<certs::Certificate> leaf = certs::ParseCertificatePem(*text);
  // The leaf is parsed separately because its validity dates are needed below. The same text
  // serves as both chain and key.
  Result<std::shared_ptr<const net::TlsConfig>> config =
      leaf.ok() ? net::NewServerTlsConfig(*text, *text, kServedAlpn)
                : Result<std::shared_ptr<const net::TlsConfig>>(Error("not a PEM certificate"));
  if (!config.ok()) {
    options_.logger.Warn("acme: cached certificate {} unusable, a new one will be ordered: {}",
                         path, config.error().message);
    return std::nullopt;
  }
  Cached cached{*config, ToTimePoint(X509_get0_notBefore(leaf->get())),
                ToTimePoint(X509_get0_notAfter(leaf->get()))};
  // An expired file stays on disk and counts as no certificate; the next successful order
  // overwrites it.
  if (cached.not_after <= now) return std::nullopt;
  certs_[host] = cached;
  return cached;
}

asio::awaitable<Result<std::shared_ptr<const net::TlsConfig>>> Manager::Select(
    net::ClientHelloInfo hello) {
  const std::string host = hello.server_name;
  if (host.empty()) co_return Error("acme: the client named no host (SNI)");
  if (hosts_.count(host) == 0) {
    co_return Error("acme: no certificate for host \"" + Printable(host) +
                    "\": not a name of this agent's end-to-end endpoints");
  }
  // This must come before the lookup: during a renewal a valid certificate still exists, but the
  // authority needs the challenge one. It also must not fall through to waiting, since the order
  // cannot finish until this handshake is answered.
  if (std::find(hello.alpn.begin(), hello.alpn.end(), net::kAcmeTlsAlpn) != hello.alpn.end()) {
    auto it = challenges_.find(host);
    if (it == challenges_.end()) co_return Error("acme: no challenge under way for " + host);
    co_return it->second;
  }
  std::optional<Cached> cached = Lookup(host);
  if (cached) {
    // The renewal runs in the background while this handshake gets the current certificate without
    // delay.
    if (NeedsRenewal(*cached)) StartOrder(host);
    co_return cached->config;
  }
  {
    // With no certificate to serve, a handshake inside the pause fails at once. If an order is
    // already under way it is joined instead.
    auto failed = failures_.find(host);
    if (failed != failures_.end() && std::chrono::steady_clock::now() < failed->second.until &&
        orders_.count(host) == 0) {
      co_return Error("acme: no certificate for " + host +
                      " yet: the last order failed, it is tried again shortly");
    }
  }
  std::shared_ptr<Order> order = StartOrder(host);
  const bool done = co_await order->done.Wait();
  if (!done) co_return Error("acme: certificate for " + host + ": cancelled");
  // The order does not carry the certificate; RunOrder has put it in certs_ before setting the
  // event.
  cached = Lookup(host);
  if (cached) co_return cached->config;
  co_return Error(order->error.empty() ? "acme: no certificate for " + host : order->error);
}

std::shared_ptr<Manager::Order> Manager::StartOrder(const std::string& host) {
  std::shared_ptr<Order> order;
  {
    auto it = orders_.find(host);
    if (it != orders_.end()) return it->second;
    order = std::make_shared<Order>(executor_);
    // Registered before the task is spawned, so that later callers find this order and join it.
    orders_[host] = order;
  }
  // The captured pointer keeps the manager alive while RunOrder is suspended.
  auto self = shared_from_this();
  bool started =
      tasks_.Spawn(executor_, [self, host, order] { return self->RunOrder(host, order); });
  // RunOrder will not run in this case, so its closing steps are done here; otherwise waiters
  // would hang on the event.
  if (!started) {
    orders_.erase(host);
    order->error = "acme: closing";
    order->done.Set();
  }
  return order;
}

Result<certs::Key> Manager::AccountKey() {
  const std::string path = (std::filesystem::path(options_.cache_dir) / kAccountKeyFile).string();
  if (certs::IsRegularFile(path)) {
    Result<std::string> text = certs::ReadPemFile(path);
    if (!text.ok()) return text.error();
    Result<certs::Key> key = certs::ParsePrivateKeyPem(*text);
    // The thumbprint is computed only to see whether it succeeds, which rejects a key that parses
    // but is of the wrong kind. An unusable file is an error and is not replaced, because a new
    // key would mean a different account.
    if (!key.ok() || !certs::JwkThumbprint(*key).ok()) {
      return Error("account key " + path + ": not a PEM P-256 private key");
    }
    return key;
  }
  Result<certs::Key> key = certs::GenerateKey(certs::KeyType::kEcP256);
  if (!key.ok()) return key.error();
  if (Status s = certs::MakeOwnerOnlyDirs(options_.cache_dir); !s.ok()) return s.error();
  // The key is saved before it is returned, so no account gets registered with a key that a
  // restart would lose.
  if (Status s = certs::WriteFile(path, certs::PrivateKeyPem(*key), 0600); !s.ok()) {
    return s.error();
  }
  return key;
}

// The parameters are taken by value because the coroutine uses them after suspending.
asio::awaitable<void> Manager::RunOrder(std::string host, std::shared_ptr<Order> order) {
  std::string failure;
  // Orders for different names take turns; the lock is only ever cancelled when closing.
  const bool locked = co_await client_lock_.Lock();
  if (!locked) failure = "acme: closing";
  // The client is made once and kept. If the account key fails, client_ stays null and the next
  // order tries again.
  if (locked && !client_) {
    Result<certs::Key> key = AccountKey();
    if (key.ok()) {
      ClientOptions client_options;
      client_options.directory_url = options_.directory_url;
      client_options.email = options_.email;
      client_options.order_timeout = options_.order_timeout;
      client_ = std::make_unique<Client>(std::move(client_options), std::move(*key));
    } else {
      failure = "acme: " + key.error().message;
    }
  }
  if (locked && client_) {
    options_.logger.Info("acme: obtaining a certificate for {} from {}", host,
                         client_->directory_url());
    // The lock is held throughout, so an order for another name waits until this one ends.
    Result<IssuedCertificate> issued = co_await client_->Obtain(host, *this);
    if (issued.ok()) {
      const std::string path = CachePath(host);
      Status saved = certs::MakeOwnerOnlyDirs(options_.cache_dir);
      if (saved.ok()) saved = certs::WriteFile(path, issued->key_pem + issued->chain_pem, 0600);
      if (!saved.ok()) {
        failure = "acme: saving the certificate for " + host + ": " + saved.error().message;
      } else {
        // A renewal replaces what was cached in memory.
        certs_.erase(host);
        std::optional<Cached> cached = Lookup(host);
        if (!cached) {
          failure = "acme: the certificate obtained for " + host + " is not usable";
        } else {
          options_.logger.Info("acme: certificate for {} obtained, valid until {}", host,
                               FormatTime(cached->not_after));
        }
      }
    } else {
      failure = issued.error().message;
    }
  }
  if (locked) client_lock_.Unlock();
  if (!failure.empty()) {
    options_.logger.Error("{}", failure);
    order->error = failure;
    Failures& failed = failures_[host];
    ++failed.count;
    // The first failure gives 60 s, the second 120 s, the sixth 1920 s; the seventh would give
    // 3840 s and is cut to 3600 s. Capping the exponent at 6 keeps the shift from overflowing as
    // failures add up.
    auto pause = kRetryAfterFailure * (1 << std::min(failed.count - 1, 6));
    failed.until = std::chrono::steady_clock::now() +
                   std::min<std::chrono::seconds>(pause, kMaxRetryAfterFailure);
  } else {
    failures_.erase(host);
  }
  // The entry goes and the outcome is recorded before waiters wake, so a new handshake never joins
  // a finished order.
  orders_.erase(host);
  order->done.Set();
}

Status Manager::Present(const std::string& domain, const std::string& key_authorization) {
  // Each challenge gets a fresh key that is held in memory only and never written to the cache
  // directory.
  Result<certs::Key> key = certs::GenerateKey(certs::KeyType::kEcP256);
  if (!key.ok()) return key.error();
  Result<certs::Certificate> cert =
      certs::CreateTlsAlpn01Certificate(*key, domain, key_authorization);
  if (!cert.ok()) return cert.error();
  Result<std::shared_ptr<const net::TlsConfig>> config = net::NewServerTlsConfig(
      certs::CertificatePem(*cert), certs::PrivateKeyPem(*key), {net::kAcmeTlsAlpn});
  if (!config.ok()) return config.error();
  // Replaces any earlier challenge for the name. The key must equal the host name Select looks up.
  challenges_[domain] = *config;
  return Status::Ok();
}

void Manager::Withdraw(const std::string& domain) { challenges_.erase(domain); }

Result<AcmeTls> GetAcmeTLSConfig(asio::any_io_executor executor, const std::string& email,
                                 const std::string& cache_dir, const std::string& directory_url,
                                 const std::vector<std::string>& hosts, log::Logger logger) {
  // order_timeout is not set here and keeps its default of 180 seconds.
  ManagerOptions options;
  options.email = email;
  options.cache_dir = cache_dir;
  options.directory_url = directory_url;
  options.hosts = hosts;
  options.logger = std::move(logger);
  std::shared_ptr<Manager> manager = Manager::Create(std::move(executor), std::move(options));
  Result<std::shared_ptr<const net::TlsConfig>> config = manager->TlsConfig();
  if (!config.ok()) return config.error();
  return AcmeTls{*config, std::move(manager)};
}

}  // namespace ph::acme
