// SPDX-License-Identifier: MIT
#pragma once
// Reading a task's metainfo without touching a store: the top-level keys of a torrent, the "info"
// dictionary's file layout and the info-hash descriptor text, plus the small text rules they use.
// `TTorrent` (torrent.hpp) and `TPieces::ParseInfo` fill themselves from these results.
//
// Safety: every path a layout holds lies under the save folder given (or is the task's target
// file). Torrent names and path elements are cleaned ('/', '\\', '?', NUL and control bytes
// become '_'); an element that is ".", "..", or empty before the last place refuses the whole
// torrent. Numbers are range-checked: piece lengths are positive multiples of 16384 bytes, file
// lengths are not negative and their sum does not overflow, and the piece count must be exactly
// what the total length needs.
//
// Views: `InfoLayout::hashes` points into the element tree that was read; it is valid while that
// tree lives. Threading: none; every function works on its arguments only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/q_str.hpp"
#include "engine/base/q_str_list.hpp"

namespace engine::base {
class QElement;
}

namespace engine::task {

inline constexpr std::int32_t kInfoHashSize = 20;
// The request unit: piece lengths must be whole multiples of it, since blocks are numbered
// across the torrent and must never straddle two pieces.
inline constexpr std::int32_t kMetainfoBlockBytes = 16384;
// The largest piece length accepted (the store keeps a scratch buffer of one piece).
inline constexpr std::int32_t kMaxPieceLength = 1 << 28;
// The largest torrent file read from a "file://" source.
inline constexpr std::int64_t kMaxTorrentFileBytes = std::int64_t{64} << 20;
// The name of a single-file torrent that has none.
inline constexpr std::string_view kRecommendedName = "strRecommend";
// The file of a descriptor-only task without a target file, under the save folder.
inline constexpr std::string_view kDescriptorFileName = "001.tvinfo";

// Why a metainfo was refused.
enum class MetainfoError : std::int32_t {
  kNone = 0,
  kNotDictionary,         // the root or "info" is missing or not a dictionary
  kBadDictionary,         // a key that is not a string, a key without value, or a key given twice
  kBadName,               // "name" is not a string, or is "." or ".."
  kBadPieceLength,        // "piece length" missing, not an integer, not positive, or too large
  kPieceLengthNotBlocks,  // "piece length" is not a multiple of 16384
  kBadPieceHashes,        // "pieces" missing, not bytes, shorter than 20 or not a multiple of 20
  kBadLength,             // a "length" that is missing, not an integer, negative or overflowing
  kBadFileList,           // "files" is not a non-empty list
  kBadFileEntry,          // an entry that is not a dictionary, lacks "path", has an empty path, ...
  kUnsafePath,            // a path element ".", ".." or empty in the middle, or a path outside the folder
  kDuplicatePath,         // two files of the torrent with the same path
  kEmptyTorrent,          // the files hold no byte
  kPieceCountMismatch,    // the piece hashes do not fit the total length
  kBadDescriptor,         // an info-hash descriptor without its markers or with bad values
};

// A short English text for logs and status lines.
const char* MetainfoErrorText(MetainfoError error);

// The code page of an "encoding" name (ASCII case-insensitive): GBK 936, BIG5 950, KOR 949,
// Shift-JIS 932, anything else 0.
std::int32_t EncodingCodePage(std::string_view name);

// Skips everything before the first 'h', 'H', 'u' or 'U', drops trailing '|'; empty when no
// such start exists or fewer than two characters remain. `length` < 0: the C-text length.
engine::base::QStr TrimAnnounceUrl(const char* text, std::int64_t length);

// 40 lower-case hexadecimal characters of a 20-byte hash.
engine::base::QStr InfoHashHexText(const std::uint8_t* hash);
// 40 hexadecimal characters (either case) into 20 bytes; false (hash untouched) otherwise.
[[nodiscard]] bool DecodeInfoHashHex(std::string_view hex, std::uint8_t* hash);

// The SHA-1 of the element's raw encoded bytes as they stood in the parsed buffer. False for a
// null element or one that keeps no source span.
[[nodiscard]] bool ComputeInfoHash(const engine::base::QElement* info, std::uint8_t* hash);

// Appends the trackers of an "announce-list" (a list or dictionary, walked depth first): a leaf
// "Tracker" is skipped, a leaf "Name" ends the walk, any other non-empty leaf is trimmed by
// `TrimAnnounceUrl` and appended. Returns the count appended.
std::int32_t ReadAnnounceList(engine::base::QElement* element, engine::base::QStrList* trackers);

// Every key of the dictionary is a string leaf with a value, and no key appears twice.
bool HasWellFormedKeys(const engine::base::QElement* dictionary);

// The top-level fields of a torrent.
struct MetainfoFields {
  std::int32_t code_page = 0;  // kept across parses: set only while 0
  engine::base::QStr announce;
  engine::base::QStr publisher;
  engine::base::QStr publisher_url;
  engine::base::QStr comment;
  std::int64_t creation_date = 0;
  std::uint8_t info_hash[kInfoHashSize] = {};
  engine::base::QStr info_hash_text;
  // The first entry is always the "announce" value (empty when there is none).
  engine::base::QStrList trackers;
  // The "info" dictionary inside the tree read, or null.
  engine::base::QElement* info = nullptr;

  // Empties everything but the code page.
  void Clear();
};

// Reads the root of a torrent into `out` (cleared first, code page kept). A root that is not a
// dictionary or has malformed or duplicate keys is refused. Without a usable "info" dictionary
// the texts are still read, `out->info` stays null and the result is kNotDictionary. When the code
// page is not 0 every text leaf of the tree is marked with it.
[[nodiscard]] MetainfoError ReadMetainfo(engine::base::QElement* root, MetainfoFields* out);

// The cleaned form of one name or path element: '/', '\\', '?', NUL and the bytes 1..31 become
// '_'. False for ".", ".." and the empty element (the caller decides about an empty last one).
[[nodiscard]] bool CleanPathElement(std::string_view element, std::string* out);

// Lexically, whether `path` names something strictly inside `folder` (which ends in '/', or is
// empty for a relative path): it begins with the folder and the rest has no empty, "." or ".."
// part and no NUL.
bool IsPathUnder(std::string_view path, std::string_view folder);

struct InfoFile {
  std::string path;  // on disk
  std::string name;  // inside the torrent
  std::int64_t length = 0;
  std::int64_t offset = 0;
};

struct InfoLayout {
  std::string name;
  std::int32_t piece_length = 0;
  const char* hashes = nullptr;  // into the element tree
  std::int64_t hash_bytes = 0;
  std::int64_t piece_count = 0;
  std::int64_t total_length = 0;
  std::vector<InfoFile> files;
  // Folders of the torrent's empty directory entries (zero length, path ending in an empty
  // element), to be made under the save folder.
  std::vector<std::string> directories;
};

// Reads an "info" dictionary into a layout. `save_folder` is the store's folder (ending in '/');
// `target_path`, when not empty, is where a single-file torrent's file goes. A multi-file torrent
// whose name is already the last folder of the save folder lays its files there once. Any
// malformed or unsafe key refuses the whole dictionary (the layout is then not to be used).
[[nodiscard]] MetainfoError ReadInfoDictionary(const engine::base::QElement* info, std::string_view save_folder,
                                               std::string_view target_path, InfoLayout* out);

// The numbers of an info-hash descriptor ("$Hash$<40 hex>$Size$<n>$Length$<n>$Tracker$<url>$End$";
// each value runs to the next marker, and "$$$" in the tracker stands for "://").
struct InfoHashDescriptor {
  std::uint8_t hash[kInfoHashSize] = {};
  std::int64_t total_length = 0;
  std::int32_t piece_length = 0;
  std::int64_t piece_count = 0;
  std::string tracker;
};

// A source text that holds "$End$" after its first character.
bool IsInfoHashDescriptor(std::string_view text);
// False when a marker is missing, the hash is not 40 hexadecimal characters, the size is not a
// decimal number, the piece length is not a positive one, or the piece count does not fit 32 bits.
[[nodiscard]] bool ParseInfoHashDescriptor(std::string_view text, InfoHashDescriptor* out);

}  // namespace engine::task
