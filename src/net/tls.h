#pragma once

// TLS over any byte stream (TCP, a proxied connection, a WebSocket), on OpenSSL with memory
// buffers, for both ends of a connection.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.h"

namespace ph::net {

class TlsConfig;

// The application protocol of the TLS-ALPN-01 challenge (RFC 8737): a connection that agrees on
// it only shows the challenge certificate and carries no data.
inline constexpr const char* kAcmeTlsAlpn = "acme-tls/1";

// What a client asked for in its hello, for choosing the server certificate.
struct ClientHelloInfo {
  std::string server_name;         // SNI host name in lower case; empty when none was sent
  std::vector<std::string> alpn;   // offered application protocols, in the client's order
};

// Chooses the server configuration (certificate, application protocols) for each handshake,
// after the client hello has arrived and before the server answers it. May take its time (a
// certificate can be fetched meanwhile); an error fails the handshake with an
// "unrecognized_name" alert. Called on the connection's executor.
class TlsCertSelector {
 public:
  virtual ~TlsCertSelector() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<const TlsConfig>>> Select(
      ClientHelloInfo hello) = 0;
};

// Immutable TLS settings shared by every connection made with them. Holds one OpenSSL context.
class TlsConfig {
 public:
  enum class Role { kClient, kServer };

  // Shares an OpenSSL context built elsewhere (takes a reference of its own). A client `ctx`
  // should verify its peer; the server name is checked and sent as SNI by TlsClientHandshake.
  static std::shared_ptr<const TlsConfig> Adopt(SSL_CTX* ctx, Role role, std::string server_name);
  // A server configuration that only routes: every handshake asks `selector` for the
  // configuration that answers it.
  static Result<std::shared_ptr<const TlsConfig>> Selecting(
      std::shared_ptr<TlsCertSelector> selector);

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  Role role() const { return role_; }
  // Client: the name the server certificate must carry (DNS name or IP address text).
  const std::string& server_name() const { return server_name_; }
  // Server: set when the certificate is chosen per handshake.
  const std::shared_ptr<TlsCertSelector>& selector() const { return selector_; }

 private:
  TlsConfig(SSL_CTX* ctx, Role role, std::string server_name);
  SSL_CTX* ctx_;
  Role role_;
  std::string server_name_;
  std::shared_ptr<TlsCertSelector> selector_;
};

struct TlsClientOptions {
  // Checked against the server certificate (DNS name or IP address) and sent as SNI when it is a
  // DNS name.
  std::string server_name;
  // PEM file of trusted CAs (blocks that are not certificates are skipped); empty: the system
  // roots, which honour SSL_CERT_FILE and SSL_CERT_DIR.
  std::string ca_file;
  // Client certificate chain and key (PEM); used only when both are set.
  std::string cert_file;
  std::string key_file;
  // Accept any server certificate, unchecked (what a user asks for with an "insecure" upstream);
  // the server name is still sent. Trusted CAs are then not loaded.
  bool skip_verify = false;
};

// Verification (chain and server name) is on unless `skip_verify`. Errors name the file that
// failed.
Result<std::shared_ptr<const TlsConfig>> NewClientTlsConfig(const TlsClientOptions& options);

// A server context from PEM texts (certificate chain, key); no client certificate requested.
// `alpn`: the application protocols the server speaks, most preferred first; the first of them
// the client also offers is chosen, and a client offering none of them gets no protocol.
Result<std::shared_ptr<const TlsConfig>> NewServerTlsConfig(const std::string& cert_chain_pem,
                                                            const std::string& key_pem,
                                                            const std::vector<std::string>& alpn = {});

// A TLS connection over `next`, which it owns. Reads and writes go through OpenSSL; a record
// being written is at most 16 KiB and a write queues at most about 64 KiB of records, so
// memory per stream stays bounded. One read and one write may
// be pending together; answers the reader owes the peer are sent under the same write lock.
class TlsStream;

// Runs the client (server) handshake over `next` and returns the established stream. The
// deadlines of `next` bound the handshake. `peer` names the other end in error texts
// ("tls: handshake with 127.0.0.1:7000: ..."). On failure `next` is left open for the caller.
boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsClientHandshake(
    std::shared_ptr<net::Stream> next, std::shared_ptr<const TlsConfig> config, std::string peer);
boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsServerHandshake(
    std::shared_ptr<net::Stream> next, std::shared_ptr<const TlsConfig> config, std::string peer);

class WriteLock;

class TlsStream final : public net::Stream {
 public:
  // Takes ownership of `ssl`, whose BIOs must be unset. A server stream with a `selector` asks
  // it for its context once the client hello is in.
  TlsStream(std::shared_ptr<net::Stream> next, SSL* ssl, std::string peer,
            std::shared_ptr<TlsCertSelector> selector = nullptr);
  ~TlsStream() override;

  // Call once, before any read or write.
  boost::asio::awaitable<Status> Handshake();

  // Subject common name of the certificate the peer presented, or empty when it sent none.
  std::string PeerCertificateCommonName() const;
  // The application protocol agreed in the handshake, or empty.
  std::string AlpnProtocol() const;
  // Standard name of the cipher suite in use ("TLS_AES_128_GCM_SHA256"), or empty.
  std::string CipherName() const;

  struct HelloState;  // implementation detail: the client hello of a selecting handshake

  // For the stream's BIOs: OpenSSL takes encrypted input and hands over encrypted output.
  Result<size_t> TakeInput(uint8_t* out, size_t len);
  size_t InputPending() const { return in_end_ - in_pos_; }
  void PutOutput(const uint8_t* data, size_t len);
  size_t OutputPending() const { return out_pending_.size(); }

  // net::Stream
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  boost::asio::awaitable<Status> Close() override;
  net::Address LocalAddress() const override { return next_->LocalAddress(); }
  net::Address RemoteAddress() const override { return next_->RemoteAddress(); }
  Status SetDeadline(net::Deadline deadline) override { return next_->SetDeadline(deadline); }
  Status SetReadDeadline(net::Deadline deadline) override {
    return next_->SetReadDeadline(deadline);
  }
  Status SetWriteDeadline(net::Deadline deadline) override {
    return next_->SetWriteDeadline(deadline);
  }

 private:
  // Sends everything OpenSSL has queued; the caller holds the write lock.
  boost::asio::awaitable<Status> FlushLocked();
  boost::asio::awaitable<Status> Flush();
  // Reads once from `next_` into OpenSSL's input.
  boost::asio::awaitable<Status> FillInput();
  Error SslError(std::string_view step, int ret);
  // Asks the configuration's selector for the context that answers the client hello.
  boost::asio::awaitable<Status> SelectContext();

  std::shared_ptr<net::Stream> next_;
  SSL* ssl_;
  std::string peer_;
  std::unique_ptr<WriteLock> write_lock_;
  // `next_` when it is a socket: OpenSSL then reads from it directly while bytes are waiting.
  TcpStream* tcp_;
  // The read error of the socket underneath, which OpenSSL sees only as a failed read.
  std::optional<Error> input_error_;
  // Received bytes not yet taken by OpenSSL, in_buf_[in_pos_, in_end_).
  std::unique_ptr<uint8_t[]> in_buf_;
  size_t in_size_ = 0;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  // Records OpenSSL has produced, and the ones being sent (see FlushLocked).
  std::vector<uint8_t> out_pending_;
  std::vector<uint8_t> out_sending_;
  std::unique_ptr<HelloState> hello_;
  bool established_ = false;
  bool closed_ = false;
};

}  // namespace ph::net
