// SPDX-License-Identifier: MIT
#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

constexpr size_t kMaxUserDirsBytes = 64 * 1024;

std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// $HOME when it is absolute, else the home folder of the password database.
std::string Home() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return WithoutTrailingSlashes(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
  return WithoutTrailingSlashes(found->pw_dir);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of `line` when it is `XDG_DOWNLOAD_DIR="..."` (blanks around allowed, a comment after
// the closing quote allowed), with backslash escapes undone; nullopt for another key; `*unsafe`
// set for a download line that cannot be taken as it stands.
std::optional<std::string> DownloadValue(std::string_view line, bool* unsafe) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (line.substr(pos, kKey.size()) != kKey) return std::nullopt;
  pos += kKey.size();
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;  // another key, or not an assignment
  ++pos;
  *unsafe = true;
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  ++pos;
  std::string value;
  bool closed = false;
  while (pos < line.size()) {
    char c = line[pos++];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\') {
      if (pos >= line.size()) return std::nullopt;
      c = line[pos++];
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
      // An escaped '$' or '`' is a plain character; mark it so the checks below let it pass.
      value += '\\';
      value += c;
      continue;
    }
    value += c;
  }
  if (!closed) return std::nullopt;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos < line.size() && line[pos] != '#') return std::nullopt;
  *unsafe = false;
  return value;
}

}  // namespace

std::optional<std::string> ParseUserDirsDownload(std::string_view text, std::string_view home) {
  std::optional<std::string> raw;
  bool last_unsafe = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    bool unsafe = false;
    std::optional<std::string> value = DownloadValue(line, &unsafe);
    if (value || unsafe) {
      // As in the shell, the last assignment is the one that counts.
      raw = value;
      last_unsafe = unsafe;
    }
  }
  if (last_unsafe || !raw) return std::nullopt;

  // `raw` still carries its escapes as "\x": resolve the prefix, then refuse any unescaped
  // expansion, then undo the escapes.
  std::string rest;
  std::string result;
  constexpr std::string_view kHome = "$HOME";
  if (raw->compare(0, kHome.size(), kHome) == 0 && (raw->size() == kHome.size() || (*raw)[kHome.size()] == '/')) {
    if (home.empty() || home.front() != '/') return std::nullopt;
    result = WithoutTrailingSlashes(std::string(home));
    rest = raw->substr(kHome.size());
    if (result == "/" && !rest.empty()) result.clear();  // "/" + "/Downloads" is "/Downloads"
  } else if (!raw->empty() && (*raw)[0] == '/') {
    rest = *raw;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\') {
      result += rest[++i];  // DownloadValue always stores a character after the backslash
    } else if (c == '$' || c == '`') {
      return std::nullopt;
    } else {
      result += c;
    }
  }
  if (result.empty()) return std::nullopt;
  return WithoutTrailingSlashes(result);
}

std::string DataHome() {
  std::string data = AbsoluteEnv("XDG_DATA_HOME");
  if (!data.empty()) return WithoutTrailingSlashes(data);
  std::string home = Home();
  return home.empty() ? std::string() : home + "/.local/share";
}

std::vector<std::string> DownloadFolderCandidates() {
  std::vector<std::string> candidates;
  std::string home = Home();
  std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = home + "/.config";
  if (!config.empty()) {
    std::ifstream in(WithoutTrailingSlashes(config) + "/user-dirs.dirs", std::ios::binary);
    if (in) {
      std::string text;
      text.resize(kMaxUserDirsBytes);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      std::optional<std::string> download = ParseUserDirsDownload(text, home);
      if (download && IsDirectory(*download)) candidates.push_back(*download);
    }
  }
  if (IsDirectory(home) && (candidates.empty() || candidates.front() != home)) candidates.push_back(home);
  return candidates;
}

std::string PrivateTempFolder() {
  const uid_t uid = ::getuid();
  std::string runtime = WithoutTrailingSlashes(AbsoluteEnv("XDG_RUNTIME_DIR"));
  if (!runtime.empty()) {
    int fd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      bool ours = ::fstat(fd, &st) == 0 && st.st_uid == uid && (st.st_mode & 0777) == 0700;
      ::close(fd);
      if (ours) return runtime;
    }
  }

  std::string base = WithoutTrailingSlashes(AbsoluteEnv("TMPDIR"));
  if (base.empty()) base = "/tmp";
  std::string path = (base == "/" ? std::string() : base) + "/tolvane-" + std::to_string(uid);
  bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return {};
  // Checked through the opened folder itself, so that a link or another folder swapped in after
  // the mkdir is what gets refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
  if (ok && made) {
    // The umask may have taken bits away from 0700.
    ok = (st.st_mode & 0777) == 0700 || ::fchmod(fd, 0700) == 0;
  } else if (ok) {
    ok = (st.st_mode & 0777) == 0700;
  }
  ::close(fd);
  return ok ? path : std::string();
}

}  // namespace platform
