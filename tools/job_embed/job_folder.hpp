// SPDX-License-Identifier: MIT
#pragma once
// A job folder (resources/README.md): reading and checking it, and the C++ source that carries it
// into the program. The folder is outside input to the build: every value is checked and every
// file is read up to a cap; a broken folder gives one clear error text, never a partial job.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/job_table.hpp"

namespace job_embed {

inline constexpr std::size_t kJobIniCap = 1 << 20;
inline constexpr std::size_t kTorrentCap = 16 << 20;
// The release decodes the telemetry INI into a 4096-byte text: a longer one would arrive cut.
inline constexpr std::size_t kTelemetryIniCap = 4095;
inline constexpr std::size_t kUrlCap = 2048;
inline constexpr std::size_t kNameCap = 255;
inline constexpr std::size_t kTextCap = 1024;

struct JobPartSpec {
  std::string name, url, md5;
  std::uint32_t size = 0;
  std::string torrent_file;  // its name in the folder
  std::string torrent;       // its bytes
};

struct JobSpec {
  std::array<JobPartSpec, app::kPartCount> parts;
  std::string caption, version_caption, game_folder, game_id, g_version, channel, app_version_fallback;
  std::string resource_list_url, listen_address, upnp_interface, telemetry_server;
  std::string telemetry_ini;  // the INI text itself
};

struct JobFolderResult {
  JobSpec job;
  std::string error;  // empty when `job` is complete and checked
  explicit operator bool() const { return error.empty(); }
};

// Reads `folder`/job.ini, the torrents it names and dataupload.tvconf (made from TelemetryServer
// when absent).
JobFolderResult ReadJobFolder(const std::string& folder);

// The checks of single values, shared with the tests.
bool IsSafeFileName(std::string_view name);
bool IsLowerHexMd5(std::string_view text);
bool IsDottedIPv4(std::string_view text);
// "http://" or "https://", a host, an optional ":port" and nothing after it.
bool IsServerBase(std::string_view text);

// The length of the single file that a torrent describes; -1 when it is not a well-formed
// single-file torrent.
std::int64_t TorrentFileLength(std::string_view torrent);

std::string Base64Encode(std::string_view bytes);

// The generated source: the embedded job (tools/job_embed/embedded_job.hpp) for `job`.
std::string EmbeddedJobSource(const JobSpec& job);

}  // namespace job_embed
