/*
 * Obtains a TLS certificate for one domain from an ACME server, proving control of the name with a
 * tls-alpn-01 challenge. Obtain drives the whole exchange: Prepare fetches the directory and
 * account, Authorize answers the challenge for each authorization, and then a new key's signing
 * request is submitted and the chain downloaded. Signed requests go through Post, which spends the
 * nonce that Send saved from an earlier response. Directory, account URL and thumbprint are kept
 * in the client, so later orders skip those steps.
 */
#include "acme/client.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "certs/acme_crypto.h"
#include "http/client.h"
#include "net/settings.h"
#include "net/sync.h"

namespace ph::acme {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// 1 MiB: far above any ACME object or certificate chain.
constexpr size_t kMaxResponseBytes = 1 << 20;
// A "badNonce" refusal is retried this many times with the nonce it carried.
constexpr int kNonceAttempts = 4;
// Polling of authorizations and orders: the server's Retry-After within these bounds.
constexpr std::chrono::seconds kMinPoll{1};
constexpr std::chrono::seconds kMaxPoll{10};
constexpr const char* kJoseJson = "application/jose+json";
constexpr const char* kPemChain = "application/pem-certificate-chain";
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

// The parsed body, or null when it is not JSON.
json ParseBody(const http::ClientResponse& response) {
  // With exceptions off, bad input gives a discarded value. It is not an object, so Text and
  // contains() treat it like a missing field.
  return json::parse(response.body, nullptr, /*allow_exceptions=*/false);
}

// A missing key, a value that is no string and a non-object all give "", so callers need only one
// emptiness check for malformed answers.
std::string Text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// "detail (type)" of an RFC 7807 problem document, or the HTTP status when there is none.
std::string Problem(const http::ClientResponse& response) {
  json body = ParseBody(response);
  std::string detail = Text(body, "detail");
  std::string type = Text(body, "type");
  if (detail.empty() && type.empty()) return "HTTP " + response.status;
  if (detail.empty()) return type;
  if (type.empty()) return detail;
  return detail + " (" + type + ")";
}

std::chrono::seconds RetryAfter(const http::ClientResponse& response) {
  auto it = response.headers.find("Retry-After");
  long seconds = 0;
  if (it != response.headers.end() && !it->second.empty() && it->second.size() < 6 &&
      it->second.find_first_not_of("0123456789") == std::string::npos) {
    // At most five digits get here, so stol can't overflow. "120" is cut to 10 seconds; a missing
    // header or one in date form counts as 0 and becomes 1.
    seconds = std::stol(it->second);
  }
  return std::clamp(std::chrono::seconds(seconds), kMinPoll, kMaxPoll);
}

bool Expired(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

// Withdraws a presented challenge answer when the order is done with it, however it ends.
class PresentedChallenge {
 public:
  PresentedChallenge(ChallengeResponder& responder, std::string domain)
      : responder_(responder), domain_(std::move(domain)) {}
  ~PresentedChallenge() { responder_.Withdraw(domain_); }
  PresentedChallenge(const PresentedChallenge&) = delete;
  PresentedChallenge& operator=(const PresentedChallenge&) = delete;

 private:
  // Held by reference, so the responder must outlive the order.
  ChallengeResponder& responder_;
  std::string domain_;
};

}  // namespace

// The directory URL is read from options_, not from the parameter, which has been moved from by
// then; options_ must therefore be initialized first.
Client::Client(ClientOptions options, certs::Key account_key)
    : options_(std::move(options)),
      directory_url_(options_.directory_url.empty() ? settings::AcmeDirectoryURL()
                                                    : options_.directory_url),
      account_key_(std::move(account_key)) {
  http::ClientOptions http_options;
  http_options.timeout = options_.request_timeout;
  http_options.max_body_bytes = kMaxResponseBytes;
  http_options.cookie_jar = false;
  http_ = std::make_unique<http::Client>(http_options);
}

Client::~Client() = default;

asio::awaitable<Result<http::ClientResponse>> Client::Send(std::string method, std::string url,
                                                           std::optional<std::string> body,
                                                           std::string accept) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (body) request.headers["Content-Type"] = kJoseJson;
  if (!accept.empty()) request.headers["Accept"] = std::move(accept);
  request.body = std::move(body);
  Result<http::ClientResponse> response = co_await http_->Do(std::move(request));
  if (response.ok()) {
    // Taken from any response, error statuses included, because a badNonce refusal brings the
    // nonce for its own retry.
    auto nonce = response->headers.find("Replay-Nonce");
    if (nonce != response->headers.end()) nonce_ = nonce->second;
  }
  co_return response;
}

// Signs and sends one request. It reads directory_ for the nonce URL, so Prepare must have loaded
// the directory before the first call.
asio::awaitable<Result<http::ClientResponse>> Client::Post(const std::string& url,
                                                           const std::string& payload,
                                                           const std::string& accept) {
  for (int attempt = 1;; ++attempt) {
    if (nonce_.empty()) {
      Result<http::ClientResponse> fresh =
          co_await Send("HEAD", directory_->new_nonce, std::nullopt, "");
      if (!fresh.ok()) co_return fresh.error();
      if (nonce_.empty()) co_return Error("no Replay-Nonce from " + directory_->new_nonce);
    }
    // A nonce is good for one request only, so it is removed before sending. If the response
    // brings no new one, the next round asks for it with HEAD.
    std::string nonce = std::exchange(nonce_, "");
    Result<std::string> jws = certs::SignAcmeRequest(account_key_, nonce, url, payload,
                                                     account_url_);
    if (!jws.ok()) co_return jws.error();
    Result<http::ClientResponse> response = co_await Send("POST", url, *jws, accept);
    if (!response.ok()) co_return response;
    // Signing is repeated inside the loop because the nonce is part of the signed data. The limit
    // counts sends: a fourth badNonce is returned to the caller like any other response.
    if (response->status_code == 400 && attempt < kNonceAttempts &&
        Text(ParseBody(*response), "type") == kBadNonce) {
      continue;  // the refusal carried a fresh nonce
    }
    co_return response;
  }
}

asio::awaitable<Status> Client::Prepare(Deadline deadline) {
  if (!directory_) {
    Result<http::ClientResponse> response = co_await Send("GET", directory_url_, std::nullopt, "");
    if (!response.ok()) co_return Error("directory " + directory_url_ + ": " + response.error().message);
    json body = ParseBody(*response);
    Directory dir{Text(body, "newNonce"), Text(body, "newAccount"), Text(body, "newOrder")};
    if (response->status_code != 200 || dir.new_nonce.empty() || dir.new_account.empty() ||
        dir.new_order.empty()) {
      co_return Error("directory " + directory_url_ + ": not an ACME directory (HTTP " +
                      response->status + ")");
    }
    // Stored only once all three URLs are present, so a failed fetch is tried again by the next
    // order.
    directory_ = std::move(dir);
  }
  if (account_url_) co_return Status::Ok();
  if (Expired(deadline)) co_return Error("account: timed out");
  json account = {{"termsOfServiceAgreed", true}};
  if (!options_.email.empty()) account["contact"] = json::array({"mailto:" + options_.email});
  Result<http::ClientResponse> response = co_await Post(directory_->new_account, account.dump());
  if (!response.ok()) co_return Error("account: " + response.error().message);
  auto location = response->headers.find("Location");
  // 201 reports a new account, 200 one that already exists for this key. Either way the Location
  // header is required, since it becomes the account URL for later signatures.
  if ((response->status_code != 200 && response->status_code != 201) ||
      location == response->headers.end() || location->second.empty()) {
    co_return Error("account: " + Problem(*response));
  }
  account_url_ = location->second;
  co_return Status::Ok();
}

asio::awaitable<Status> Client::Authorize(const std::string& domain, const std::string& authz_url,
                                          ChallengeResponder& responder, Deadline deadline) {
  // An empty payload is ACME's signed form of a read; the "{}" posted to the challenge below is
  // what asks for validation.
  Result<http::ClientResponse> response = co_await Post(authz_url, "");
  if (!response.ok()) co_return response.error();
  if (response->status_code != 200) co_return Error(Problem(*response));
  json authz = ParseBody(*response);
  std::string status = Text(authz, "status");
  // The server may still hold a valid authorization from an earlier order; then no challenge is
  // presented.
  if (status == "valid") co_return Status::Ok();
  if (status != "pending") co_return Error("authorization is " + status);
  const json* challenge = nullptr;
  if (authz.contains("challenges") && authz["challenges"].is_array()) {
    for (const json& c : authz["challenges"]) {
      if (Text(c, "type") == "tls-alpn-01") challenge = &c;
    }
  }
  if (challenge == nullptr) co_return Error("the certificate authority offers no tls-alpn-01 challenge");
  // Copied out now, because `challenge` points into `authz`, which the polling loop overwrites.
  std::string token = Text(*challenge, "token");
  std::string challenge_url = Text(*challenge, "url");
  if (token.empty() || challenge_url.empty()) co_return Error("malformed tls-alpn-01 challenge");

  if (Status s = responder.Present(domain, certs::KeyAuthorization(token, thumbprint_)); !s.ok()) {
    co_return s;
  }
  // Created only after Present succeeded, and kept to the end of the function, so the answer stays
  // up while the server validates and is withdrawn on every return below.
  PresentedChallenge presented(responder, domain);
  response = co_await Post(challenge_url, "{}");
  if (!response.ok()) co_return response.error();
  if (response->status_code != 200) co_return Error(Problem(*response));
  for (;;) {
    // The first wait follows the challenge response's Retry-After, later ones that of the last
    // poll. The deadline is checked after sleeping, so a wait can overrun it by up to 10 seconds.
    co_await net::SleepFor(RetryAfter(*response));
    if (Expired(deadline)) co_return Error("validation timed out");
    response = co_await Post(authz_url, "");
    if (!response.ok()) co_return response.error();
    if (response->status_code != 200) co_return Error(Problem(*response));
    authz = ParseBody(*response);
    status = Text(authz, "status");
    if (status == "valid") co_return Status::Ok();
    if (status == "pending") continue;
    // The challenge's error says why the validation failed.
    std::string why;
    if (authz.contains("challenges") && authz["challenges"].is_array()) {
      for (const json& c : authz["challenges"]) {
        if (Text(c, "type") == "tls-alpn-01" && c.contains("error")) {
          why = Text(c["error"], "detail");
        }
      }
    }
    co_return Error("validation " + status + (why.empty() ? "" : ": " + why));
  }
}

asio::awaitable<Result<IssuedCertificate>> Client::Obtain(std::string domain,
                                                          ChallengeResponder& responder) {
  // One deadline covers account, authorizations and finalization together. It is checked between
  // steps and does not cut off a running request, which has its own timeout.
  const Deadline deadline = std::chrono::steady_clock::now() + options_.order_timeout;
  // Builds messages such as "acme: order for example.com: account: timed out", where the last two
  // parts come from Prepare.
  auto fail = [&domain](std::string_view step, const std::string& why) {
    return Error("acme: " + std::string(step) + " " + domain + ": " + why);
  };
  // Authorize needs the thumbprint for the key authorization, so it is computed before any request
  // is made.
  if (thumbprint_.empty()) {
    Result<std::string> thumbprint = certs::JwkThumbprint(account_key_);
    if (!thumbprint.ok()) co_return fail("account key for", thumbprint.error().message);
    thumbprint_ = *thumbprint;
  }
  Status prepared = co_await Prepare(deadline);
  if (!prepared.ok()) co_return fail("order for", prepared.error().message);

  // The nested braces produce {"identifiers":[{"type":"dns","value":"example.com"}]}, a list with
  // a single name.
  json order_request = {{"identifiers", json::array({{{"type", "dns"}, {"value", domain}}})}};
  Result<http::ClientResponse> response = co_await Post(directory_->new_order, order_request.dump());
  if (!response.ok()) co_return fail("order for", response.error().message);
  auto location = response->headers.find("Location");
  if (response->status_code != 201 || location == response->headers.end()) {
    co_return fail("order for", "refused: " + Problem(*response));
  }
  // Kept because the order's body does not replace it: after finalization, this is the URL that is
  // polled.
  const std::string order_url = location->second;
  json order = ParseBody(*response);
  const std::string finalize_url = Text(order, "finalize");
  if (finalize_url.empty() || !order.contains("authorizations") ||
      !order["authorizations"].is_array()) {
    co_return fail("order for", "malformed order");
  }
  for (const json& authz : order["authorizations"]) {
    if (!authz.is_string()) co_return fail("order for", "malformed order");
    Status s = co_await Authorize(domain, authz.get<std::string>(), responder, deadline);
    if (!s.ok()) co_return fail("authorization for", s.error().message);
  }

  // Every order gets its own P-256 key, separate from the account key, which only signs requests.
  Result<certs::Key> key = certs::GenerateKey(certs::KeyType::kEcP256);
  if (!key.ok()) co_return fail("key for", key.error().message);
  Result<std::string> csr = certs::CreateCsrDer(*key, domain);
  if (!csr.ok()) co_return fail("request for", csr.error().message);
  json finalize = {{"csr", certs::Base64Url(*csr)}};
  response = co_await Post(finalize_url, finalize.dump());
  if (!response.ok()) co_return fail("finalization of", response.error().message);
  if (response->status_code != 200) co_return fail("finalization of", Problem(*response));
  order = ParseBody(*response);
  // Only these two statuses mean that waiting can help. Any other, including the "" of an
  // unreadable body, leaves the loop and is judged below.
  while (Text(order, "status") == "processing" || Text(order, "status") == "ready") {
    co_await net::SleepFor(RetryAfter(*response));
    if (Expired(deadline)) co_return fail("finalization of", "timed out");
    response = co_await Post(order_url, "");
    if (!response.ok()) co_return fail("finalization of", response.error().message);
    if (response->status_code != 200) co_return fail("finalization of", Problem(*response));
    order = ParseBody(*response);
  }
  std::string certificate_url = Text(order, "certificate");
  if (Text(order, "status") != "valid" || certificate_url.empty()) {
    std::string why = order.contains("error") ? Text(order["error"], "detail") : "";
    co_return fail("finalization of",
                   "order " + Text(order, "status") + (why.empty() ? "" : ": " + why));
  }
  response = co_await Post(certificate_url, "", kPemChain);
  if (!response.ok()) co_return fail("download for", response.error().message);
  if (response->status_code != 200) co_return fail("download for", Problem(*response));
  // Parsed only as a check, so that an error page sent with status 200 is not handed out as a
  // certificate. It has to come before the body is moved into the result.
  if (Result<certs::Certificate> leaf = certs::ParseCertificatePem(response->body); !leaf.ok()) {
    co_return fail("download for", "not a PEM certificate chain");
  }
  co_return IssuedCertificate{std::move(response->body), certs::PrivateKeyPem(*key)};
}

}  // namespace ph::acme
