#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "net/write_lock.h"

namespace ph::net {

namespace asio = boost::asio;

namespace {

// 16 KiB: the largest TLS record payload; one SSL_write per chunk keeps the queued output small.
constexpr size_t kMaxRecordPlaintext = 16 * 1024;
// A record with its header, padding and tag fits in this.
constexpr size_t kIoBufferSize = kMaxRecordPlaintext + 512;
// A stream that moves bulk data switches to an input buffer of this size, so one system call
// carries several records; idle and interactive streams keep the small one.
constexpr size_t kBulkIoBufferSize = 4 * kIoBufferSize;
// A write encrypts records until this much output is queued, then sends it in one go.
constexpr size_t kFlushThreshold = 3 * kIoBufferSize;
// Sending close_notify never holds Close up longer than this.
constexpr std::chrono::seconds kCloseNotifyTimeout{1};
// TLS 1.3 suites a client offers, most preferred first. OpenSSL's own order puts AES-256 first;
// AES-128-GCM is as strong for this use and about a tenth cheaper per byte, and is what browsers
// and other stacks offer first. Servers that honour the client's order pick it.
constexpr const char* kClientTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Empties the thread's OpenSSL error queue before a call whose outcome SSL_get_error reads. The
// queue is nearly always empty already: peeking is cheaper than clearing every slot.
void ClearSslErrorsBeforeCall() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Text of the oldest queued OpenSSL error, or `fallback`; clears the queue.
std::string TakeSslErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}


// OpenSSL reads records straight out of the stream's input buffer and writes them straight into
// its output buffer through these two BIOs: no copy through memory BIOs on either side. The
// BIO's data is the TlsStream, which outlives them (SSL_free frees the BIOs first).
int InputBioRead(BIO* bio, char* out, size_t len, size_t* done) {
  BIO_clear_retry_flags(bio);
  auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
  Result<size_t> n = stream->TakeInput(reinterpret_cast<uint8_t*>(out), len);
  *done = 0;
  if (!n.ok()) return 0;  // the stream keeps the error for its caller
  if (*n == 0 && len > 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  *done = *n;
  return 1;
}

int OutputBioWrite(BIO* bio, const char* in, size_t len, size_t* done) {
  BIO_clear_retry_flags(bio);
  auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
  stream->PutOutput(reinterpret_cast<const uint8_t*>(in), len);
  *done = len;
  return 1;
}

long InputBioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<TlsStream*>(BIO_get_data(bio))->InputPending());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

long OutputBioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<TlsStream*>(BIO_get_data(bio))->OutputPending());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* InputBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ph tls input");
    BIO_meth_set_read_ex(m, InputBioRead);
    BIO_meth_set_ctrl(m, InputBioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

const BIO_METHOD* OutputBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ph tls output");
    BIO_meth_set_write_ex(m, OutputBioWrite);
    BIO_meth_set_ctrl(m, OutputBioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return out.str();
}

// Adds every certificate of a PEM text to the context's trust store; other blocks are skipped.
Status AddTrustedCertificates(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("out of memory");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (infos == nullptr) return Status::Ok();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Application protocols of a server context: the wire-form list (length-prefixed names) lives in
// the context's extra data, so it lasts exactly as long as the context.

void FreeAlpnList(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int AlpnIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeAlpnList);
  return index;
}

int SelectServerAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                     const unsigned char* in, unsigned int inlen, void*) {
  auto* wire = static_cast<const std::string*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), AlpnIndex()));
  if (wire == nullptr || wire->empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen,
                            reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Status SetServerAlpn(SSL_CTX* ctx, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return Status::Ok();
  auto wire = std::make_unique<std::string>();
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) return Error("tls: unusable application protocol name");
    wire->push_back(static_cast<char>(p.size()));
    *wire += p;
  }
  if (AlpnIndex() < 0 || SSL_CTX_set_ex_data(ctx, AlpnIndex(), wire.get()) != 1) {
    return Error("tls: " + TakeSslErrorText("cannot keep the application protocols"));
  }
  wire.release();
  SSL_CTX_set_alpn_select_cb(ctx, SelectServerAlpn, nullptr);
  return Status::Ok();
}

bool IsIpAddress(const std::string& text) {
  boost::system::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TlsConfig

TlsConfig::TlsConfig(SSL_CTX* ctx, Role role, std::string server_name)
    : ctx_(ctx), role_(role), server_name_(std::move(server_name)) {}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

std::shared_ptr<const TlsConfig> TlsConfig::Adopt(SSL_CTX* ctx, Role role,
                                                  std::string server_name) {
  SSL_CTX_up_ref(ctx);
  return std::shared_ptr<const TlsConfig>(new TlsConfig(ctx, role, std::move(server_name)));
}

namespace {

// The roots a client trusts: those in `ca_file`, or the system's when it is empty.
Status LoadTrustedRoots(SSL_CTX* ctx, const std::string& ca_file) {
  if (!ca_file.empty()) {
    Result<std::string> pem = ReadWholeFile(ca_file);
    if (!pem.ok()) return Error("tls: read trusted CA file: " + pem.error().message);
    Status added = AddTrustedCertificates(ctx, *pem);
    if (!added.ok()) return Error("tls: " + added.error().message);
    return Status::Ok();
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Error("tls: load system trusted roots: " + TakeSslErrorText("failed"));
  }
  return Status::Ok();
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> NewClientTlsConfig(const TlsClientOptions& options) {
  if (options.server_name.empty()) return Error("tls: no server name to verify the server with");
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error("tls: " + TakeSslErrorText("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_ciphersuites(ctx.get(), kClientTls13Suites) != 1) {
    return Error("tls: " + TakeSslErrorText("cannot set the TLS 1.3 cipher suites"));
  }
  SSL_CTX_set_verify(ctx.get(), options.skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!options.skip_verify) {
    Status trusted = LoadTrustedRoots(ctx.get(), options.ca_file);
    if (!trusted.ok()) return trusted.error();
  }
  if (!options.cert_file.empty() && !options.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_file.c_str()) != 1) {
      return Error("tls: load client certificate " + options.cert_file + ": " +
                   TakeSslErrorText("failed"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error("tls: load client key " + options.key_file + ": " + TakeSslErrorText("failed"));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      return Error("tls: client key " + options.key_file + " does not match the certificate");
    }
  }
  return TlsConfig::Adopt(ctx.get(), TlsConfig::Role::kClient, options.server_name);
}

Result<std::shared_ptr<const TlsConfig>> NewServerTlsConfig(const std::string& cert_chain_pem,
                                                            const std::string& key_pem,
                                                            const std::vector<std::string>& alpn) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("tls: " + TakeSslErrorText("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  BioPtr cert_bio(BIO_new_mem_buf(cert_chain_pem.data(), static_cast<int>(cert_chain_pem.size())));
  X509* leaf = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) {
    X509_free(leaf);
    return Error("tls: server certificate: " + TakeSslErrorText("no certificate"));
  }
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx.get(), extra);
  }
  ERR_clear_error();
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    EVP_PKEY_free(key);
    return Error("tls: server key: " + TakeSslErrorText("no key"));
  }
  EVP_PKEY_free(key);
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error("tls: server key does not match the certificate");
  }
  if (Status s = SetServerAlpn(ctx.get(), alpn); !s.ok()) return s.error();
  return TlsConfig::Adopt(ctx.get(), TlsConfig::Role::kServer, "");
}

// ---------------------------------------------------------------------------------------------
// Certificates chosen per handshake

struct TlsStream::HelloState {
  std::shared_ptr<TlsCertSelector> selector;
  ClientHelloInfo info;
  bool selected = false;
  bool refused = false;
};

namespace {

int HelloIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

uint32_t ReadBigEndian(const unsigned char* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The host name of a server_name extension (RFC 6066 section 3), lower-cased; empty when the
// extension holds none or is malformed.
std::string ParseServerName(const unsigned char* p, size_t len) {
  if (len < 2 || ReadBigEndian(p, 2) != len - 2) return "";
  for (size_t at = 2; at + 3 <= len;) {
    unsigned type = p[at];
    size_t n = ReadBigEndian(p + at + 1, 2);
    at += 3;
    if (at + n > len) return "";
    if (type == TLSEXT_NAMETYPE_host_name) {
      std::string name(reinterpret_cast<const char*>(p + at), n);
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '\0') return "";
      }
      return name;
    }
    at += n;
  }
  return "";
}

// The protocol names of an ALPN extension (RFC 7301 section 3.1); empty when malformed.
std::vector<std::string> ParseAlpn(const unsigned char* p, size_t len) {
  std::vector<std::string> names;
  if (len < 2 || ReadBigEndian(p, 2) != len - 2) return names;
  for (size_t at = 2; at < len;) {
    size_t n = p[at++];
    if (n == 0 || at + n > len) return {};
    names.emplace_back(reinterpret_cast<const char*>(p + at), n);
    at += n;
  }
  return names;
}

// Runs twice per handshake: first it records the hello and pauses the handshake, so that the
// stream can ask the selector (which may wait); then, with the context switched, it lets the
// handshake go on, or fails it when the selector refused.
int OnClientHello(SSL* ssl, int* alert, void*) {
  auto* state = static_cast<TlsStream::HelloState*>(SSL_get_ex_data(ssl, HelloIndex()));
  if (state == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  if (state->refused) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (state->selected) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1) {
    state->info.server_name = ParseServerName(ext, len);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                &len) == 1) {
    state->info.alpn = ParseAlpn(ext, len);
  }
  return SSL_CLIENT_HELLO_RETRY;
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Selecting(
    std::shared_ptr<TlsCertSelector> selector) {
  if (!selector || HelloIndex() < 0) return Error("tls: no certificate selector");
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("tls: " + TakeSslErrorText("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_client_hello_cb(ctx.get(), OnClientHello, nullptr);
  SSL_CTX_up_ref(ctx.get());
  auto config = std::shared_ptr<TlsConfig>(new TlsConfig(ctx.get(), Role::kServer, ""));
  config->selector_ = std::move(selector);
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

// ---------------------------------------------------------------------------------------------
// Handshakes

namespace {

asio::awaitable<Result<std::shared_ptr<TlsStream>>> RunHandshake(
    std::shared_ptr<net::Stream> next, std::shared_ptr<const TlsConfig> config, std::string peer) {
  SSL* ssl = SSL_new(config->ctx());
  if (ssl == nullptr) co_return Error("tls: " + TakeSslErrorText("cannot create a connection"));
  if (config->role() == TlsConfig::Role::kClient) {
    const std::string& name = config->server_name();
    bool name_ok = true;
    if (IsIpAddress(name)) {
      name_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      name_ok =
          SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!name_ok) {
      SSL_free(ssl);
      co_return Error("tls: unusable server name \"" + name + "\"");
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  auto stream =
      std::make_shared<TlsStream>(std::move(next), ssl, std::move(peer), config->selector());
  Status done = co_await stream->Handshake();
  if (!done.ok()) co_return done.error();
  co_return stream;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsClientHandshake(
    std::shared_ptr<net::Stream> next, std::shared_ptr<const TlsConfig> config, std::string peer) {
  if (config->role() != TlsConfig::Role::kClient) co_return Error("tls: not a client config");
  co_return co_await RunHandshake(std::move(next), std::move(config), std::move(peer));
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsServerHandshake(
    std::shared_ptr<net::Stream> next, std::shared_ptr<const TlsConfig> config, std::string peer) {
  if (config->role() != TlsConfig::Role::kServer) co_return Error("tls: not a server config");
  co_return co_await RunHandshake(std::move(next), std::move(config), std::move(peer));
}

// ---------------------------------------------------------------------------------------------
// TlsStream

TlsStream::TlsStream(std::shared_ptr<net::Stream> next, SSL* ssl, std::string peer,
                     std::shared_ptr<TlsCertSelector> selector)
    : next_(std::move(next)),
      ssl_(ssl),
      peer_(std::move(peer)),
      write_lock_(std::make_unique<WriteLock>()),
      tcp_(dynamic_cast<TcpStream*>(next_.get())),
      in_buf_(new uint8_t[kIoBufferSize]),
      in_size_(kIoBufferSize) {
  if (tcp_ != nullptr) {
    // Over a socket OpenSSL reads straight into its own buffer, several records per system
    // call, whenever bytes are waiting.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kBulkIoBufferSize);
  }
  BIO* rbio = BIO_new(InputBioMethod());
  BIO* wbio = BIO_new(OutputBioMethod());
  BIO_set_data(rbio, this);
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio, wbio);
  if (selector) {
    hello_ = std::make_unique<HelloState>();
    hello_->selector = std::move(selector);
    SSL_set_ex_data(ssl_, HelloIndex(), hello_.get());
  }
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::string TlsStream::PeerCertificateCommonName() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
  X509_free(cert);
  return name;
}

std::string TlsStream::CipherName() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const char* name = cipher == nullptr ? nullptr : SSL_CIPHER_standard_name(cipher);
  return name == nullptr ? std::string() : std::string(name);
}

std::string TlsStream::AlpnProtocol() const {
  const unsigned char* name = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &name, &len);
  return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), len);
}

asio::awaitable<Status> TlsStream::SelectContext() {
  if (!hello_ || hello_->selected || hello_->refused) {
    co_return Error("tls: handshake with " + peer_ + ": unexpected client hello pause");
  }
  Result<std::shared_ptr<const TlsConfig>> chosen =
      co_await hello_->selector->Select(hello_->info);
  if (!chosen.ok()) {
    // The hello callback fails the handshake with an alert on the next round.
    hello_->refused = true;
    co_return chosen.error();
  }
  if (*chosen == nullptr || SSL_set_SSL_CTX(ssl_, (*chosen)->ctx()) == nullptr) {
    hello_->refused = true;
    co_return Error("no usable certificate");
  }
  hello_->selected = true;
  co_return Status::Ok();
}

Error TlsStream::SslError(std::string_view step, int ret) {
  std::string prefix = "tls: " + std::string(step) + " " + peer_ + ": ";
  long verify = SSL_get_verify_result(ssl_);
  if (!established_ && verify != X509_V_OK) {
    ERR_clear_error();
    return Error(prefix + "certificate verify failed: " + X509_verify_cert_error_string(verify));
  }
  int code = SSL_get_error(ssl_, ret);
  std::string text = TakeSslErrorText("error " + std::to_string(code));
  return Error(prefix + text, established_ ? Error::Kind::kDisconnected : Error::Kind::kFailed);
}

Result<size_t> TlsStream::TakeInput(uint8_t* out, size_t len) {
  if (in_end_ == in_pos_ && tcp_ != nullptr) {
    Result<size_t> n = tcp_->ReadNow(std::span<uint8_t>(out, len));
    if (!n.ok()) input_error_ = n.error();
    return n;
  }
  size_t n = std::min(len, in_end_ - in_pos_);
  std::memcpy(out, in_buf_.get() + in_pos_, n);
  in_pos_ += n;
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
  return n;
}

void TlsStream::PutOutput(const uint8_t* data, size_t len) {
  out_pending_.insert(out_pending_.end(), data, data + len);
}

asio::awaitable<Status> TlsStream::FlushLocked() {
  // The records go out from a buffer of their own: a reader may queue more output (an answer
  // to the peer) while they are being sent.
  while (!out_pending_.empty()) {
    std::swap(out_pending_, out_sending_);
    Result<size_t> written = co_await next_->Write(out_sending_);
    out_sending_.clear();
    if (!written.ok()) co_return written.error();
  }
  co_return Status::Ok();
}

asio::awaitable<Status> TlsStream::Flush() {
  co_await write_lock_->Lock();
  WriteLock::Guard guard(*write_lock_);
  co_return co_await FlushLocked();
}

asio::awaitable<Status> TlsStream::FillInput() {
  if (input_error_) co_return *input_error_;
  // Over a socket OpenSSL reads for itself while bytes are waiting; once they ran out, the
  // next bytes are awaited with a read into the input buffer (a plain socket read, which costs
  // less than re-arming the poller for a readiness wait).
  // OpenSSL asks for more only once it has taken every byte of an incomplete record, so the
  // unread rest is at most one record: move it to the front.
  if (in_pos_ > 0) {
    std::memmove(in_buf_.get(), in_buf_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_end_ == in_size_) co_return Error("tls: internal buffer error");
  std::span<uint8_t> space(in_buf_.get() + in_end_, in_size_ - in_end_);
  Result<size_t> n = co_await next_->ReadSome(space);
  if (!n.ok()) co_return n.error();
  const bool filled = *n == space.size();
  in_end_ += *n;
  // A full buffer means more was waiting: the peer sends in bulk. (Over a socket OpenSSL then
  // reads the rest itself.)
  if (filled && in_size_ < kBulkIoBufferSize && tcp_ == nullptr) {
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[kBulkIoBufferSize]);
    std::memcpy(bigger.get(), in_buf_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
    in_buf_ = std::move(bigger);
    in_size_ = kBulkIoBufferSize;
  }
  co_return Status::Ok();
}

asio::awaitable<Status> TlsStream::Handshake() {
  std::optional<Error> refused;
  for (;;) {
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl_);
    int code = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
      Status selected = co_await SelectContext();
      if (!selected.ok()) {
        refused = Error("tls: handshake with " + peer_ + ": " + selected.error().message);
      }
      continue;
    }
    // Whatever OpenSSL produced goes out first, including the alert of a failed handshake.
    Error failure;
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      if (refused) {
        failure = *refused;
      } else if (input_error_) {
        ERR_clear_error();
        failure = Error("tls: handshake with " + peer_ + ": " + input_error_->message,
                        Error::Kind::kDisconnected);
      } else {
        failure = SslError("handshake with", ret);
      }
    }
    Status flushed = co_await Flush();
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) co_return failure;
    if (!flushed.ok()) {
      co_return Error("tls: handshake with " + peer_ + ": " + flushed.error().message,
                      Error::Kind::kDisconnected);
    }
    if (code == SSL_ERROR_NONE) {
      established_ = true;
      co_return Status::Ok();
    }
    Status filled = co_await FillInput();
    if (!filled.ok()) {
      co_return Error("tls: handshake with " + peer_ + ": " + filled.error().message,
                      Error::Kind::kDisconnected);
    }
  }
}

asio::awaitable<Result<size_t>> TlsStream::ReadSome(std::span<uint8_t> buffer) {
  for (;;) {
    if (closed_) co_return net::ClosedError();
    ClearSslErrorsBeforeCall();
    size_t n = 0;
    int ret = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
    if (ret == 1) co_return n;
    int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_ZERO_RETURN) co_return net::EofError();
    if (code != SSL_ERROR_WANT_READ) {
      if (!input_error_) co_return SslError("read from", ret);
      ERR_clear_error();
      co_return *input_error_;
    }
    // Answers owed to the peer (key update) go out now unless a writer is busy; its flush loop
    // sends them then.
    if (!out_pending_.empty() && !write_lock_->locked()) {
      Status flushed = co_await Flush();
      if (!flushed.ok()) co_return flushed.error();
    }
    Status filled = co_await FillInput();
    if (!filled.ok()) co_return filled.error();
  }
}

asio::awaitable<Status> TlsStream::WaitReadable() {
  // Decrypted bytes or input not yet decrypted; else whatever arrives underneath (which may be
  // only part of a record: the read then waits for the rest).
  if (closed_ || SSL_has_pending(ssl_) || in_end_ > in_pos_) co_return Status::Ok();
  co_return co_await next_->WaitReadable();
}

asio::awaitable<Result<size_t>> TlsStream::Write(std::span<const uint8_t> data) {
  if (closed_) co_return net::ClosedError();
  if (data.empty()) co_return size_t{0};
  co_await write_lock_->Lock();
  WriteLock::Guard guard(*write_lock_);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) co_return net::ClosedError();
    size_t chunk = std::min(kMaxRecordPlaintext, data.size() - done);
    size_t written = 0;
    ClearSslErrorsBeforeCall();
    int ret = SSL_write_ex(ssl_, data.data() + done, chunk, &written);
    if (ret != 1) co_return SslError("write to", ret);
    done += written;
    if (done < data.size() && out_pending_.size() < kFlushThreshold) continue;
    Status flushed = co_await FlushLocked();
    if (!flushed.ok()) co_return flushed.error();
  }
  co_return done;
}

asio::awaitable<Status> TlsStream::Close() {
  if (closed_) co_return Status::Ok();
  closed_ = true;
  // A best-effort close_notify, only when no write is in flight and never for long.
  if (established_ && !write_lock_->locked()) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    (void)next_->SetWriteDeadline(net::Clock::now() + kCloseNotifyTimeout);
    (void)co_await Flush();
  }
  co_return co_await next_->Close();
}

}  // namespace ph::net
