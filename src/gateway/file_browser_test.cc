// The file browser over real HTTP on loopback, against a directory tree made per test. Requests
// are written by hand so that targets reach the server exactly as given.

#include "gateway/file_browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gateway/test_util.h"
#include "http/head.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::kTestTimeout;
using testing::ServerHarness;

// Holds one parsed answer. The tests read an absent header through `Get` as "", which lets a table
// of cases state "no such header" as an empty string.
struct RawResponse {
  int status = 0;
  http::HeaderList headers;
  std::string body;  // de-chunked
  std::string Get(std::string_view name) const { return std::string(headers.Get(name)); }
};

// Decodes a chunked body; fails the test on a malformed one.
std::string Dechunk(std::string_view data) {
  std::string out;
  // Each turn consumes one chunk from the front of `data`. For "5\r\nhello\r\n0\r\n\r\n" the first
  // turn reads size 5, drops the 3 bytes of the size line, copies "hello" and drops 7 bytes; the
  // second reads size 0 and returns. Running out of input before the zero chunk is a failure, so a
  // listing cut off midway cannot pass as complete.
  for (;;) {
    size_t line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) {
      ADD_FAILURE() << "chunk size line missing";
      return out;
    }
    // Chunk sizes are hexadecimal, hence base 16; `stoul` stops at the first character that is not
    // a digit, so a chunk extension after the size would be ignored.
    size_t size = std::stoul(std::string(data.substr(0, line_end)), nullptr, 16);
    data.remove_prefix(line_end + 2);
    if (size == 0) return out;
    // The 2 extra bytes are the CRLF that closes every chunk's data; without counting them the
    // `remove_prefix` below could run past the end.
    if (data.size() < size + 2) {
      ADD_FAILURE() << "chunk cut short";
      return out;
    }
    out.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

// One request on a connection of its own, read to the end (every read bounded by kTestTimeout).
RawResponse Exchange(uint16_t port, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // Only blocking calls are made on the socket, so the context exists to construct it and is never
  // run.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{.tv_sec = kTestTimeout.count(), .tv_usec = 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // "Connection: close" is what ends the read below: the response is taken as everything up to the
  // end of the stream. The target is pasted in unchanged, so "/../x" or "/%zz" is not normalised
  // by a client library first.
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: files.example.com\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  asio::write(socket, asio::buffer(request));
  std::string data;
  boost::system::error_code ec;
  // Reading until the peer closes reports end of file through `ec`, so an error here is the normal
  // outcome. It is shown only when no complete head arrived.
  asio::read(socket, asio::dynamic_buffer(data), ec);
  RawResponse r;
  auto head_end = http::FindHeadEnd(data);
  if (!head_end) {
    ADD_FAILURE() << "no response head: " << ec.message();
    return r;
  }
  auto head = http::ParseResponseHead(data.substr(0, *head_end));
  if (!head.ok()) {
    ADD_FAILURE() << head.error().message;
    return r;
  }
  // The body starts right at `head_end`. File answers announce a Content-Length and are kept as
  // raw bytes, without cutting or padding to that length, so a body that is too short or too long
  // shows up in the comparisons.
  r.status = head->status;
  r.headers = head->headers;
  std::string_view body = std::string_view(data).substr(*head_end);
  r.body = r.headers.Get("Transfer-Encoding") == "chunked" ? Dechunk(body) : std::string(body);
  return r;
}

// The assertion needs a function returning void, and a failure leaves only this helper; the
// calling test carries on.
void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// 2021-03-04T05:06:07Z.
constexpr time_t kModified = 1614834367;
// The same instant as `kModified`, in the form the server must send as Last-Modified. Change the
// two together.
constexpr char kModifiedText[] = "Thu, 04 Mar 2021 05:06:07 GMT";

// Sets access and modification time alike, with zero nanoseconds because HTTP dates carry whole
// seconds. Call it after the last write to the file, since writing moves the modification time
// again.
void SetModified(const fs::path& path, time_t when) {
  timespec times[2] = {{.tv_sec = when, .tv_nsec = 0}, {.tv_sec = when, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// 1000 bytes: "0000 0001 0002 ..." cut to length, so every offset is recognisable.
std::string Numbered() {
  // Every item is 5 bytes ("0000 "), so 200 items make exactly 1000. The item at a given offset is
  // offset / 5: bytes 990-999 read "0198 0199 ".
  std::string s;
  for (int i = 0; s.size() < 1000; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04d ", i);
    s += buf;
  }
  s.resize(1000);
  return s;
}

// The tree served:
//   root/a.txt "hello", root/numbers.txt, root/sub/b.txt, root/site/index.html,
//   root/in -> a.txt, root/abs-in -> <root>/a.txt, root/indir -> sub,
//   root/out -> ../outside/secret.txt, root/outdir -> <base>/outside,
//   outside/secret.txt "secret"
class FileBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Each test gets its own directory.
    char pattern[] = "/tmp/ph_file_browser_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "site");
    fs::create_directories(base_ / "outside");
    WriteFile(root_ / "a.txt", "hello");
    WriteFile(root_ / "numbers.txt", Numbered());
    WriteFile(root_ / "sub" / "b.txt", "bee");
    WriteFile(root_ / "site" / "index.html", "<p>site</p>");
    WriteFile(base_ / "outside" / "secret.txt", "secret");
    // A relative link target is resolved from the directory holding the link, not from the working
    // directory. The links cover both relative and absolute targets, each once inside the root and
    // once outside it.
    fs::create_symlink("a.txt", root_ / "in");
    fs::create_symlink(root_ / "a.txt", root_ / "abs-in");
    fs::create_directory_symlink("sub", root_ / "indir");
    fs::create_symlink("../outside/secret.txt", root_ / "out");
    fs::create_directory_symlink(base_ / "outside", root_ / "outdir");
    SetModified(root_ / "a.txt", kModified);
    SetModified(root_ / "numbers.txt", kModified);
  }
  void TearDown() override {
    // The harness goes first so that the tree is not deleted under a server still using it. The
    // error code overload keeps a failed cleanup from throwing, and `remove_all` deletes links
    // without following them.
    harness_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  uint16_t Serve(const fs::path& directory) {
    // Serving again replaces the previous harness, so a port from an earlier call must not be used
    // afterwards.
    harness_ = std::make_unique<ServerHarness>(
        NewHandlerWithMiddleware(directory.string(), {"203.0.113.7", "192.168.1.20"}));
    return harness_->port();
  }
  uint16_t Serve() { return Serve(root_); }

  fs::path base_;
  fs::path root_;
  std::unique_ptr<ServerHarness> harness_;
};

TEST_F(FileBrowserTest, ServesAFileWithItsHeadersAndTheAgentAddresses) {
  uint16_t port = Serve();
  auto r = Exchange(port, "GET", "/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("Content-Length"), "5");
  EXPECT_EQ(r.Get("Last-Modified"), kModifiedText);
  EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Get("porthop-agent-wan-ip"), "203.0.113.7");
  EXPECT_EQ(r.Get("porthop-agent-lan-ip"), "192.168.1.20");

  auto head = Exchange(port, "HEAD", "/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "5");
  EXPECT_EQ(head.body, "");

  // Every answer carries the addresses, refusals included.
  for (const char* target : {"/missing.txt", "/../x", "/%zz"}) {
    // The three targets are refused at different points: a missing file when it is opened, ".."
    // while the path is split, and "%zz" while it is decoded. The address headers survive because
    // they are set before any of these checks.
    auto refused = Exchange(port, "GET", target);
    EXPECT_EQ(refused.Get("porthop-agent-wan-ip"), "203.0.113.7") << target;
    EXPECT_EQ(refused.Get("porthop-agent-lan-ip"), "192.168.1.20") << target;
  }
}

TEST_F(FileBrowserTest, ContentTypeComesFromTheExtensionElseFromTheContent) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  // A known extension wins whatever the content, and its case is ignored; unknown or missing
  // extensions fall to sniffing, which skips leading blanks before looking for a tag. The binary
  // sample passes its length, 8, because it ends in a NUL, and its literal is split after \x7f
  // because the E of "ELF" would otherwise be read as another hex digit.
  const Case cases[] = {
      {"page.HTM", "plain words", "text/html; charset=utf-8"},
      {"style.css", "", "text/css; charset=utf-8"},
      {"pic.png", "not really", "image/png"},
      {"noext-html", "  \n<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"noext-comment", "<!-- c --><b>x</b>", "text/html; charset=utf-8"},
      {"noext-text", "just text\r\n\tindented", "text/plain; charset=utf-8"},
      {"noext-empty", "", "text/plain; charset=utf-8"},
      {"noext-binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00",
                   8),
       "application/octet-stream"},
      {"unknown.ext", "<html><body>", "text/html; charset=utf-8"},
      // Only the first 512 bytes are looked at.
      {"late-binary", std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) WriteFile(root_ / c.name, c.content);
  uint16_t port = Serve();
  for (const auto& c : cases) {
    auto r = Exchange(port, "GET", std::string("/") + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.body, c.content) << c.name;
  }
}

TEST_F(FileBrowserTest, OnlyGetAndHeadAreServed) {
  uint16_t port = Serve();
  // The target exists, so a 405 here can only come from the method, which is checked before the
  // path is looked at.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto r = Exchange(port, method, "/a.txt");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.Get("Allow"), "GET, HEAD") << method;
  }
}

TEST_F(FileBrowserTest, PathsCannotLeaveTheRoot) {
  struct Case {
    const char* target;
    int status;
  };
  // Decoding comes before splitting, so "%2e%2e" and "%2f" act exactly like ".." and "/". Any ".."
  // segment is refused, even in "/sub/..", which would end at the root itself. The link cases hold
  // no ".." in the request and are caught later, when the real path is compared with the root. An
  // escape needs two hex digits after the "%", so "/a%2" is a 400.
  const Case cases[] = {
      {"/../outside/secret.txt", 404},
      {"/sub/../../outside/secret.txt", 404},
      {"/sub/..", 404},
      {"/%2e%2e/outside/secret.txt", 404},
      {"/%2E%2e%2Foutside%2Fsecret.txt", 404},
      {"/sub%2f..%2f..%2foutside%2fsecret.txt", 404},
      {"/..%5coutside%5csecret.txt", 404},  // a backslash is a name character here
      {"/out", 404},                        // relative link to a file outside
      {"/outdir/secret.txt", 404},          // absolute link to a directory outside
      {"/outdir/", 404},
      {"/a.txt%00.png", 400},
      {"/%00", 400},
      {"/%zz", 400},
      {"/a%2", 400},
      {"/%", 400},
      // Near misses that stay inside.
      {"/in", 200},
      {"/abs-in", 200},
      {"/indir/b.txt", 200},
      {"/./a.txt", 200},
      {"//a.txt", 200},
      {"/sub/./b.txt", 200},
      {"/%61.txt", 200},
      {"/..a.txt", 404},  // a name starting with dots is just a name
  };
  uint16_t port = Serve();
  for (const auto& c : cases) {
    auto r = Exchange(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The status alone would not show a leak in a body, so the content of the outside file is
    // searched for in every answer.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
}

TEST_F(FileBrowserTest, ARootReachedThroughALinkServesItsTree) {
  fs::create_directory_symlink(root_, base_ / "root-link");
  // The root is resolved to its real path before comparing. Checked against the text "root-link"
  // instead, every file would seem to lie outside, since real paths run through "root".
  uint16_t port = Serve(base_ / "root-link");
  EXPECT_EQ(Exchange(port, "GET", "/a.txt").body, "hello");
  EXPECT_EQ(Exchange(port, "GET", "/abs-in").body, "hello");
  EXPECT_EQ(Exchange(port, "GET", "/out").status, 404);
}

TEST_F(FileBrowserTest, MissingThingsAndSpecialFilesAre404) {
  // A plain read-only open of a FIFO blocks until a writer appears. The server opens without
  // blocking and then refuses by file type, so no writer is needed here.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  uint16_t port = Serve();
  EXPECT_EQ(Exchange(port, "GET", "/nope.txt").status, 404);
  EXPECT_EQ(Exchange(port, "GET", "/sub/nope/").status, 404);
  EXPECT_EQ(Exchange(port, "GET", "/a.txt/").status, 404);
  EXPECT_EQ(Exchange(port, "GET", "/fifo").status, 404);  // answered at once, never waits

  // The directory is resolved on each request and not when the handler is made, so a missing root
  // still gives a running server that answers 404.
  uint16_t gone = Serve(base_ / "no-such-directory");
  EXPECT_EQ(Exchange(gone, "GET", "/").status, 404);
}

TEST_F(FileBrowserTest, ADirectoryWithoutItsSlashIsRedirected) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The slash matters because listing links are relative: from "/sub" a link "b.txt" would lead to
  // "/b.txt". The Location is built from the raw path, so "%73ub" stays escaped and the link name
  // "indir" is kept rather than its target "sub".
  const Case cases[] = {
      {"/sub", "/sub/"},     {"/sub?x=1&y=%20", "/sub/?x=1&y=%20"},
      {"/%73ub", "/%73ub/"}, {"//sub", "/sub/"},  // never a link to the host "sub"
      {"/site", "/site/"},   {"/indir", "/indir/"},
  };
  uint16_t port = Serve();
  for (const auto& c : cases) {
    auto r = Exchange(port, "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Get("Location"), c.location) << c.target;
  }
}

TEST_F(FileBrowserTest, ADirectoryServesItsIndexElseAListing) {
  fs::create_directories(root_ / "list" / "a dir");
  WriteFile(root_ / "list" / "b.txt", "");
  WriteFile(root_ / "list" / "<b>&\"x.txt", "");
  WriteFile(root_ / "list" / "Z.txt", "");
  fs::create_directories(root_ / "list" / "index.html");  // a directory is no index
  uint16_t port = Serve();

  auto site = Exchange(port, "GET", "/site/");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body, "<p>site</p>");
  EXPECT_EQ(site.Get("Content-Type"), "text/html; charset=utf-8");

  auto list = Exchange(port, "GET", "/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Get("Content-Type"), "text/html; charset=utf-8");
  size_t pre = list.body.find("<pre>\n");
  size_t end = list.body.find("</pre>");
  ASSERT_NE(pre, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The 6 is the length of "<pre>\n". Order is by byte value, so "<" comes before "Z" and capitals
  // before small letters. Each name is encoded twice over: percent-escaped in the href and
  // HTML-escaped in the visible text.
  EXPECT_EQ(list.body.substr(pre + 6, end - pre - 6),
            "<a href=\"%3Cb%3E%26%22x.txt\">&lt;b&gt;&amp;&#34;x.txt</a>\n"
            "<a href=\"Z.txt\">Z.txt</a>\n"
            "<a href=\"a%20dir/\">a dir/</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"index.html/\">index.html/</a>\n");

  auto head = Exchange(port, "HEAD", "/list/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The root holds other entries from the fixture, so only two links are looked for and not the
  // whole listing.
  auto top = Exchange(port, "GET", "/");
  EXPECT_NE(top.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos);
  EXPECT_NE(top.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos);
}

TEST_F(FileBrowserTest, ASingleByteRangeIsServedPartially) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" when absent
    size_t first, length;       // of the body within the file
  };
  // An end past the file is cut to the last byte: 995-2000 becomes 995-999, 5 bytes. A suffix
  // longer than the file yields all of it, still as 206. A start at or beyond the size, or a
  // suffix of 0, is 416, while anything that does not parse is ignored and gives 200; this
  // includes the 20-digit number, which overflows 64 bits.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=995-2000", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"Bytes = 3-4 ", 200, "", 0, 1000},  // no blanks around "="
      {"bytes= 3-4 ", 206, "bytes 3-4/1000", 3, 2},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=1000-1001", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=5-2", 200, "", 0, 1000},  // malformed: ignored
      {"bytes=abc", 200, "", 0, 1000},
      {"bytes=1-2-3", 200, "", 0, 1000},
      {"bytes=", 200, "", 0, 1000},
      {"bytes=99999999999999999999-", 200, "", 0, 1000},
      {"items=0-9", 200, "", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
  };
  const std::string numbers = Numbered();
  uint16_t port = Serve();
  for (const auto& c : cases) {
    auto r = Exchange(port, "GET", "/numbers.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Get("Content-Range"), c.content_range) << c.range;
    // A 416 carries an error text instead of file content, so there is no slice to compare.
    if (c.status == 416) continue;
    EXPECT_EQ(r.body, numbers.substr(c.first, c.length)) << c.range;
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.length)) << c.range;
  }

  // HEAD ignores Range; If-Range with another date (or a tag) asks for the whole file.
  EXPECT_EQ(Exchange(port, "HEAD", "/numbers.txt", {{"Range", "bytes=0-9"}}).status, 200);
  EXPECT_EQ(
      Exchange(port, "GET", "/numbers.txt", {{"Range", "bytes=0-9"}, {"If-Range", kModifiedText}})
          .status,
      206);
  // If-Range must equal the modification time exactly, so even one second earlier drops the range.
  // A tag does not parse as a date and has the same effect.
  for (const char* validator : {"Thu, 04 Mar 2021 05:06:06 GMT", "\"etag\""}) {
    auto r =
        Exchange(port, "GET", "/numbers.txt", {{"Range", "bytes=0-9"}, {"If-Range", validator}});
    EXPECT_EQ(r.status, 200) << validator;
    EXPECT_EQ(r.body, numbers) << validator;
  }

  WriteFile(root_ / "empty", "");
  // With size 0 even the first byte lies beyond the end, so "0-" cannot be satisfied.
  auto empty = Exchange(port, "GET", "/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.Get("Content-Range"), "bytes */0");
}

TEST_F(FileBrowserTest, DateConditionsAnswer304Or412) {
  struct Case {
    const char* header;
    const char* value;
    int status;
  };
  // The file's time is 05:06:07, so the cases one second apart pin the comparisons: an equal date
  // counts as not modified for both headers. The two-digit year 21 is below 70 and becomes 2021. A
  // date with text after it is no date at all, and the condition is dropped. Files have no tags,
  // so any If-Match other than "*" fails.
  const Case cases[] = {
      {"If-Modified-Since", "Thu, 04 Mar 2021 05:06:07 GMT", 304},
      {"If-Modified-Since", "Thursday, 04-Mar-21 05:06:07 GMT", 304},  // RFC 850 form
      {"If-Modified-Since", "Thu Mar  4 05:06:07 2021", 304},          // asctime form
      {"If-Modified-Since", "Fri, 05 Mar 2021 00:00:00 GMT", 304},
      {"If-Modified-Since", "Thu, 04 Mar 2021 05:06:06 GMT", 200},
      {"If-Modified-Since", "yesterday", 200},
      {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT", 200},  // in the future: ignored
      {"If-Modified-Since", "Thu, 04 Mar 2021 05:06:07 GMT trailing", 200},
      {"If-Unmodified-Since", "Thu, 04 Mar 2021 05:06:06 GMT", 412},
      {"If-Unmodified-Since", "Thu, 04 Mar 2021 05:06:07 GMT", 200},
      {"If-Match", "\"etag\"", 412},
      {"If-None-Match", "*", 304},
  };
  uint16_t port = Serve();
  for (const auto& c : cases) {
    auto r = Exchange(port, "GET", "/a.txt", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.value;
      // The 304 still carries the date because Last-Modified is set before the conditions are
      // evaluated.
      EXPECT_EQ(r.Get("Last-Modified"), kModifiedText) << c.value;
    }
  }
  // A tag that cannot match turns If-Modified-Since off.
  EXPECT_EQ(Exchange(port, "GET", "/a.txt",
                     {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModifiedText}})
                .status,
            200);
}

TEST_F(FileBrowserTest, ALargeFileArrivesIntact) {
  // 8 MiB is 128 pieces of `kFilePieceBytes`, so the send loop runs many times. The fixed seed
  // gives the same bytes on every run, which also keeps the sniffed type stable: ".bin" is not a
  // known extension.
  std::string content(8 << 20, '\0');
  std::mt19937 random(42);
  for (char& c : content) c = static_cast<char>(random());
  WriteFile(root_ / "large.bin", content);
  uint16_t port = Serve();

  auto r = Exchange(port, "GET", "/large.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(content.size()));
  // Compared as a boolean so that a failure prints the size and not megabytes of binary data.
  EXPECT_TRUE(r.body == content) << "body of " << r.body.size() << " bytes differs";

  // A range across piece boundaries.
  auto part = Exchange(port, "GET", "/large.bin", {{"Range", "bytes=65530-200000"}});
  // Pieces are counted from the start of the range, not from multiples of 64 KiB in the file.
  // These 134471 bytes take two full pieces of 65536 and a last one of 3399.
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(65530, 200000 - 65530 + 1));
}

}  // namespace
}  // namespace ph::gateway
