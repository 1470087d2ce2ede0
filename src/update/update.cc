/*
 * Finds out whether a newer build is published, downloads it and has it swapped in for the
 * executable. Update compares source revisions, looks up the checksum for this platform and passes
 * URL and digest to doUpdate, which streams the body through a DownloadReader. The reader's OnHead
 * must succeed before OnData, because it creates the Applier that OnData writes to; doUpdate
 * commits after the transfer has succeeded. Failures become one error line and exit status 1, and
 * destroying the reader removes an uncommitted temporary file.
 */
#include "update/update.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "http/client.h"
#include "net/duration.h"
#include "net/run_sync.h"
#include "net/settings.h"
#include "update/applier.h"
#include "update/progress.h"

namespace ph::update {
namespace {

// Connection set-up (resolve, connect, TLS) of the download; the transfer is bounded by its
// progress (Options::idle_timeout) and its size (Options::max_bytes).
constexpr std::chrono::seconds kDownloadConnectTimeout{10};

// Returns the exit status, so a caller can report and leave in one statement.
int Fail(std::ostream& err, std::string_view message) {
  err << message << '\n';
  err.flush();
  return 1;
}

// Streams the response body into an Applier created when the response head arrives.
class DownloadReader : public http::BodyReader {
 public:
  DownloadReader(std::string executable, std::string digest, std::ostream* progress,
                 uint64_t max_bytes)
      : executable_(std::move(executable)),
        digest_(std::move(digest)),
        progress_(progress),
        max_bytes_(max_bytes) {}

  // Records the status before the checks, so doUpdate can name it even when this method refuses
  // the response. The size checks come before Begin, so a refused download creates no file.
  Status OnHead(const http::ClientResponse& head) override {
    head_seen_ = true;
    status_ = head.status;
    status_code_ = head.status_code;
    std::optional<uint64_t> total;
    if (auto it = head.headers.find("Content-Length"); it != head.headers.end()) {
      // A length that stoull rejects, as text or as too large a number, counts as unknown: the
      // checks ahead of the download are skipped, the bar shows no percentage, and the limit in
      // OnData still holds.
      try {
        total = std::stoull(it->second);
      } catch (const std::exception&) {
      }
    }
    // Nothing is written for a body that cannot be an executable of ours or cannot fit.
    if (total && *total > max_bytes_) return TooLarge();
    if (total) {
      const std::string dir = std::filesystem::path(executable_).parent_path().string();
      struct statvfs fs {};
      // If the file system cannot be queried the download goes ahead, and a full disk then shows
      // up as an error from Write.
      if (statvfs(dir.empty() ? "." : dir.c_str(), &fs) == 0) {
        // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize; it is
        // widened first so that the product is computed in 64 bits.
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free < *total) {
          return Error("not enough free space in " + dir + ": the download has " +
                       std::to_string(*total) + " bytes, " + std::to_string(free) + " are free");
        }
      }
    }
    auto applier = Applier::Begin(executable_, digest_);
    if (!applier) return applier.error();
    applier_ = std::move(*applier);
    // From here until the reader is destroyed, a signal removes the temporary file. It needs the
    // name chosen by Begin, so it cannot be set up earlier.
    remove_on_signal_ = std::make_unique<RemoveOnSignal>(applier_->temp_path());
    progress_.Start(total);
    return Status::Ok();
  }

  Status OnData(std::string_view piece) override {
    received_ += piece.size();
    // Tested before writing, so the piece that crosses the limit never reaches the disk. This also
    // bounds a body without a declared length: with a limit of 4096 and pieces of 1024, the fifth
    // is refused.
    if (received_ > max_bytes_) return TooLarge();
    progress_.Add(piece.size());
    return applier_->Write(piece);
  }

  bool head_seen() const { return head_seen_; }
  const std::string& status() const { return status_; }
  int status_code() const { return status_code_; }
  // Null until OnHead has succeeded.
  Applier* applier() { return applier_.get(); }
  ProgressBar& progress() { return progress_; }

 private:
  Error TooLarge() const {
    return Error("the download is larger than " + std::to_string(max_bytes_) +
                 " bytes, which no executable of ours is");
  }

  std::string executable_;
  std::string digest_;
  ProgressBar progress_;
  uint64_t max_bytes_;
  uint64_t received_ = 0;
  std::unique_ptr<Applier> applier_;
  std::unique_ptr<RemoveOnSignal> remove_on_signal_;  // after applier_: restored first
  // Tells a failure to get any response from one that came after the head, which doUpdate reports
  // with different words.
  bool head_seen_ = false;
  std::string status_;
  int status_code_ = 0;
};

}  // namespace

std::string ExecutableName(const console::ClientVersion& version) {
  return fmt::format("porthop-{}-{}", version.Platform, version.Arch);
}

Result<std::string> DecodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Every character is checked before the length, so "zz0" is reported for its 'z' and not as odd.
  // The decoding loop below can then rely on valid digits in complete pairs.
  for (size_t i = 0; i < text.size(); i++) {
    if (nibble(text[i]) < 0) {
      auto c = static_cast<unsigned char>(text[i]);
      // Only printable ASCII is quoted; a newline gives just "U+000A", which keeps the message on
      // one line.
      std::string shown = c >= 0x20 && c < 0x7f ? fmt::format(" '{}'", text[i]) : "";
      return Error(fmt::format("invalid byte: U+{:04X}{}", c, shown));
    }
  }
  if (text.size() % 2 != 0) return Error("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "7A" gives 7 * 16 + 10 = 122.
    out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
  }
  return out;
}

Result<std::string> RunningExecutable() {
  std::error_code ec;
  // The kernel's link names the running file itself, so the result does not depend on how the
  // program was started or on the search path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("cannot find the running executable: " + ec.message());
  return path.string();
}

int Update(console::Client& client, std::ostream& out, std::ostream& err, bool force,
           const Options& options) {
  auto latest = RunSync<console::VersionData>([&] { return client.GetClientLatestVersion(); });
  if (!latest) {
    return Fail(err, "unable to get latest version details, error:" + latest.error().message);
  }
  console::ClientVersion current = console::CurrentVersion();
  // With equal revisions the command ends successfully before fetching checksums, unless force
  // asks for the same build again.
  if (latest->GitSha == current.GitCommit && !force) {
    out << "You have the latest agent version\n";
    out.flush();
    return 0;
  }
  auto sums =
      RunSync<std::map<std::string, std::string>>([&] { return client.GetClientBinaryShaSums(); });
  if (!sums) return Fail(err, "unable to get shasum details, error:" + sums.error().message);
  // The same name is the key in the checksum table and the last part of the download URL, so
  // digest and file belong to the same platform.
  std::string name = ExecutableName(current);
  auto entry = sums->find(name);
  if (entry == sums->end()) return Fail(err, "unable to get shasum details");
  auto digest = DecodeHex(entry->second);
  if (!digest) {
    return Fail(err, "error on converting shasum hex to bytes, error:" + digest.error().message);
  }
  return doUpdate(out, err, settings::DownloadURL() + "/binary/" + name, *digest, options);
}

int doUpdate(std::ostream& out, std::ostream& err, const std::string& url,
             const std::string& digest, const Options& options) {
  auto start = std::chrono::steady_clock::now();
  out << "Updating the agent to the latest version...\n";
  out.flush();

  std::string executable = options.executable;
  if (executable.empty()) {
    auto running = RunningExecutable();
    if (!running) return Fail(err, "error on updating client, error:" + running.error().message);
    executable = *running;
  }

  http::ClientOptions client_options;
  // A total time limit would cut off a slow download that still makes progress; the connect and
  // idle timeouts stop one that does not.
  client_options.timeout = http::kNoTimeout;
  client_options.connect_timeout = kDownloadConnectTimeout;
  client_options.idle_timeout = options.idle_timeout;
  http::Client client(client_options);
  http::ClientRequest request;
  request.url = url;
  DownloadReader reader(executable, digest, options.progress, options.max_bytes);
  auto response = RunSync<http::ClientResponse>([&] { return client.Stream(request, reader); });
  // Ends the bar's line before any message is printed, so the message starts on a line of its own.
  // Without a started bar this does nothing.
  reader.progress().Finish();
  if (!response && !reader.head_seen()) {
    return Fail(err, "error on getting latest version, error:" + response.error().message);
  }
  // A transfer that broke off carries its own error here and is not committed, so the user reads
  // the cause and not a checksum mismatch.
  Status applied = response ? reader.applier()->Commit() : Status(response.error());
  if (!applied.ok()) {
    std::string message = applied.error().message;
    // Any status is handed to the digest check; naming an unexpected one explains a mismatch.
    if (reader.status_code() != 200) message += " (HTTP status " + reader.status() + ")";
    return Fail(err, "error on updating client, error:" + message);
  }
  out << "Agent updated successfully\n";
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  out << "Timetaken: " << FormatDuration(elapsed) << '\n';
  out << "The previous version is kept as " << reader.applier()->previous_path() << '\n';
  out.flush();
  return 0;
}

}  // namespace ph::update
