// SPDX-License-Identifier: MIT
#include "platform/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/random.hpp"

namespace platform {
namespace {

std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }

// Room for the prefix and suffix inside the 255 bytes a Linux name may have.
constexpr std::size_t kNameKept = 200;
constexpr std::size_t kHexDigits = 16;

struct Target {
  std::string folder;  // "" or ending in '/'
  std::string name;
};

// False for a path that names no file of a folder.
bool SplitTarget(const std::string& path, Target& target) {
  // A NUL would cut the path the system sees: another file would be touched.
  if (path.find('\0') != std::string::npos) return false;
  const std::size_t slash = path.rfind('/');
  target.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  target.name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !target.name.empty() && target.name != "." && target.name != "..";
}

std::string FolderOf(const Target& target) { return target.folder.empty() ? std::string(".") : target.folder; }

// Appended in order: GCC 12 at -O3 takes the inlined insert of "." + name for an overlapping copy
// and stops the build (-Werror=restrict).
std::string TemporaryPrefix(const std::string& name) {
  std::string prefix(1, '.');
  prefix.append(name, 0, kNameKept).append(".tmp-");
  return prefix;
}

std::string TemporaryPath(const Target& target) {
  // Random so that two processes never race for one name; the counter keeps names of this
  // process apart even without randomness.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t value = 0;
  if (!FillRandom(&value, sizeof value)) value = 0;
  value ^= (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull;
  std::string hex(kHexDigits, '0');
  for (std::size_t i = 0; i < hex.size(); ++i) hex[hex.size() - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
  return target.folder + TemporaryPrefix(target.name) + hex;
}

// Whether `entry` is a name `TemporaryPath` gives for the prefix.
bool IsTemporaryName(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kHexDigits || entry.substr(0, prefix.size()) != prefix) return false;
  for (const char c : entry.substr(prefix.size())) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// Removes the temporary files of the target's writes: all of them, or with `stale_only` those
// whose last write came `kStaleTemporaryAge` before the folder's time, which the caller has just
// changed, so that it is now by the file system's own clock. Failures only leave leftovers where
// they are.
void RemoveTemporaries(FileBackend& backend, const Target& target, bool stale_only) {
  if (target.name.size() > kNameKept) return;
  const std::string folder = FolderOf(target);
  PathInfo info;
  if (stale_only && backend.Stat(folder, info)) return;
  constexpr std::int64_t kStaleNs = std::chrono::nanoseconds(kStaleTemporaryAge).count();
  const std::int64_t stale_before = info.modified_ns - kStaleNs;
  std::vector<std::string> names;
  if (backend.ListDirectory(folder, names)) return;
  const std::string prefix = TemporaryPrefix(target.name);
  for (const std::string& entry : names) {
    if (!IsTemporaryName(entry, prefix)) continue;
    const std::string path = target.folder + entry;
    if (!backend.Stat(path, info) && info.kind == PathKind::kFile &&
        (!stale_only || info.modified_ns <= stale_before)) {
      (void)backend.Unlink(path);
    }
  }
}

}  // namespace

std::error_code WriteFileAtomically(const std::string& path, const void* bytes, std::int64_t length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return ErrnoCode(EINVAL);
  Target target;
  if (!SplitTarget(path, target)) return ErrnoCode(EINVAL);

  FileBackend& backend = CurrentFileBackend();
  File file;
  std::string temporary;
  std::error_code error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = TemporaryPath(target);
    error = file.Open(temporary, FileAccess::kReadWrite, Disposition::kCreateNew);
    if (error != std::errc::file_exists) break;
  }
  if (error) return error;

  const FileResult written = file.Write(bytes, static_cast<std::size_t>(length));
  if (!written) {
    error = written.error;
  } else if (written.value != length) {
    error = ErrnoCode(EIO);
  }
  if (!error) error = file.Sync();
  file.Close();
  if (!error) error = backend.Rename(temporary, path);
  if (error) {
    (void)backend.Unlink(temporary);
    return error;
  }
  error = backend.SyncDirectory(FolderOf(target));
  RemoveTemporaries(backend, target, true);
  return error;
}

bool RemoveAtomicFile(const std::string& path) {
  Target target;
  if (!SplitTarget(path, target)) return false;
  FileBackend& backend = CurrentFileBackend();
  const bool removed = !backend.Unlink(path);
  RemoveTemporaries(backend, target, false);
  return removed;
}

}  // namespace platform
