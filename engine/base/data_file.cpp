// SPDX-License-Identifier: MIT
#include "engine/base/data_file.hpp"

#include <cerrno>

namespace engine::base {

// Opens files with flags chosen from what the current directory's volume supports, and flushes
// them on request. CreateDataFile queries the volume and lets DataFileFlags decide; SyncData later
// tests the write-through state of the handle.
std::optional<platform::FileFlags> DataFileFlags(bool volume_known, bool sparse_files, platform::FileFlags flags) {
  if (!volume_known) return std::nullopt;
  return sparse_files ? flags | platform::FileFlags::kWriteThrough : flags;
}

std::error_code CreateDataFile(const char* path, platform::FileAccess access, platform::Disposition disposition,
                               platform::FileFlags flags, platform::File& file) {
  file.Close();
  if (path == nullptr) return std::error_code(EINVAL, std::system_category());
  platform::VolumeInfo volume;
  const std::error_code volume_error = platform::QueryVolume(".", volume);
  const std::optional<platform::FileFlags> chosen = DataFileFlags(!volume_error, volume.supports_sparse_files, flags);
  // Flags are absent only when the query failed, so volume_error is a real error here and file
  // stays closed.
  if (!chosen) return volume_error;
  return file.Open(path, access, disposition, *chosen);
}

std::error_code SyncData(platform::File& file) {
  if (!file.IsWriteThrough()) return {};
  return file.DataSync();
}

}  // namespace engine::base
