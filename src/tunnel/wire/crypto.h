#pragma once

// Stream encryption: AES-128 in CFB mode (128-bit segments) with a key derived by
// PBKDF2-HMAC-SHA1 from the caller's key bytes and the process-wide salt. The writer sends a fresh
// random IV in the clear before its first ciphertext; the reader takes the first 16 bytes as the
// IV. Each direction has its own writer, so its own IV.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/result.h"
#include "net/stream.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ph::wire {

inline constexpr int kKeyDerivationIterations = 64;
inline constexpr size_t kAesKeySize = 16;
inline constexpr size_t kAesIvSize = 16;

using AesKey = std::array<uint8_t, kAesKeySize>;
using AesIv = std::array<uint8_t, kAesIvSize>;

// The key-derivation salt shared with the tunnel server; starts as the build's value. Set it once
// at start-up, before any stream is wrapped; reading it is safe from any thread.
void SetStreamSalt(std::string_view salt);
std::string StreamSalt();

// PBKDF2-HMAC-SHA1(key, StreamSalt(), 64 iterations, 16 bytes).
AesKey DeriveKey(std::string_view key);

namespace crypto {

// Encrypting sink. Errors are sticky: after the first failure every write returns it.
// One task writes at a time.
class Writer final : public net::Writer {
 public:
  Writer(std::shared_ptr<net::Writer> out, const AesKey& key, const AesIv& iv);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The first call writes the IV as its own write, even for empty `data`.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  const AesIv& iv() const { return iv_; }
  // The first error met, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  std::shared_ptr<net::Writer> out_;
  EVP_CIPHER_CTX* ctx_;
  AesIv iv_;
  bool iv_sent_ = false;
  std::optional<Error> error_;
  std::vector<uint8_t> scratch_;
};

// Decrypting source. Errors are sticky, including a failure to read the IV.
class Reader final : public net::Reader {
 public:
  Reader(std::shared_ptr<net::Reader> in, const AesKey& key);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  // Nothing is buffered here: readable when the source is (or an error is stored).
  boost::asio::awaitable<Status> WaitReadable() override;

 private:
  std::shared_ptr<net::Reader> in_;
  EVP_CIPHER_CTX* ctx_ = nullptr;  // created once the IV is read
  AesKey key_;
  std::optional<Error> error_;
};

// Derives the key and draws the IV from the system's secure random source.
Result<std::shared_ptr<Writer>> NewWriter(std::shared_ptr<net::Writer> out, std::string_view key);
// Derives the key; nothing is read yet.
std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Reader> in, std::string_view key);

}  // namespace crypto

// A stream pair that decrypts what it reads from `stream` and encrypts what it writes to it;
// closing it closes `stream`.
Result<std::shared_ptr<net::Stream>> WithEncryption(std::shared_ptr<net::Stream> stream,
                                                    std::string_view key);

}  // namespace ph::wire
