/*
 * Runs Applier and RemoveOnSignal against real files in a temporary directory made for each test.
 * The tests cover the successful swap, failures during and after writing, death by signal in a
 * forked child, and refusals before a file is created. They compare the target's content or the
 * exact set of names in the directory, so a leftover temporary file shows up as an extra name.
 * Cases inside one test share the directory, so a failing case has to leave it as it was for the
 * next.
 */
#include "update/applier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ph::update {
namespace {

namespace fs = std::filesystem;

// One-shot digest in the raw 32-byte form Begin takes, computed separately from the incremental
// hashing under test.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A directory holding one "porthop" file, removed afterwards.
class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; clearing the directory first drops
    // what an aborted run with the same name may have left.
    dir_ = fs::temp_directory_path() /
           ("applier-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "porthop";
    WriteFile(target_, "old build");
    // Differs from the 0755 Commit sets, so the later permission check shows that the mode is not
    // inherited from the old file.
    fs::permissions(target_, fs::perms(0700));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  fs::path dir_, target_;
};

TEST_F(ApplierTest, SwapsInVerifiedContentAndKeepsThePrevious) {
  const std::string next(200000, 'x');
  // The second round starts with a .previous file already present and must replace it. Its content
  // is also much shorter than the first, so leftover bytes would be noticed.
  for (const std::string& content : {next, std::string("third build")}) {
    std::string before = Read(target_);
    auto applier = Applier::Begin(target_.string(), Sha256(content));
    ASSERT_TRUE(applier.ok()) << applier.error().message;
    EXPECT_EQ(fs::path((*applier)->temp_path()).parent_path(), dir_) << "same directory";
    // 200000 bytes make three pieces of 65536 and a last one of 3392, so the digest is built over
    // several Write calls.
    for (size_t at = 0; at < content.size(); at += 65536) {
      ASSERT_TRUE((*applier)->Write(std::string_view(content).substr(at, 65536)).ok());
    }
    Status s = (*applier)->Commit();
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(Read(target_), content);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
    EXPECT_EQ((*applier)->previous_path(), target_.string() + ".previous");
    EXPECT_EQ(Read((*applier)->previous_path()), before) << "an older .previous is replaced";
    EXPECT_EQ(Names(), (std::set<std::string>{"porthop", "porthop.previous"}));
  }
}

TEST_F(ApplierTest, FailuresLeaveTheExecutableAndNoTemporaryFile) {
  std::signal(SIGXFSZ, SIG_IGN);  // a file size limit then fails write() instead of killing us
  struct Case {
    const char* name;
    std::string content;
    std::string digest;
    rlim_t file_size_limit;  // 0: none
    bool commit;
    std::string error_prefix;  // empty: Begin and Write succeed, Commit fails with `error`
  };
  const std::string body(300000, 'n');
  const Case cases[] = {
      {"digest differs", "<html>404 page not found</html>", Sha256(body), 0, true,
       "checksum mismatch: the download (31 bytes) has SHA-256 "},
      {"disk full", body, Sha256(body), 100000, true, "cannot write the new executable in "},
      {"abandoned half-way", body.substr(0, 1000), Sha256(body), 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applier = Applier::Begin(target_.string(), c.digest);
    ASSERT_TRUE(applier.ok()) << applier.error().message;
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    if (c.file_size_limit > 0) {
      rlimit limited = old;
      // Lowers only the soft limit, which may be raised again afterwards. With 300000 bytes
      // against 100000, write first stores what fits and then fails, so the error comes after a
      // partial write.
      limited.rlim_cur = c.file_size_limit;
      setrlimit(RLIMIT_FSIZE, &limited);
    }
    Status s = (*applier)->Write(c.content);
    setrlimit(RLIMIT_FSIZE, &old);
    // When Write has already failed, Commit is skipped and s keeps the write error for the checks
    // below.
    if (s.ok() && c.commit) s = (*applier)->Commit();
    if (c.commit) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message.rfind(c.error_prefix, 0), 0u) << s.error().message;
      EXPECT_EQ(s.error().message.find('\n'), std::string::npos);
      // Checked while the Applier is still alive, so the failing call itself must have removed the
      // file, not the destructor.
      EXPECT_EQ(Names(), std::set<std::string>{"porthop"}) << "removed at once";
    }
    // Runs the destructor, which is the only clean-up in the abandoned case.
    applier->reset();
    EXPECT_EQ(Read(target_), "old build");
    EXPECT_EQ(Names(), std::set<std::string>{"porthop"});
  }
}

TEST_F(ApplierTest, SignalDuringDownloadRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM}) {
    // The signal ends the process that receives it, so each one is raised in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto applier = Applier::Begin(target_.string(), Sha256("x"));
      // _exit leaves without running destructors or the test framework's exit code. Status 2 means
      // the set-up failed, 3 that the signal did not end the process.
      if (!applier.ok() || !(*applier)->Write("half").ok()) _exit(2);
      RemoveOnSignal guard((*applier)->temp_path());
      raise(sig);
      _exit(3);  // not reached: the signal's default action ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Holds only if the handler raised the signal again under its default action. No destructor
    // runs in that case, so the missing temporary file is the handler's work.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Names(), std::set<std::string>{"porthop"});
    EXPECT_EQ(Read(target_), "old build");
  }
}

TEST_F(ApplierTest, RefusesBeforeCreatingAnything) {
  struct Case {
    std::string target, digest, error;
  };
  // The first target is valid, so only the digest's length can refuse it; the other two digests
  // are well formed, so the target must be the reason.
  const Case cases[] = {
      {target_.string(), "short", "a SHA-256 digest has 32 bytes, the published one has 5"},
      {(dir_ / "missing").string(), Sha256(""),
       "cannot read " + (dir_ / "missing").string() + ": No such file or directory"},
      {dir_.string(), Sha256(""), dir_.string() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    auto applier = Applier::Begin(c.target, c.digest);
    ASSERT_FALSE(applier.ok()) << c.target;
    EXPECT_EQ(applier.error().message, c.error);
    EXPECT_EQ(Names(), std::set<std::string>{"porthop"});
  }
}

}  // namespace
}  // namespace ph::update
