#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph::update {

// Suffix of the copy of the replaced executable kept beside it ("porthop.previous").
inline constexpr std::string_view kPreviousSuffix = ".previous";
// Size of a SHA-256 digest in bytes.
inline constexpr size_t kSha256Bytes = 32;

// Replaces one executable file with new content that is streamed in and checked against its
// SHA-256 digest before anything is touched.
//
// The content goes to a temporary file in the target's own directory (one file system, so the
// final rename is atomic), hashed as it is written. Commit compares the digest, makes the file
// 0755, flushes it to disk, keeps the current target as `target` + kPreviousSuffix and renames
// the new file over the target. Until Commit succeeds the target is untouched; an Applier that is
// destroyed without a successful Commit removes its temporary file. Not thread-safe.
class Applier {
 public:
  // Creates the temporary file beside `target`. `expected_sha256` is the raw digest
  // (kSha256Bytes). Fails when the digest has the wrong size or the directory takes no new file.
  static Result<std::unique_ptr<Applier>> Begin(std::string target, std::string expected_sha256);
  ~Applier();
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Appends a piece of the new content. After a failure the Applier only cleans up.
  Status Write(std::string_view piece);
  // Verifies and swaps in the new file (see above). Call once, after the last Write.
  Status Commit();

  const std::string& target() const { return target_; }
  std::string previous_path() const { return target_ + std::string(kPreviousSuffix); }
  const std::string& temp_path() const { return temp_path_; }
  uint64_t written() const { return written_; }

 private:
  struct Hash;
  Applier(std::string target, std::string expected, std::string temp_path, int fd);
  void Discard();

  std::string target_;
  std::string expected_;
  std::string temp_path_;  // empty once removed or renamed into place
  int fd_ = -1;
  uint64_t written_ = 0;
  bool failed_ = false;
  std::unique_ptr<Hash> hash_;
};

// While alive, an interrupt, hang-up or termination signal removes `path` before the signal
// takes its usual effect, so a download stopped by the user leaves no temporary file behind.
// One at a time per process; restores the previous signal handlers when destroyed.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace ph::update
