// SPDX-License-Identifier: MIT
#pragma once
// The formats that let a task continue without checking its files again: the resume dictionary
// (side-info value "bits"), the file-selection list (side-info value "part") and the records of
// the partial-piece cache file. Free functions that build them and read them back; the piece
// store (pieces_resume.cpp) applies what they return.
//
// Everything read back is outside data (a side-info file or a cache file may be truncated,
// corrupted or crafted). The readers check every value before it is handed on: indexes against
// the piece count, offsets against the piece size, lengths against what the bytes hold, and a
// stored SHA-1 context against the byte count it claims. What fails a check is refused (the
// whole input or the one entry, as documented per call); nothing is trusted half-way.
//
// Resume dictionary, in the engine's bencode dialect (a key whose integer is 0 is a bare key):
//   "infohash" <20 bytes>                      only when the store has a metainfo
//   <path on disk> "Low"i "High"i "Size"i "Priority"i     per file, in file order
//   "PieceStatus" l d "Index"i "Part"i "Status" <104-byte SHA-1 context> "CRC32"i e ... e
//   "BitField" <(piece count + 7) / 8 bytes>
//
// Partial-piece cache record (little-endian 32-bit words):
//   +0 image length L   +4 check   +8 piece index   +12 0   +16 image (L bytes)
// Block image:
//   +0 bytes received   +4 start ("Part")   +8 block count n (1..512)   +12 0
//   then n times: offset, 16384, 16384 bytes, 8 zero bytes (16400 bytes each)
//
// Threading: none; pure functions over the given bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_buffer.hpp"
#include "engine/base/sha1.hpp"

namespace engine::base {
class QElement;
}

namespace engine::task {

inline constexpr std::int32_t kInfoHashBytes = 20;
inline constexpr std::int32_t kStoredContextBytes = 104;
inline constexpr std::int32_t kImageHeaderBytes = 16;
inline constexpr std::int32_t kImageBlockBytes = 16400;
inline constexpr std::int32_t kImageMaxBlocks = 512;
inline constexpr std::int32_t kCacheRecordHeaderBytes = 16;
// A record's image is shorter than the piece length plus this.
inline constexpr std::int64_t kCacheRecordSlack = 1048576;

static_assert(sizeof(engine::base::SHA1Context) == kStoredContextBytes);

// The sizes of a store's pieces: piece i has min(length, total - i * length) bytes.
struct PieceGeometry {
  std::int64_t count = 0;
  std::int32_t length = 0;
  std::int64_t total = 0;

  // 0 for an index outside the pieces.
  std::int32_t SizeOf(std::int64_t index) const;
  // The unit of a piece's buffer: min(size, 131072).
  std::int32_t UnitOf(std::int64_t index) const;
};

// A file's last-write time (nanoseconds since 1970) as the 64-bit FILETIME the format stores
// (100 ns steps since 1601).
std::uint64_t FileTimeFromUnixNanoseconds(std::int64_t ns);

// ---- Resume dictionary ----

// One file as it is written: a missing file has low = high = 0 and size -1.
struct ResumeFileState {
  std::string path;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::int64_t size = -1;
  std::int32_t priority = 0;
};

// One partly stored piece: "Part" bytes on disk and in the context.
struct ResumePieceState {
  std::int32_t index = 0;
  std::int32_t part = 0;
  engine::base::SHA1Context context{};
};

struct ResumeState {
  bool has_info_hash = false;
  std::uint8_t info_hash[kInfoHashBytes] = {};
  std::vector<ResumeFileState> files;
  std::vector<ResumePieceState> pieces;
  std::vector<std::uint8_t> bitfield;
};

// The "CRC32" of a stored context: Adler-32 seeded with the piece index over its 104 bytes.
std::uint32_t StoredContextCheck(std::int32_t index, const void* context);

// Appends the dictionary's bencoded bytes. False (the buffer's new bytes are then to be
// discarded) for a file with an empty path.
[[nodiscard]] bool BuildResumeDict(const ResumeState& state, engine::base::QByteBuffer& out);

// What the dictionary says of one file.
struct StoredFileRecord {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::int64_t size = 0;
  bool has_priority = false;
  std::int64_t priority = 0;

  bool TimeIsZero() const { return low == 0 && high == 0; }
};

// Whether a stored file record agrees with the file on disk (`size_on_disk` -1 when it is
// missing; `time_on_disk` its last-write FILETIME): an existing file must have exactly the stored
// size and last-write time, so that a file changed after the record was written is checked again
// rather than trusted; a missing file agrees only when it was missing when written (time 0,
// size -1).
bool StoredFileMatches(const StoredFileRecord& record, std::int64_t size_on_disk, std::uint64_t time_on_disk);

// A context restored from "PieceStatus", checked.
struct RestoredContext {
  std::int32_t index = 0;
  std::int32_t part = 0;
  engine::base::SHA1Context context{};
};

// Why a "PieceStatus" entry is refused (for tests and logs).
enum class PieceStatusFault {
  kNone,
  kMalformed,   // not a dictionary of Index, Part, Status <context>, ..., CRC32
  kBadIndex,    // outside the pieces, had by the stored bitfield, or already restored
  kBadPart,     // not above 0, not below the piece size, or not a multiple of its unit
  kBadCheck,    // "CRC32" does not match the context
  kBadContext,  // the context does not describe "Part" bytes of an unfinished message
};

// A parsed resume dictionary. Every lookup answers from the tree kept here.
class ResumeDictReader {
 public:
  ResumeDictReader();
  ~ResumeDictReader();
  ResumeDictReader(const ResumeDictReader&) = delete;
  ResumeDictReader& operator=(const ResumeDictReader&) = delete;

  // False when the bytes do not parse as a dictionary.
  [[nodiscard]] bool Parse(const void* bytes, std::int64_t length);

  // False only when a 20-byte "infohash" is present and differs from `info_hash`.
  bool InfoHashAgrees(const std::uint8_t* info_hash) const;

  // The record of a file: its path (or, when that key is missing and `final_path` is not empty,
  // its final path) as a key followed by "Low", "High" and "Size", then maybe "Priority". False
  // when the key is missing or those three children do not follow it.
  [[nodiscard]] bool FindFile(std::string_view path, std::string_view final_path, StoredFileRecord* out) const;

  // The "BitField" bytes; false when absent or not a string.
  [[nodiscard]] bool GetBitfield(const std::uint8_t** bytes, std::int64_t* length) const;

  // The accepted "PieceStatus" entries, in order: each checked against the geometry, the stored
  // bitfield (`have`, `have_length` bytes; a piece had there gets no context) and its own
  // "CRC32", and its context against its "Part". A refused entry is left out; `faults`, when
  // given, receives one fault per entry of the list (kNone for those taken).
  std::vector<RestoredContext> PieceContexts(const PieceGeometry& geometry, const std::uint8_t* have,
                                             std::int64_t have_length,
                                             std::vector<PieceStatusFault>* faults = nullptr) const;

 private:
  std::unique_ptr<engine::base::QElement> root_;
};

// Checks one "PieceStatus" item (a child of the list) and fills `out` when it is taken.
PieceStatusFault CheckPieceStatus(engine::base::QElement* item, const PieceGeometry& geometry, const std::uint8_t* have,
                                  std::int64_t have_length, RestoredContext* out);

// Whether a stored context can continue a message of `part` bytes: its byte count is `part`, its
// block index is `part` mod 64, and it is neither finished nor marked corrupted.
bool StoredContextFits(const engine::base::SHA1Context& context, std::int64_t part);

// ---- File-selection list ----

struct FileSelectionEntry {
  std::string name;
  bool skipped = false;
};

// Appends the list: per file its name (carrying 1 when skipped) and an empty dictionary.
[[nodiscard]] bool BuildFileSelection(const std::vector<FileSelectionEntry>& files, engine::base::QByteBuffer& out);

// The names that the list marks skipped (carrying a number other than 0). False when the bytes
// are not a list with at least one child.
[[nodiscard]] bool ParseFileSelection(const void* bytes, std::int64_t length, std::vector<std::string>* skipped);

// ---- Partial-piece cache records ----

// The check of a record: Adler-32 seeded with s over the image, where s is Adler-32 seeded with the
// piece index over the info-hash.
std::uint32_t CacheRecordCheck(const std::uint8_t* info_hash, std::uint32_t index, const void* image,
                               std::int64_t length);

// Writes a record header for an image of `length` bytes at `out` (16 bytes).
void EncodeCacheRecordHeader(std::uint8_t* out, std::uint32_t length, std::uint32_t check, std::uint32_t index);

struct CacheRecordHeader {
  std::uint32_t length = 0;
  std::uint32_t check = 0;
  std::uint32_t index = 0;
};

// Reads a 16-byte header: false unless 1 <= L < piece length + 1 MiB and the index names a piece.
[[nodiscard]] bool ParseCacheRecordHeader(const std::uint8_t* header, const PieceGeometry& geometry,
                                          CacheRecordHeader* out);

// One block of an image: its offset in the piece and its bytes (16384 in the image; the piece's
// last sub-block may be shorter and is padded with zeros there).
struct ImageBlock {
  std::int32_t offset = 0;
  const char* bytes = nullptr;
};

// Appends an image header and then each block (`bytes_of_block` bytes copied, the rest of its
// 16384 zeros, then 8 zero bytes).
void AppendImageHeader(engine::base::QByteBuffer& out, std::uint32_t received, std::uint32_t start,
                       std::uint32_t count);
void AppendImageBlock(engine::base::QByteBuffer& out, std::int32_t offset, const char* bytes,
                      std::int32_t bytes_of_block);

struct ParsedImage {
  std::int32_t received = 0;
  std::int32_t start = 0;
  std::vector<ImageBlock> blocks;  // point into the parsed bytes
};

// Reads an image for a piece of `piece_size` bytes. False unless: L > 16; bytes received > 0 and
// at most piece size - start; start a multiple of 16384 below the piece size; 1 <= n <= 512 and
// L - 16 >= n * 16400; every block's length field 16384 and its offset a multiple of 16384, at
// least start, below the piece size and not seen before in the image.
[[nodiscard]] bool ParseBlockImage(const void* image, std::int64_t length, std::int32_t piece_size, ParsedImage* out);

}  // namespace engine::task
