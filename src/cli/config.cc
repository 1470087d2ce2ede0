#include "cli/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/io.h"

namespace ph::cli {
namespace fs = std::filesystem;

namespace {

struct Key {
  const char* name;
  std::string console::AgentAuth::*field;
};
constexpr Key kKeys[] = {{"agent_name", &console::AgentAuth::AgentName},
                         {"email", &console::AgentAuth::Email},
                         {"token", &console::AgentAuth::Token},
                         {"zone", &console::AgentAuth::Zone}};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string EnvName(const char* key) {
  std::string name = std::string(kEnvPrefix) + "_";
  for (const char* p = key; *p; p++) name += static_cast<char>(std::toupper(*p));
  return name;
}

// A value as one of the settings' texts, or why it is not one.
Result<std::string> YamlText(const YAML::Node& n, const char* key) {
  if (n.IsNull()) return std::string();
  if (n.IsScalar()) return n.Scalar();
  return Error(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", key,
                           n.IsMap() ? "map" : "sequence"));
}

Result<std::string> JsonText(const nlohmann::json& j, const char* key) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean() || j.is_number()) return j.dump();
  return Error(
      fmt::format("'{}' expected type 'string', got unconvertible type '{}'", key, j.type_name()));
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string Extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// 1 MiB: a settings file holds a few short values; anything larger is not one.
constexpr off_t kMaxSettingsBytes = 1 << 20;

// Reads the settings file: false when there is none to read (absent or unreadable, as before);
// an error for a path that is not a regular file (a FIFO, a device such as /dev/zero, a
// directory) or a file above kMaxSettingsBytes, checked before anything is read. Opening does not
// wait on a FIFO.
Result<bool> ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    ::close(fd);
    return Error(path + " is not a regular file");
  }
  if (st.st_size > kMaxSettingsBytes) {
    ::close(fd);
    return Error(path + " is larger than 1 MiB");
  }
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(text.size()) > kMaxSettingsBytes) {  // grew while being read
      ::close(fd);
      return Error(path + " is larger than 1 MiB");
    }
  }
  ::close(fd);
  *out = std::move(text);
  return true;
}

}  // namespace

AgentState& State() {
  static AgentState state;
  return state;
}

Result<bool> ReadSettings(const std::string& text, const std::string& format,
                          console::AgentAuth* auth) {
  // Values found in the file, by key index.
  std::optional<std::string> found[std::size(kKeys)];
  if (format == "yaml" || format == "yml") {
    YAML::Node root;
    try {
      root = YAML::Load(text);
    } catch (const std::exception&) {
      return false;
    }
    if (root.IsNull()) return true;  // an empty file holds no keys
    if (!root.IsMap()) return false;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      for (size_t i = 0; i < std::size(kKeys); i++) {
        if (!EqualFold(kv.first.Scalar(), kKeys[i].name)) continue;
        auto v = YamlText(kv.second, kKeys[i].name);
        if (!v) return v.error();
        found[i] = *v;
      }
    }
  } else if (format == "json") {
    nlohmann::json root;
    try {
      root = nlohmann::json::parse(text);
    } catch (const std::exception&) {
      return false;
    }
    if (!root.is_object()) return false;
    for (auto it = root.begin(); it != root.end(); ++it) {
      for (size_t i = 0; i < std::size(kKeys); i++) {
        if (!EqualFold(it.key(), kKeys[i].name)) continue;
        auto v = JsonText(it.value(), kKeys[i].name);
        if (!v) return v.error();
        found[i] = *v;
      }
    }
  } else {
    return false;
  }
  for (size_t i = 0; i < std::size(kKeys); i++) {
    if (!found[i]) continue;
    const char* env = std::getenv(EnvName(kKeys[i].name).c_str());
    auth->*kKeys[i].field = env != nullptr && *env != '\0' ? std::string(env) : *found[i];
  }
  return true;
}

std::string EncodeSettings(const console::AgentAuth& auth) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "agent_name" << YAML::Value << auth.AgentName;
  out << YAML::Key << "email" << YAML::Value << auth.Email;
  out << YAML::Key << "token" << YAML::Value << auth.Token;
  if (!auth.Zone.empty()) {
    out << YAML::Key << "zone" << YAML::Value << auth.Zone;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

void initConfig() {
  AgentState& st = State();
  std::string path;
  std::string format = kConfigFileType;
  if (!st.config_flag.empty()) {
    path = st.config_flag;
    format = Extension(path);
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      PrintfErrorAndExit(Streams().ErrOut, "Error: $HOME is not defined");
    }
    path =
        (fs::path(home) / kConfigDirName / fmt::format("{}.{}", kConfigFileName, kConfigFileType))
            .string();
  }
  st.config_path = path;

  std::string text;
  Result<bool> found = ReadFile(path, &text);
  if (!found.ok()) {
    PrintfErrorAndExit(Streams().ErrOut,
                       "error on reading config file, error:" + found.error().message);
  }
  if (*found) {
    console::AgentAuth loaded = st.auth;
    auto read = ReadSettings(text, format, &loaded);
    if (!read) {
      PrintfErrorAndExit(Streams().ErrOut,
                         "error on unmarshal of config, error:" + read.error().message);
    }
    if (*read) {
      st.auth = loaded;
      auto token = st.auth.GetPassword();
      if (!token) {
        PrintfErrorAndExit(Streams().ErrOut, LocalStamp() + " error on decoding the password" +
                                                 token.error().message);
      }
      st.auth.Token = *token;
    }
  }
  if (st.auth.Zone.empty()) st.auth.Zone = kDefaultZone;
  st.client = std::make_unique<console::Client>(st.auth);
}

bool writeConfigFile() {
  AgentState& st = State();
  if (st.config_path.empty()) return true;
  st.auth.EncodePassword();
  std::string text;
  try {
    text = EncodeSettings(st.auth);
  } catch (const std::exception& e) {
    PrintfError(Streams().ErrOut,
                fmt::format("error on config file marshal. error:[{}]", e.what()));
    return false;
  }
  auto fail = [&](const std::string& why) {
    PrintfError(Streams().ErrOut,
                fmt::format("error on writing config file in to disk, filename:{}, error:[{}]",
                            st.config_path, why));
    return false;
  };
  // The file a symbolic link points to is the one written (the link stays); a path that exists
  // and is not a regular file (a device, a FIFO, a directory) is never replaced.
  fs::path file(st.config_path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(file, ec)) break;
    fs::path next = fs::read_symlink(file, ec);
    if (ec) return fail(ec.message());
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  struct stat existing {};
  const bool exists = ::lstat(file.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return fail(file.string() + " is not a regular file");
  // The rename below gives this name a new file: other hard links would keep the old contents
  // (and the old token) without anyone noticing.
  if (exists && existing.st_nlink > 1) {
    return fail(file.string() + " has other hard links; saving would separate it from them");
  }
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) {
        PrintfError(Streams().ErrOut,
                    fmt::format("error on creating config directory in to disk, directory:{}, "
                                "error:[{}]",
                                dir.string(), ec.message()));
      } else {
        ::chmod(dir.c_str(), 0700);
      }
    }
  }
  // Write a temporary file beside the target and rename it over, so a crash or a full disk never
  // leaves a half-written settings file. An existing file keeps its owner and group (root saving
  // a user's file must not take it over) and its owner's permission bits, but never stays readable
  // by others: it holds the token. A new one is owner-only.
  std::string target = file.string();
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(std::strerror(errno));
  if (exists) {
    if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot keep the file's owner: " + why);
    }
    ::fchmod(fd, existing.st_mode & 0700);
  } else {
    ::fchmod(fd, 0600);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(why);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(why);
  }
  // The rename itself reaches the disk with the directory.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace ph::cli
