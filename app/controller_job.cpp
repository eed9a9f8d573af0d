// SPDX-License-Identifier: MIT
// The built-in job and the release of its custom resources into files.
#include <cstdio>
#include <span>
#include <string_view>

#include "app/base64.hpp"
#include "app/download_controller.hpp"
#include "platform/file_system.hpp"

namespace app {
namespace {

// The resource's bytes; empty when there is no store or no such resource.
std::span<const std::uint8_t> LoadResourceData(const ResourceStore* store, std::uint32_t id, const std::string& type) {
  if (store == nullptr) return {};
  return store->Find(type, id);
}

bool ExtractResourceToFile(const ResourceStore* store, std::uint32_t id, const std::string& type,
                           const std::string& path, bool decode) {
  const std::span<const std::uint8_t> data = LoadResourceData(store, id, type);
  if (data.empty()) return false;
  if (!decode) return platform::WriteFileNoFollow(path, data.data(), data.size());
  // The stored text ends at its NUL (the built resource carries one).
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  text = text.substr(0, text.find('\0'));
  const std::string decoded = Base64DecodeString(text);
  return platform::WriteFileNoFollow(path, decoded.data(), decoded.size());
}

}  // namespace

void CDownloadController::LoadBuiltInJob() {
  if (services_.job == nullptr) return;
  const JobTable& job = *services_.job;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  job_id_ = job.parts[0].md5;
  for (int i = 0; i < kPartCount; ++i) {
    urls_[i] = Base64DecodeString(job.parts[i].url_base64);
    names_[i] = Base64DecodeString(job.parts[i].name_base64);
  }
  resource_list_url_ = Base64DecodeString(job.resource_list_url_base64);
  installer_name_ = Base64DecodeString(job.parts[0].name_base64);
}

int CDownloadController::ExtractResource(std::uint32_t id, const std::string& folder, const std::string& name,
                                         const std::string& type, bool decode) {
  std::string path = JoinPath(folder, name);
  if (!folder.empty() && platform::GetPathKind(folder) != platform::PathKind::kDirectory) MakeDirectories(folder);
  // No folder (the job not initialised) is a failed first attempt, never the current directory.
  if (!folder.empty() && ExtractResourceToFile(services_.resources, id, type, path, decode)) return 0;
  Log("Tolvane UI : 释放文件(path=" + path + ")第一次失败", 7);

  // Without a temporary folder there is no second place: never a name at the file system's root.
  const std::string& temp = services_.environment.temp_folder;
  path = JoinPath(temp, name);
  if (!temp.empty() && ExtractResourceToFile(services_.resources, id, type, path, decode)) return 1;
  Log("Tolvane UI : 初始化失败，释放文件(path=" + path + ")第二次失败", 7);
  return -1;
}

std::string CDownloadController::GetFileVersionText() const {
  const std::string& version = services_.environment.program_version;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  // Four numbers of 16 bits each, as a file version holds them.
  if (std::sscanf(version.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return {};
  if (a > 0xffff || b > 0xffff || c > 0xffff || d > 0xffff) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(a), static_cast<int>(b), static_cast<int>(c),
                static_cast<int>(d));
  return text;
}

}  // namespace app
