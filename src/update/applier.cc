/*
 * Builds a replacement executable in a hidden temporary file beside the target, hashes the bytes
 * as they arrive and renames the result into place once the digest matches. Begin checks its input
 * and opens the file, Write hashes and appends, Commit verifies, backs up and swaps, and Discard
 * is the clean-up shared by the failure paths and the destructor. A negative fd_ and an empty
 * temp_path_ mark what is already released, so Discard may run repeatedly. RemoveOnSignal passes
 * one path to a signal handler through process-wide globals, because a handler receives no context
 * of its own.
 */
#include "update/applier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "net/encoding.h"

namespace ph::update {
namespace {

namespace fs = std::filesystem;

std::string Why(int err) { return std::strerror(err); }

// A bare file name has an empty parent path and yields ".". Without that, appending "/." to the
// empty string would place the temporary file in the root directory.
std::string DirectoryOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Best effort: makes a rename in `dir` durable. Failure changes nothing for the caller, since
// the rename itself has already happened.
void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The file RemoveOnSignal removes; a fixed buffer, since a signal handler may not allocate.
char g_remove_path[4096];
volatile sig_atomic_t g_remove_armed = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Restoring the default action before raising the signal again makes the process end by that
// signal, so a parent sees a signal death and not an ordinary exit. The signal is blocked while
// its own handler runs, so the raised one takes effect on return.
void RemoveThenDie(int sig) {
  if (g_remove_armed) ::unlink(g_remove_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

struct RemoveOnSignal::Saved {
  struct sigaction old[std::size(kCleanupSignals)] = {};
};

RemoveOnSignal::RemoveOnSignal(const std::string& path) : saved_(std::make_unique<Saved>()) {
  // A path that does not fit with its terminating zero, 4096 bytes or longer, leaves the guard
  // unarmed: no handler is installed and the destructor has nothing to restore.
  if (path.size() >= sizeof(g_remove_path)) return;
  std::memcpy(g_remove_path, path.c_str(), path.size() + 1);
  // Path and flag are both set before the first handler is installed, so the handler finds them
  // complete.
  g_remove_armed = 1;
  struct sigaction action {};
  action.sa_handler = RemoveThenDie;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kCleanupSignals); i++) {
    ::sigaction(kCleanupSignals[i], &action, &saved_->old[i]);
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  if (!g_remove_armed) return;
  for (size_t i = 0; i < std::size(kCleanupSignals); i++) {
    ::sigaction(kCleanupSignals[i], &saved_->old[i], nullptr);
  }
  g_remove_armed = 0;
}

struct Applier::Hash {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hash() { EVP_MD_CTX_free(ctx); }
};

Result<std::unique_ptr<Applier>> Applier::Begin(std::string target, std::string expected_sha256) {
  // The digest is raw bytes, so its 64-character hexadecimal form is refused here too.
  if (expected_sha256.size() != kSha256Bytes) {
    return Error(fmt::format("a SHA-256 digest has {} bytes, the published one has {}",
                             kSha256Bytes, expected_sha256.size()));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return Error(fmt::format("cannot read {}: {}", target, Why(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Error(target + " is not a regular file");
  std::string dir = DirectoryOf(target);
  std::string pattern = dir + "/." + fs::path(target).filename().string() + ".new-XXXXXX";
  // mkostemp replaces the six X's in place, so pattern holds the real name afterwards, for example
  // "/usr/bin/.porthop.new-a1B2c3".
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error(fmt::format("cannot create a file in {}: {}", dir, Why(errno)));
  }
  // From here on the Applier owns the descriptor and the file, so an early return cleans up both.
  std::unique_ptr<Applier> applier(
      new Applier(std::move(target), std::move(expected_sha256), std::move(pattern), fd));
  if (applier->hash_->ctx == nullptr ||
      EVP_DigestInit_ex(applier->hash_->ctx, EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot initialise the digest");  // the destructor removes the file
  }
  return applier;
}

Applier::Applier(std::string target, std::string expected, std::string temp_path, int fd)
    : target_(std::move(target)),
      expected_(std::move(expected)),
      temp_path_(std::move(temp_path)),
      fd_(fd),
      hash_(std::make_unique<Hash>()) {}

Applier::~Applier() { Discard(); }

// Clears temp_path_ and may change errno, so callers that report either one copy it first.
void Applier::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

Status Applier::Write(std::string_view piece) {
  if (failed_ || fd_ < 0) return Error("the new executable was already discarded");
  // The whole piece is hashed once, ahead of the loop; hashing inside it would count the unwritten
  // rest again after a short write.
  EVP_DigestUpdate(hash_->ctx, piece.data(), piece.size());
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO gives the message a reason.
      int err = n < 0 ? errno : EIO;
      failed_ = true;
      std::string dir = DirectoryOf(target_);
      Discard();
      return Error(fmt::format("cannot write the new executable in {}: {}", dir, Why(err)));
    }
    piece.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<uint64_t>(n);
  }
  return Status::Ok();
}

Status Applier::Commit() {
  if (failed_ || fd_ < 0) return Error("the new executable was already discarded");
  failed_ = true;  // whatever happens below, this Applier is spent
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(hash_->ctx, digest, &len);
  std::string got(reinterpret_cast<const char*>(digest), len);
  if (got != expected_) {
    Discard();
    return Error(fmt::format(
        "checksum mismatch: the download ({} bytes) has SHA-256 {}, the published digest is {}",
        written_, HexEncode(got), HexEncode(expected_)));
  }
  if (::fchmod(fd_, 0755) != 0) {
    int err = errno;
    std::string path = temp_path_;
    Discard();
    return Error(fmt::format("cannot make {} executable: {}", path, Why(err)));
  }
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    int err = errno;
    fd_ = -1;
    Discard();
    return Error(
        fmt::format("cannot write the new executable in {}: {}", DirectoryOf(target_), Why(err)));
  }
  fd_ = -1;

  // Keep the current executable as <target>.previous: a hard link when the file system allows
  // one, a copy otherwise; first under a unique name, then renamed over an older one.
  std::string dir = DirectoryOf(target_);
  // Reuses the six random characters mkostemp chose, so ".porthop.new-a1B2c3" is paired with
  // ".porthop.old-a1B2c3".
  std::string suffix = temp_path_.substr(temp_path_.size() - 6);
  std::string keep_tmp = dir + "/." + fs::path(target_).filename().string() + ".old-" + suffix;
  if (::link(target_.c_str(), keep_tmp.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(target_, keep_tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(keep_tmp.c_str());
      Discard();
      return Error(fmt::format("cannot keep a copy of {}: {}", target_, ec.message()));
    }
  }
  if (::rename(keep_tmp.c_str(), previous_path().c_str()) != 0) {
    int err = errno;
    ::unlink(keep_tmp.c_str());
    Discard();
    return Error(
        fmt::format("cannot keep a copy of {} as {}: {}", target_, previous_path(), Why(err)));
  }
  // The target name exists throughout: until this call it leads to the old file, afterwards to the
  // new one. Renaming also works while the old executable is running, since that process keeps its
  // own file.
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    Discard();
    return Error(fmt::format("cannot replace {}: {}", target_, Why(err)));
  }
  // The temporary name is gone now; clearing it keeps the destructor from unlinking it.
  temp_path_.clear();
  SyncDirectory(dir);
  return Status::Ok();
}

}  // namespace ph::update
