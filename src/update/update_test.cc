/*
 * Tests hexadecimal decoding, file naming, progress output and the failure paths of doUpdate. The
 * progress tests pass in elapsed times or a clock they move by hand, so they do not depend on real
 * time. The download tests run doUpdate against a small loopback server that sends a fixed answer
 * and then goes silent, and check the exit status, the error line, the old executable and the
 * absence of other files.
 */
#include "update/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "update/progress.h"

namespace ph::update {
namespace {

using namespace std::chrono_literals;

TEST(DecodeHexTest, DecodesDigestsAndNamesTheFault) {
  struct Case {
    std::string text;
    bool ok;
    std::string result;  // bytes, or the error
  };
  // The first result needs its explicit length, since the literal would otherwise end at its
  // leading zero byte. "zz0" has two faults and pins down which is reported first; "a\n" shows
  // that an unprintable byte is not quoted.
  const Case cases[] = {
      {"00ff7A", true, std::string("\x00\xff\x7a", 3)},
      {"", true, ""},
      {"abc", false, "odd length hex string"},
      {"0g", false, "invalid byte: U+0067 'g'"},
      {"zz0", false, "invalid byte: U+007A 'z'"},
      {"ab cd", false, "invalid byte: U+0020 ' '"},
      {"a\n", false, "invalid byte: U+000A"},
  };
  for (const Case& c : cases) {
    auto r = DecodeHex(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.result) << c.text;
  }
}

TEST(UpdateTest, ExecutableNameIsPerPlatform) {
  console::ClientVersion v;
  v.Platform = "linux";
  v.Arch = "386";
  EXPECT_EQ(ExecutableName(v), "porthop-linux-386");
}

TEST(ProgressTest, RendersSizePercentageAndSpeed) {
  struct Case {
    uint64_t done;
    std::optional<uint64_t> total;
    std::chrono::nanoseconds elapsed;
    std::string line;
  };
  // At width 10 each cell stands for 10%, so 30% is three cells and the tip. No elapsed time
  // leaves out the speed, and a total of 0 renders like an unknown one.
  const Case cases[] = {
      {0, 10 << 20, 0s, "[          ]   0% 0 B / 10.0 MiB"},
      {3 << 20, 10 << 20, 2s, "[===>      ]  30% 3.0 MiB / 10.0 MiB  1.5 MiB/s"},
      {10 << 20, 10 << 20, 4s, "[==========] 100% 10.0 MiB / 10.0 MiB  2.5 MiB/s"},
      {1536, std::nullopt, 1s, "1.5 KiB  1.5 KiB/s"},
      {500, 0, 1s, "500 B  500 B/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderProgress(c.done, c.total, c.elapsed, 10), c.line);
  }
}

TEST(ProgressTest, RedrawsOneLineAtMostTenTimesASecond) {
  auto now = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  // The clock reads now by reference, so the test moves time on by changing the variable.
  ProgressBar bar(&out, [&] { return now; });
  bar.Start(4096);
  bar.Add(1024);  // same instant: no redraw
  // Exceeds the 100 ms redraw interval, so the next Add draws.
  now += 150ms;
  bar.Add(1024);
  bar.Finish();
  bar.Finish();
  std::string text = out.str();
  // The first Add and the second Finish must not draw, or the count would exceed three.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << "start, one redraw, finish";
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Half of 4096 is reached only if the Add that drew nothing was still counted.
  EXPECT_NE(text.find(" 50% 2.0 KiB / 4.0 KiB"), std::string::npos) << text;

  ProgressBar silent(nullptr);
  silent.Start(10);
  silent.Add(10);
  silent.Finish();  // nothing to check but that it is harmless
}

// A download server on loopback that answers one request with `answer`, then holds the
// connection open until it is destroyed (a server that stops sending).
class StallingServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once even if the thread has not reached accept.
  explicit StallingServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    // The address was bound with port 0, which lets the system pick a free one; getsockname reads
    // back which.
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int conn = accept(listener_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client has connected.
      if (conn < 0) return;
      char buf[4096];
      (void)recv(conn, buf, sizeof buf, 0);  // the request
      (void)send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      std::unique_lock lock(mu_);
      // The condition also covers done_ being set before the wait begins, when the notification
      // would otherwise be missed.
      cv_.wait(lock, [this] { return done_; });
      close(conn);
    });
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Wakes a thread still blocked in accept, without which join could wait forever. The listener
    // is closed only after the join, so its descriptor number cannot be reused while the thread
    // may still use it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/porthop"; }

 private:
  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Started in the constructor's body, when the mutex, condition variable and flag declared below
  // are already built.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

TEST(DoUpdateTest, ADownloadThatStallsOrIsTooLargeStopsAndLeavesTheExecutable) {
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal, so "400" announces 1024 bytes. Eight chunks make 8192 bytes,
  // twice the case's limit, and with no Content-Length only the running count can stop them.
  for (int i = 0; i < 8; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  struct Case {
    std::string name, answer;
    // The last case sets this to the largest value, so that its huge announced size passes the
    // limit and is refused by the free space check.
    uint64_t max_bytes;
    std::string error;  // what the error line holds
  } cases[] = {
      {"stalls", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'),
       kMaxDownloadBytes, "no data received for 300ms after 100 body bytes"},
      {"announced too large", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", 4096,
       "the download is larger than 4096 bytes, which no executable of ours is"},
      {"grows too large", chunked, 4096,
       "the download is larger than 4096 bytes, which no executable of ours is"},
      {"more than the disk has", "HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n\r\n",
       UINT64_MAX, "not enough free space in "},
  };
  for (const Case& c : cases) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("update-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string exe = (dir / "porthop").string();
    { std::ofstream(exe) << "old executable"; }
    StallingServer server(c.answer);
    Options options;
    options.executable = exe;
    // Short enough to keep the stall case quick; the expected message repeats this value.
    options.idle_timeout = 300ms;
    options.max_bytes = c.max_bytes;
    std::ostringstream out, err;
    // The digest has the length Begin demands, and its value plays no part because each case fails
    // before Commit.
    EXPECT_EQ(doUpdate(out, err, server.url(), std::string(32, '\0'), options), 1) << c.name;
    EXPECT_NE(err.str().find("error on updating client, error:"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(c.error), std::string::npos) << c.name << ": " << err.str();
    std::ifstream in(exe);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "old executable") << c.name;
    size_t files = 0;
    // The iterator also lists names that start with a dot, as the Applier's temporary files do.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.exists();
    EXPECT_EQ(files, 1u) << c.name << ": no temporary file is left";
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace ph::update
