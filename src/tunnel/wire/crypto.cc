/*
 * Wraps a stream so that writes are encrypted and reads decrypted. WithEncryption builds a Writer
 * and a Reader over the same stream, both keyed by DeriveKey from the caller's key and the
 * process-wide salt. The Writer gets its IV when created and sends it ahead of the first data,
 * while the Reader can set up its cipher only after receiving the peer's IV. Cipher state advances
 * with each byte, so both sides must process the same bytes in the same order, and an error ends
 * use of that direction.
 */
#include "tunnel/wire/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <utility>

#include "porthop/build_settings.h"
#include "tunnel/wire/stream_pair.h"

namespace ph::wire {

namespace asio = boost::asio;

namespace {

std::mutex& SaltMutex() {
  static std::mutex mu;
  return mu;
}
// Initialised on first use; callers must hold SaltMutex while they use the reference.
std::string& SaltValue() {
  static std::string salt(build::kStreamSalt);
  return salt;
}

// Cipher set-up failures are not expected with a fixed algorithm; they still surface as errors.
Error CipherError(std::string_view what) {
  return Error("stream cipher: " + std::string(what) + " failed");
}

// The caller owns the returned context and must free it. A null result means set-up failed and
// nothing is left to free.
EVP_CIPHER_CTX* NewCfbContext(const AesKey& key, const AesIv& iv, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// CFB is a stream mode: output length always equals input length.
bool Transform(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  constexpr size_t kMaxStep = 1 << 30;  // EVP takes int lengths
  while (n > 0) {
    int step = static_cast<int>(n < kMaxStep ? n : kMaxStep);
    int produced = 0;
    // A short output counts as failure too, because callers rely on one output byte for each input
    // byte.
    if (EVP_CipherUpdate(ctx, out, &produced, in, step) != 1 || produced != step) return false;
    in += step;
    out += step;
    n -= static_cast<size_t>(step);
  }
  return true;
}

}  // namespace

void SetStreamSalt(std::string_view salt) {
  std::lock_guard lock(SaltMutex());
  SaltValue() = std::string(salt);
}

std::string StreamSalt() {
  std::lock_guard lock(SaltMutex());
  return SaltValue();
}

AesKey DeriveKey(std::string_view key) {
  // Works on a copy, so the lock is not held during the derivation. A later SetStreamSalt does not
  // change keys already derived.
  std::string salt = StreamSalt();
  AesKey out{};
  PKCS5_PBKDF2_HMAC_SHA1(key.data(), static_cast<int>(key.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()),
                         static_cast<int>(salt.size()), kKeyDerivationIterations,
                         static_cast<int>(out.size()), out.data());
  return out;
}

namespace crypto {

Writer::Writer(std::shared_ptr<net::Writer> out, const AesKey& key, const AesIv& iv)
    : out_(std::move(out)), ctx_(NewCfbContext(key, iv, true)), iv_(iv) {
  // A constructor cannot return an error, so it is stored; NewWriter checks it, and Write refuses
  // to touch the null context.
  if (ctx_ == nullptr) error_ = CipherError("encryption set-up");
}

Writer::~Writer() { EVP_CIPHER_CTX_free(ctx_); }

asio::awaitable<Result<size_t>> Writer::Write(std::span<const uint8_t> data) {
  if (error_) co_return *error_;
  if (!iv_sent_) {
    iv_sent_ = true;
    Result<size_t> sent = co_await out_->Write(iv_);
    if (!sent.ok()) {
      error_ = sent.error();
      co_return *error_;
    }
  }
  // The input is read-only, so the ciphertext goes to a member buffer that must stay unchanged
  // until the write below completes. This is why writes must not overlap.
  scratch_.resize(data.size());
  if (!Transform(ctx_, data.data(), scratch_.data(), data.size())) {
    error_ = CipherError("encryption");
    co_return *error_;
  }
  Result<size_t> written = co_await out_->Write(scratch_);
  // The cipher has already moved past these bytes, so encrypting them again would give output the
  // peer cannot decrypt. Keeping the error rules out such a retry.
  if (!written.ok()) error_ = written.error();
  co_return written;
}

Reader::Reader(std::shared_ptr<net::Reader> in, const AesKey& key)
    : in_(std::move(in)), key_(key) {}

Reader::~Reader() { EVP_CIPHER_CTX_free(ctx_); }

asio::awaitable<Status> Reader::WaitReadable() {
  // Reports readable so that the caller goes on to ReadSome, which returns the stored error at
  // once.
  if (error_) co_return Status::Ok();
  co_return co_await in_->WaitReadable();
}

asio::awaitable<Result<size_t>> Reader::ReadSome(std::span<uint8_t> buffer) {
  if (error_) co_return *error_;
  // A null context marks that the IV has not been read yet.
  if (ctx_ == nullptr) {
    AesIv iv{};
    Status status = co_await net::ReadFull(*in_, iv);
    if (!status.ok()) {
      // Sticky: a retry would take later bytes as the IV and decrypt garbage.
      error_ = status.error();
      co_return *error_;
    }
    ctx_ = NewCfbContext(key_, iv, false);
    if (ctx_ == nullptr) {
      error_ = CipherError("decryption set-up");
      co_return *error_;
    }
  }
  Result<size_t> n = co_await in_->ReadSome(buffer);
  if (!n.ok()) {
    error_ = n.error();
    co_return *error_;
  }
  // Decrypts in place and only the bytes received, since touching the rest of the buffer would
  // advance the cipher beyond the peer's position.
  if (!Transform(ctx_, buffer.data(), buffer.data(), *n)) {
    error_ = CipherError("decryption");
    co_return *error_;
  }
  co_return n;
}

Result<std::shared_ptr<Writer>> NewWriter(std::shared_ptr<net::Writer> out, std::string_view key) {
  AesIv iv{};
  // A fresh IV for each writer keeps equal plaintexts under the same key from starting with equal
  // ciphertext.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return CipherError("random IV");
  }
  auto writer = std::make_shared<Writer>(std::move(out), DeriveKey(key), iv);
  if (writer->error()) return *writer->error();
  return writer;
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Reader> in, std::string_view key) {
  return std::make_shared<Reader>(std::move(in), DeriveKey(key));
}

}  // namespace crypto

Result<std::shared_ptr<net::Stream>> WithEncryption(std::shared_ptr<net::Stream> stream,
                                                    std::string_view key) {
  Result<std::shared_ptr<crypto::Writer>> writer = crypto::NewWriter(stream, key);
  if (!writer.ok()) return writer.error();
  std::shared_ptr<crypto::Reader> reader = crypto::NewReader(stream, key);
  // The reader, the writer and the close callback each hold a reference, so the stream lives as
  // long as any of them needs it.
  std::shared_ptr<net::Stream> pair = std::make_shared<ReadWriteCloser>(
      std::move(reader), std::move(*writer), [stream]() { return stream->Close(); });
  return pair;
}

}  // namespace ph::wire
