#include "gateway/file_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/login_page.h"
#include "log/log.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

// 512 bytes: what content sniffing looks at, as browsers do.
constexpr size_t kSniffBytes = 512;
// 4 threads: enough that one stuck network mount leaves others to serve; file work is short.
constexpr int kFileIoThreads = 4;

constexpr std::string_view kWanIpHeader = "porthop-agent-wan-ip";
constexpr std::string_view kLanIpHeader = "porthop-agent-lan-ip";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// ---------------------------------------------------------------------------------------------
// Blocking filesystem work, run on a pool of its own.

asio::thread_pool& FileIoPool() {
  static asio::thread_pool pool(kFileIoThreads);
  return pool;
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> CallOnPool(F f) {
  co_return f();
}

// Runs `f` on the file pool and resumes the caller on its own executor with the result. `f` owns
// (by value or shared_ptr) whatever it touches: it runs to its end even if the caller is gone.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> OffLoop(F f) {
  return asio::co_spawn(FileIoPool(), CallOnPool(std::move(f)), asio::use_awaitable);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int StatusForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

std::string ErrnoText(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof(buf));
}

// True when `path` is `root` or below it; both are real paths.
bool Inside(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

std::optional<std::string> RealPath(const std::string& path, int* error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    *error = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A file or directory opened inside the root.
struct Opened {
  int status = 500;  // 0 when opened, else the answer
  std::shared_ptr<FileDescriptor> fd;
  struct stat st {};
  std::string path;  // real path
};

// Opens `candidate` when its real path is inside `root` (a real path). The check is made on the
// resolved path, and once more on what the descriptor actually leads to, so a link swapped in
// between cannot lead out. Never waits on a FIFO; only regular files and directories count.
Opened OpenInside(const std::string& root, const std::string& candidate) {
  Opened o;
  int error = 0;
  auto real = RealPath(candidate, &error);
  if (!real) {
    o.status = StatusForErrno(error);
    return o;
  }
  if (!Inside(root, *real)) {
    o.status = 404;
    return o;
  }
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    o.status = StatusForErrno(errno);
    return o;
  }
  o.fd = std::make_shared<FileDescriptor>(fd);
  if (::fstat(fd, &o.st) != 0) {
    log::Write(log::Level::kWarn,
               "file browser: error on reading file status, error:" + ErrnoText(errno));
    return o;
  }
  if (!S_ISREG(o.st.st_mode) && !S_ISDIR(o.st.st_mode)) {
    o.status = 404;
    return o;
  }
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char actual[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), actual, PATH_MAX);
  if (n < 0) {
    log::Write(log::Level::kWarn,
               "file browser: error on checking an opened path, error:" + ErrnoText(errno));
    return o;
  }
  if (!Inside(root, std::string(actual, static_cast<size_t>(n)))) {
    o.status = 404;
    return o;
  }
  o.path = std::move(*real);
  o.status = 0;
  return o;
}

struct Target {
  Opened opened;
  std::string root;  // the root's real path
};

// Resolves the request below `directory`; `relative` holds the decoded segments joined by "/".
Target OpenTarget(const std::string& directory, const std::string& relative) {
  Target t;
  int error = 0;
  auto root = RealPath(directory, &error);
  if (!root) {
    t.opened.status = StatusForErrno(error);
    return t;
  }
  t.root = *root;
  std::string candidate = t.root;
  if (!relative.empty()) {
    if (candidate.back() != '/') candidate += '/';
    candidate += relative;
  }
  t.opened = OpenInside(t.root, candidate);
  return t;
}

struct DirEntry {
  std::string name;
  bool directory = false;
};

// The entries of an open directory, "." and ".." left out, sorted by name.
Result<std::vector<DirEntry>> ReadDirectory(std::shared_ptr<FileDescriptor> dir) {
  int fd = ::dup(dir->get());
  if (fd < 0) return Error("error on reading directory, error:" + ErrnoText(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int error = errno;
    ::close(fd);
    return Error("error on reading directory, error:" + ErrnoText(error));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      directory =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), directory});
  }
  int error = errno;
  ::closedir(d);
  if (error != 0) return Error("error on reading directory, error:" + ErrnoText(error));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Reads up to `length` bytes at `offset` into `buffer` (resized to what was read).
Result<size_t> ReadAt(std::shared_ptr<FileDescriptor> file, std::shared_ptr<std::string> buffer,
                      uint64_t offset, size_t length) {
  buffer->resize(length);
  for (;;) {
    ssize_t n = ::pread(file->get(), buffer->data(), length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("error on reading file, error:" + ErrnoText(errno));
    buffer->resize(static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

// ---------------------------------------------------------------------------------------------
// Request paths.

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct RequestPath {
  int status = 0;                     // 400 or 404 when refused
  std::vector<std::string> segments;  // never "", "." or ".."
  bool trailing_slash = false;
};

// Decodes the path once and splits it; empty and "." segments are dropped, ".." refused.
RequestPath ParseRequestPath(std::string_view raw) {
  RequestPath p;
  if (raw.empty() || raw.front() != '/') {
    p.status = 400;
    return p;
  }
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        p.status = 400;
        return p;
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') {
      p.status = 400;
      return p;
    }
    decoded += c;
  }
  p.trailing_slash = decoded.back() == '/';
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment = std::string_view(decoded).substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      p.status = 404;
      return p;
    }
    p.segments.emplace_back(segment);
  }
  return p;
}

std::string JoinSegments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Percent-encodes everything but the unreserved characters, for a relative link to `name`.
std::string EscapePathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The Location of the redirect that adds the trailing slash: the raw path with its leading
// slashes folded into one (so "//host" cannot become a link to another site) and backslashes
// escaped (browsers read them as slashes); it names the same file.
std::string SlashRedirect(const http::Request& request) {
  std::string location = "/";
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (char c : path) {
    if (c == '\\') {
      location += "%5C";
    } else {
      location += c;
    }
  }
  location += '/';
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  return location;
}

// ---------------------------------------------------------------------------------------------
// Dates, types and ranges.

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// sscanf of the whole of `s`: every field converted and nothing left over.
template <typename... Args>
bool ScanWhole(const std::string& s, const char* format, Args*... args) {
  int used = -1;
  int fields = std::sscanf(s.c_str(), format, args..., &used);
  return fields == static_cast<int>(sizeof...(Args)) && used == static_cast<int>(s.size());
}

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  if (ScanWhole(s, "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour,
                &minute, &second)) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  } else if (ScanWhole(s, "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, month, &year,
                       &hour, &minute, &second)) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    year += year < 70 ? 2000 : 1900;
  } else if (!ScanWhole(s, "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", month, &day, &hour,
                        &minute, &second, &year)) {
    return std::nullopt;  // nor asctime: "Sun Nov  6 08:49:37 1994"
  }
  int mon = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(month) == kMonths[i]) mon = static_cast<int>(i);
  }
  if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};
constexpr TypeByExtension kTypes[] = {
    {".html", kHtmlType},
    {".htm", kHtmlType},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".txt", kTextType},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
};

std::optional<std::string_view> TypeForName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& t : kTypes) {
    if (t.extension == extension) return t.type;
  }
  return std::nullopt;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The type of content without a known extension: HTML when it opens with one of the usual
// tags, text when it holds no control bytes that text never has, binary otherwise.
std::string_view SniffType(std::string_view head) {
  std::string_view s = head;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithIgnoreCase(s, tag) && s.size() > tag.size() &&
        (s[tag.size()] == ' ' || s[tag.size()] == '>')) {
      return kHtmlType;
    }
  }
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return kTextType;
}

struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The part of a file of `size` bytes that a Range header asks for. A header that is not a valid
// "bytes" range set is ignored (the whole file), as HTTP allows. More than one range is also
// answered with the whole file: a multipart answer buys clients little, and a 200 is always a
// correct answer to a range request.
ByteRange ParseRange(std::string_view header, uint64_t size) {
  ByteRange whole;
  std::string_view s = http::TrimOws(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!StartsWithIgnoreCase(s, kUnit)) return whole;
  s.remove_prefix(kUnit.size());
  std::vector<std::string_view> items;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = http::TrimOws(s.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (items.empty()) return whole;
  ByteRange r;
  for (std::string_view item : items) {
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = item.substr(0, dash);
    std::string_view b = item.substr(dash + 1);
    if (a.empty()) {  // the last n bytes
      auto n = ParseDigits(b);
      if (!n) return whole;
      if (*n == 0 || size == 0) {
        r = {ByteRange::kUnsatisfiable};
      } else {
        r = {ByteRange::kPart, *n >= size ? 0 : size - *n, size - 1};
      }
      continue;
    }
    auto first = ParseDigits(a);
    if (!first) return whole;
    std::optional<uint64_t> last;
    if (!b.empty()) {
      last = ParseDigits(b);
      if (!last || *last < *first) return whole;
    }
    if (*first >= size) {
      r = {ByteRange::kUnsatisfiable};
    } else {
      r = {ByteRange::kPart, *first, last ? std::min(*last, size - 1) : size - 1};
    }
  }
  return items.size() == 1 ? r : whole;
}

// ---------------------------------------------------------------------------------------------
// Responses.

asio::awaitable<void> SendStatus(http::Context& ctx, int status) {
  std::string_view text;
  switch (status) {
    case 400:
      text = "400 Bad Request";
      break;
    case 403:
      text = "403 Forbidden";
      break;
    case 404:
      text = "404 page not found";
      break;
    case 405:
      text = "405 Method Not Allowed";
      break;
    case 412:
      text = "412 Precondition Failed";
      break;
    default:
      text = "500 Internal Server Error";
  }
  (void)co_await ctx.response().Send(status, text);
}

// Takes the request's conditional headers against the file's modification time: 0 to go on,
// or the status to answer (304, 412).
int CheckConditions(const http::Request& request, time_t modified) {
  const http::HeaderList& h = request.headers;
  // Files carry no entity tags: "If-Match: *" holds for any file, every other tag fails.
  if (auto match = h.Find("If-Match")) {
    if (http::TrimOws(*match) != "*") return 412;
  } else if (auto since = h.Find("If-Unmodified-Since")) {
    auto date = ParseHttpDate(http::TrimOws(*since));
    if (date && modified > *date) return 412;
  }
  if (auto none = h.Find("If-None-Match")) {
    // "*" matches any file; no other tag can. If-Modified-Since is not read alongside it.
    return http::TrimOws(*none) == "*" ? 304 : 0;
  }
  if (auto since = h.Find("If-Modified-Since")) {
    auto date = ParseHttpDate(http::TrimOws(*since));
    // A date later than now is not a date the client got from us: ignored (RFC 9110 §13.1.3).
    if (date && *date <= std::time(nullptr) && modified <= *date) return 304;
  }
  return 0;
}

// True when a Range header is to be honoured: GET, and no If-Range or one with the file's date.
bool RangeApplies(const http::Request& request, time_t modified) {
  if (request.method != "GET" || !request.headers.Has("Range")) return false;
  auto if_range = request.headers.Find("If-Range");
  if (!if_range) return true;
  auto date = ParseHttpDate(http::TrimOws(*if_range));
  return date && *date == modified;
}

asio::awaitable<void> ServeFile(http::Context& ctx, Opened file, std::string name) {
  http::ResponseWriter& w = ctx.response();
  const http::Request& request = ctx.request();
  const uint64_t size = static_cast<uint64_t>(file.st.st_size);
  const time_t modified = file.st.st_mtime;

  w.headers().Set("Last-Modified", FormatHttpDate(modified));
  if (int status = CheckConditions(request, modified); status == 304) {
    (void)co_await w.WriteHeader(304);
    co_return;
  } else if (status != 0) {
    co_await SendStatus(ctx, status);
    co_return;
  }

  auto buffer = std::make_shared<std::string>();
  std::string type;
  if (auto by_name = TypeForName(name)) {
    type = *by_name;
  } else {
    auto n = co_await OffLoop([fd = file.fd, buffer, size] {
      return ReadAt(fd, buffer, 0, static_cast<size_t>(std::min<uint64_t>(size, kSniffBytes)));
    });
    if (!n.ok()) {
      log::Write(log::Level::kWarn, "file browser: " + n.error().message);
      co_await SendStatus(ctx, 500);
      co_return;
    }
    type = SniffType(*buffer);
  }

  ByteRange range;
  if (RangeApplies(request, modified)) range = ParseRange(request.headers.Get("Range"), size);
  w.headers().Set("Accept-Ranges", "bytes");
  if (range.kind == ByteRange::kUnsatisfiable) {
    w.headers().Set("Content-Range", "bytes */" + std::to_string(size));
    (void)co_await w.Send(416, "416 Requested Range Not Satisfiable");
    co_return;
  }
  uint64_t offset = 0;
  uint64_t length = size;
  int status = 200;
  if (range.kind == ByteRange::kPart) {
    offset = range.first;
    length = range.last - range.first + 1;
    status = 206;
    w.headers().Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.last) + "/" + std::to_string(size));
  }
  w.headers().Set("Content-Type", type);
  w.headers().Set("Content-Length", std::to_string(length));
  Status sent = co_await w.WriteHeader(status);
  if (!sent.ok() || request.method == "HEAD") co_return;

  while (length > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kFilePieceBytes));
    auto n = co_await OffLoop(
        [fd = file.fd, buffer, offset, piece] { return ReadAt(fd, buffer, offset, piece); });
    if (!n.ok()) {
      log::Write(log::Level::kWarn, "file browser: " + n.error().message);
      co_return;  // the connection closes: fewer bytes than announced were sent
    }
    if (*n == 0) co_return;  // the file shrank while being sent; the same holds
    Status written = co_await w.Write(*buffer);
    if (!written.ok()) co_return;
    offset += *n;
    length -= *n;
  }
}

asio::awaitable<void> ServeListing(http::Context& ctx, Opened dir) {
  http::ResponseWriter& w = ctx.response();
  w.headers().Set("Last-Modified", FormatHttpDate(dir.st.st_mtime));
  if (int status = CheckConditions(ctx.request(), dir.st.st_mtime); status == 304) {
    (void)co_await w.WriteHeader(304);
    co_return;
  } else if (status != 0) {
    co_await SendStatus(ctx, status);
    co_return;
  }
  w.headers().Set("Content-Type", std::string(kHtmlType));
  if (ctx.request().method == "HEAD") {
    (void)co_await w.WriteHeader(200);
    co_return;
  }
  auto entries = co_await OffLoop([fd = dir.fd] { return ReadDirectory(fd); });
  if (!entries.ok()) {
    log::Write(log::Level::kWarn, "file browser: " + entries.error().message);
    co_await SendStatus(ctx, 500);
    co_return;
  }
  std::string out =
      "<!DOCTYPE html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : *entries) {
    std::string shown = e.directory ? e.name + "/" : e.name;
    std::string href = EscapePathSegment(e.name) + (e.directory ? "/" : "");
    out += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(shown) + "</a>\n";
    if (out.size() >= kFilePieceBytes) {
      Status s = co_await w.Write(out);
      if (!s.ok()) co_return;
      out.clear();
    }
  }
  out += "</pre>\n";
  (void)co_await w.Write(out);
}

struct FileBrowser {
  std::string directory;
  AgentAddresses addresses;
};

asio::awaitable<void> ServeFileBrowser(std::shared_ptr<const FileBrowser> browser,
                                       http::Context& ctx) {
  http::ResponseWriter& w = ctx.response();
  // Set before anything is sent, so that every answer below carries them.
  w.headers().Set(std::string(kWanIpHeader), browser->addresses.wan_ip);
  w.headers().Set(std::string(kLanIpHeader), browser->addresses.lan_ip);

  const http::Request& request = ctx.request();
  if (request.method != "GET" && request.method != "HEAD") {
    w.headers().Set("Allow", "GET, HEAD");
    co_await SendStatus(ctx, 405);
    co_return;
  }
  RequestPath path = ParseRequestPath(request.path);
  if (path.status != 0) {
    co_await SendStatus(ctx, path.status);
    co_return;
  }
  std::string relative = JoinSegments(path.segments);
  Target target = co_await OffLoop(
      [directory = browser->directory, relative] { return OpenTarget(directory, relative); });
  if (target.opened.status != 0) {
    co_await SendStatus(ctx, target.opened.status);
    co_return;
  }
  if (S_ISREG(target.opened.st.st_mode)) {
    if (path.trailing_slash) {  // "a.txt/" names no directory
      co_await SendStatus(ctx, 404);
      co_return;
    }
    co_await ServeFile(ctx, std::move(target.opened),
                       path.segments.empty() ? "" : path.segments.back());
    co_return;
  }
  if (!path.trailing_slash && !path.segments.empty()) {
    w.headers().Set("Location", SlashRedirect(request));
    (void)co_await w.Send(301, "");
    co_return;
  }
  Opened index = co_await OffLoop([root = target.root, dir = target.opened.path] {
    return OpenInside(root, dir + (dir.back() == '/' ? "" : "/") + "index.html");
  });
  if (index.status == 0 && S_ISREG(index.st.st_mode)) {
    co_await ServeFile(ctx, std::move(index), "index.html");
    co_return;
  }
  co_await ServeListing(ctx, std::move(target.opened));
}

}  // namespace

http::Handler NewHandlerWithMiddleware(std::string directory, AgentAddresses addresses) {
  auto browser =
      std::make_shared<const FileBrowser>(FileBrowser{std::move(directory), std::move(addresses)});
  return [browser](http::Context& ctx) { return ServeFileBrowser(browser, ctx); };
}

}  // namespace ph::gateway
