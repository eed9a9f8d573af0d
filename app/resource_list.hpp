// SPDX-License-Identifier: MIT
#pragma once
// The resource-list document that the maker's server publishes, and what the download controller
// makes of it: the P2P switch, the expiry notice and extra HTTP mirrors for the parts.
//
//   project
//   ├── configs
//   │   ├── p2p-switch                 "on" switches P2P on, any other text off
//   │   └── expire-info
//   │       ├── expired                "true" declares the downloader expired
//   │       ├── message, url
//   └── resources
//       └── resource id= task=        (repeated) task: a part's built-in HTTP URL
//           └── cdn id= name= middle-dir= file-name= [host-name=] open=   (repeated)
//               └── ip                 (repeated) host[:port]; URL "http://" ip middle-dir file-name
//
// The document comes from outside: its size, nesting and counts are capped, and every text that
// reaches the engine is checked (a mirror group or address that fails is left out, the rest kept),
// because the engine splits its source texts into lines and puts them into request lines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct ResourceListLimits {
  std::size_t document_bytes = 1024 * 1024;
  int nesting = 16;
  std::size_t resources = 256;
  std::size_t cdns_per_resource = 64;
  std::size_t ips_per_cdn = 64;
  std::size_t expire_text_bytes = 4095;  // message and url
  std::size_t attribute_bytes = 1024;    // id, name, middle-dir; task up to 4096
};

// A usable mirror group: the four required attributes present and valid, open not 0.
struct ResourceCdn {
  std::string id, name, middle_dir, file_name;
  std::string host_name;         // "null" when the group names none
  std::vector<std::string> ips;  // host[:port] texts in document order
};

struct ResourceEntry {
  std::string id;
  std::string task;  // the part's built-in HTTP URL ("" when absent)
  std::vector<ResourceCdn> cdns;
};

struct ResourceList {
  std::string root_name;
  bool has_p2p_switch = false;
  bool p2p_on = false;
  bool expired = false;
  std::string expire_message, expire_url;  // at most expire_text_bytes each
  std::vector<ResourceEntry> resources;
  // Why groups, addresses or resources were left out, one line each, without the outside text.
  std::vector<std::string> refused;
};

enum class ResourceListError {
  kNone = 0,
  kTooLarge,  // the document exceeds the size cap
  kTooDeep,   // its elements nest deeper than the cap
  kBadXml,    // it does not parse
  kNoRoot,    // it has no root element
};
const char* ResourceListErrorText(ResourceListError error);

// Parses a resource-list document. The root's name is recorded, not checked (the expiry reader
// takes any root). Walks follow document order: the "resource" elements from the first one over
// its following siblings while they are named "resource" (the walk ends at the first one without
// an "id"), the "cdn" children of a resource from its first child element while so named, the
// "ip" children of a cdn likewise.
[[nodiscard]] ResourceListError ParseResourceList(std::string_view xml, ResourceList& out,
                                                  const ResourceListLimits& limits = {});

// Field checks for texts that go into mirror URLs and host names.
bool IsHostName(std::string_view text);        // letters, digits, '-', '.', '_'; 1..253 bytes
bool IsHostPort(std::string_view text);        // host name, dotted IPv4 or [IPv6], then optional :1..65535
bool IsMirrorDir(std::string_view text);       // starts with '/'; no "..", no blanks or control bytes
bool IsMirrorFileName(std::string_view text);  // no '/', '\\', blanks or control bytes; not "." or ".."

// "http://" + ip + middle-dir + file-name, joined without separators.
std::string MirrorUrl(const std::string& ip, const ResourceCdn& cdn);

// One web source for one part.
struct MirrorAddition {
  int part = 0;
  std::string url, host;
};

// The web sources a list gives the parts. A resource selects the first part whose built-in URL
// equals its "task"; a part that is complete gets none unless it is `verify_part` (the part a
// repair works on). At most `per_part` sources per part, in document order.
std::vector<MirrorAddition> PlanMirrors(const ResourceList& list, std::span<const std::string> part_urls,
                                        std::span<const bool> complete, int verify_part, std::size_t per_part);

}  // namespace app
