// SPDX-License-Identifier: MIT
#pragma once
// A job folder (resources/README.md): reading and checking it, and the C++ source that carries it
// into the program. The folder is outside input to the build: every value is checked and every
// file is read up to a cap; a broken folder gives one clear error text, never a partial job.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/job_table.hpp"

namespace job_embed {

inline constexpr std::size_t kJobIniCap = 1 << 20;
inline constexpr std::size_t kTorrentCap = 16 << 20;
// The release decodes the telemetry INI into a 4096-byte text: a longer one would arrive cut.
inline constexpr std::size_t kTelemetryIniCap = 4095;
inline constexpr std::size_t kUrlCap = 2048;
inline constexpr std::size_t kNameCap = 255;
inline constexpr std::size_t kTextCap = 1024;
// The engine takes a rendezvous host of at most 127 bytes.
inline constexpr std::size_t kHostCap = 127;
inline constexpr std::uint16_t kDefaultRendezvousPort = 82;
inline constexpr std::size_t kMaxDhtRouters = 8;

struct JobFolderPart {
  std::string name, url, md5;
  std::uint32_t size = 0;
  std::string torrent_file;  // its name in the folder
  std::string torrent;       // its bytes
};

struct JobFolderData {
  std::array<JobFolderPart, app::kPartCount> parts;
  std::string caption, version_caption, game_folder, game_id, g_version, channel, app_version_fallback;
  std::string resource_list_url, listen_address, upnp_interface, telemetry_server;
  std::string telemetry_ini;    // the INI text itself
  std::string rendezvous_host;  // empty: the UDP transport stays off
  std::uint16_t rendezvous_port = kDefaultRendezvousPort;
  std::vector<app::JobHostPort> dht_bootstrap;
};

struct JobFolderResult {
  JobFolderData job;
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
// A dotted IPv4 address, or a host name of letters, digits, '-' and '.' (labels of 1 to 63
// characters, no '-' at either end) that does not look like a broken IPv4 address; at most
// kHostCap bytes.
bool IsHostName(std::string_view text);
// A decimal port from 1 to 65535.
bool ParsePort(std::string_view text, std::uint16_t* port);
// "host:port" items separated by commas (blanks around an item dropped), at most kMaxDhtRouters;
// "" is the empty list. Returns the reason for a refusal, empty when `routers` holds the list.
std::string ParseHostPortList(std::string_view text, std::vector<app::JobHostPort>* routers);

// The length of the single file that a torrent describes; -1 when it is not a well-formed
// single-file torrent.
std::int64_t TorrentFileLength(std::string_view torrent);

std::string Base64Encode(std::string_view bytes);

// The generated source: the embedded job (tools/job_embed/embedded_job.hpp) for `job`.
std::string EmbeddedJobSource(const JobFolderData& job);

}  // namespace job_embed
