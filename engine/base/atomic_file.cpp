// SPDX-License-Identifier: MIT
#include "engine/base/atomic_file.hpp"

#include <atomic>
#include <cerrno>

#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/random.hpp"

namespace engine::base {
namespace {

std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }

// Room for the prefix and suffix inside the 255 bytes a Linux name may have.
constexpr std::size_t kNameKept = 200;

std::string TemporaryPath(const std::string& folder, const std::string& name) {
  // Random so that two processes never race for one name; the counter keeps names of this
  // process apart even without randomness.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t value = 0;
  if (!platform::FillRandom(&value, sizeof value)) value = 0;
  value ^= (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull;
  std::string hex(16, '0');
  for (std::size_t i = 0; i < hex.size(); ++i) hex[hex.size() - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
  return folder + "." + name.substr(0, kNameKept) + ".tmp-" + hex;
}

}  // namespace

std::error_code WriteFileAtomically(const std::string& path, const void* bytes, std::int64_t length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return ErrnoCode(EINVAL);
  // A NUL would cut the path the system sees: another file would be replaced.
  if (path.find('\0') != std::string::npos) return ErrnoCode(EINVAL);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return ErrnoCode(EINVAL);

  platform::FileBackend& backend = platform::CurrentFileBackend();
  platform::File file;
  std::string temporary;
  std::error_code error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = TemporaryPath(folder, name);
    error = file.Open(temporary, platform::FileAccess::kReadWrite, platform::Disposition::kCreateNew);
    if (error != std::errc::file_exists) break;
  }
  if (error) return error;

  const platform::FileResult written = file.Write(bytes, static_cast<std::size_t>(length));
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
  return backend.SyncDirectory(folder.empty() ? std::string(".") : folder);
}

}  // namespace engine::base
