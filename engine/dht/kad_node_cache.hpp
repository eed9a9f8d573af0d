// SPDX-License-Identifier: MIT
#pragma once
// The node cache file: the node's own id and its contacts, kept across runs so that a restarted
// node does not bootstrap from scratch.
//
// Format (standard bencode, keys sorted; n contacts in routing-table order):
//
//   d 2:id 20:<own id, big-endian> 5:table <26*n>:<n compact node infos> e
//
//   compact node info:  | id (20) | IPv4 (4, network order) | port (2, network order) |
//
// With no contacts the table is "0:". A reader accepts files of 1 byte to `kNodeCacheMaxBytes`;
// "id" must be a 20-byte string; "table" is optional and a tail shorter than 26 bytes is ignored.
//
// Saving replaces the file atomically (temporary file, fsync, rename): a crash or a full disk
// leaves the previous cache in place. Loading fails without touching anything the caller holds;
// the caller keeps its routing table as it was.
//
// Stateless free functions; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/dht/kad_contact.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

inline constexpr std::int64_t kNodeCacheMaxBytes = 3 * 1024 * 1024;
// The file's name, in the folder the engine keeps its shared state in.
inline constexpr const char* kNodeCacheFileName = "TolvaneKademlia.kad";

enum class NodeCacheError {
  kNone = 0,
  kMissing = 1,        // the file cannot be opened
  kEmpty = 2,          // 0 bytes
  kTooLarge = 3,       // over kNodeCacheMaxBytes
  kUnreadable = 4,     // a read failed or came up short
  kNotDictionary = 5,  // not a bencoded dictionary
  kBadId = 6,          // "id" missing or not 20 bytes
  kNoFolder = 7,       // a folder of the path could not be made
};

const std::error_category& NodeCacheCategory();
std::error_code make_error_code(NodeCacheError e);

struct NodeCacheContent {
  KadId own_id;
  // Whole compact node infos only (a multiple of 26 bytes); empty when "table" was absent.
  std::string table;
};

// The file's image. `compact_nodes` holds n whole compact node infos.
std::string BuildNodeCacheImage(const KadId& own_id, std::string_view compact_nodes);

// Reads an image. On an error `out` is left untouched.
[[nodiscard]] std::error_code ParseNodeCacheImage(const void* bytes, std::int64_t length, NodeCacheContent& out);

// Reads and parses the file with the size bounds above. On an error `out` is left untouched.
[[nodiscard]] std::error_code ReadNodeCacheFile(const std::string& path, NodeCacheContent& out);

// Creates the missing folders of `path` and replaces the file atomically with `image`. Errors:
// `kNoFolder`, or the system error of the failing step (the old file then stays as it was).
[[nodiscard]] std::error_code WriteNodeCacheFile(const std::string& path, std::string_view image);

// `data_home` + "/ORLE/Tolvane/" + `kNodeCacheFileName` (no doubled '/').
std::string NodeCachePath(std::string_view data_home);

}  // namespace engine::dht

template <>
struct std::is_error_code_enum<engine::dht::NodeCacheError> : std::true_type {};
