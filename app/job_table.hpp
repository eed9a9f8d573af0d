// SPDX-License-Identifier: MIT
#pragma once
// The built-in job: the seven parts, the resource-list URL, the fixed texts and the settings the
// job carries, plus the custom resources (torrents, telemetry INI) that travel with it. The values
// are build data: a job folder (see resources/README.md) is compiled into the program.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace app {

inline constexpr int kPartCount = 7;

// Custom resource types and ids.
inline constexpr char kResourceTorrent[] = "TORRENT";
inline constexpr char kResourceTelemetryIni[] = "DUCONF";
inline constexpr std::uint32_t kTelemetryIniId = 181;
inline constexpr std::uint32_t kFirstTorrentId = 301;

struct JobPartEntry {
  std::string url_base64;   // entry of the URL table: the part's HTTP URL in Base64
  std::string name_base64;  // entry of the name table: the part's file name in Base64
  std::string md5;          // the expected digest, 32 lower-case hexadecimal digits
  std::uint32_t size = 0;   // bytes
  std::uint32_t torrent_id = 0;
};

struct JobHostPort {
  std::string host;  // a host name or a dotted IPv4 address
  std::uint16_t port = 0;
};

struct JobTable {
  std::array<JobPartEntry, kPartCount> parts;
  std::string resource_list_url_base64;
  // Fixed texts.
  std::string caption;          // the message boxes' caption
  std::string version_caption;  // the version caption of the window
  std::string game_folder;      // appended to every save folder the program chooses
  // Telemetry identity handed to the upload thread.
  std::string game_id;
  std::string g_version;
  std::string channel;
  std::string app_version_fallback;  // AppVersion when the program has no version
  // Settings the Parts leave to the job: the engine's listen address ("" for any) and the address
  // whose interface the gateway search's multicast leaves from ("" for the system's choice).
  std::string listen_address;
  std::string upnp_interface;
  // The rendezvous server of the UDP transport ("" keeps the transport off) and the DHT bootstrap
  // routers (none by default).
  std::string rendezvous_host;
  std::uint16_t rendezvous_port = 82;
  std::vector<JobHostPort> dht_bootstrap;
};

// Custom resources by type and id.
class ResourceStore {
 public:
  virtual ~ResourceStore() = default;
  // The resource's bytes; empty when there is none.
  virtual std::span<const std::uint8_t> Find(const std::string& type, std::uint32_t id) const = 0;
};

// The job and resources compiled into this program.
const JobTable& BuiltInJobTable();
const ResourceStore& BuiltInResources();

}  // namespace app
