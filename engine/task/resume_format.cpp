// SPDX-License-Identifier: MIT
#include "engine/task/resume_format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/base/adler32.hpp"
#include "engine/base/bencode.hpp"

namespace engine::task {
namespace {

using engine::base::QElement;

// Offsets inside a block image step by this size. With its two 4-byte words and 8 trailing zeros,
// a block takes 4 + 4 + 16384 + 8 = 16400 bytes, which is kImageBlockBytes; the two constants must
// change together.
constexpr std::int32_t kSubBlock = 16384;
// Upper limit of UnitOf, and so the step in which CheckPieceStatus accepts a stored "Part".
constexpr std::int32_t kUnitMax = 131072;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 11644473600;

// Assembles the word byte by byte, so `p` needs no alignment and the host's byte order does not
// matter. The casts come before the shifts because a byte promoted to int could be shifted into
// the sign bit.
std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void AppendLe32(engine::base::QByteBuffer& out, std::uint32_t v) {
  std::uint8_t bytes[4];
  WriteLe32(bytes, v);
  out.Append(bytes, 4);
}

// Accepts null, so the result of a lookup can be passed straight in.
bool IsLeaf(const QElement* e) { return e != nullptr && e->GetType() == engine::base::kBencodeLeaf; }

// The lengths are compared first: a mere prefix does not match, and memcmp never reads past the
// leaf's bytes.
bool LeafIs(const QElement* e, std::string_view name) {
  return IsLeaf(e) && e->GetBytesLength() == static_cast<std::int64_t>(name.size()) &&
         std::memcmp(e->GetBytes(), name.data(), name.size()) == 0;
}

// Key and number share one leaf. The readers therefore take the number from the key's own leaf,
// not from the child after it.
bool AddNamedInteger(QElement& container, std::string_view key, std::int64_t value) {
  return container.AddLeaf(key.data(), static_cast<std::int64_t>(key.size()), value, false) != nullptr;
}

// An empty vector's data() may be null, so a length of 0 passes "" instead.
bool AddBytes(QElement& container, const void* bytes, std::int64_t length) {
  return container.AddLeaf(length > 0 ? bytes : "", length, 0, false) != nullptr;
}

// The value of a top-level key of the resume dictionary: the child right after the first leaf
// that equals the key. Not `FindValue`: its walk pairs keys with values, and the bare keys that
// zero values leave (a "Priority" of 0, a "Size" of 0) shift the pairing so that it would take
// "PieceStatus" or "BitField" for a value and never find them.
QElement* ValueAfterKey(QElement& root, std::string_view key) {
  QElement* leaf = root.FindChild(key.data(), static_cast<std::int64_t>(key.size()));
  // A leaf that carries a number is its own value, so the child after it belongs to something
  // else.
  if (!IsLeaf(leaf) || leaf->HasInteger()) return nullptr;
  return root.NextChild(leaf);
}

// Bits run from the most significant down: piece 10 is byte 1, mask 0x80 >> 2 = 0x20. A null or
// too short bitfield reads as "not had" for the pieces it does not cover.
bool BitSet(const std::uint8_t* bits, std::int64_t length, std::int64_t i) {
  if (bits == nullptr || i < 0 || i / 8 >= length) return false;
  return (bits[i / 8] & (0x80u >> (i % 8))) != 0;
}

}  // namespace

// With count 3, length 262144 and total 600000, pieces 0 and 1 have 262144 bytes and piece 2 has
// 600000 - 524288 = 75712.
std::int32_t PieceGeometry::SizeOf(std::int64_t index) const {
  if (index < 0 || index >= count || length <= 0) return 0;
  const std::int64_t rest = total - index * static_cast<std::int64_t>(length);
  // A count larger than the total calls for gives the surplus pieces size 0, not a negative one.
  if (rest <= 0) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(length, rest));
}

// A piece of 262144 bytes has unit 131072; one of 75712 has unit 75712. Outside the pieces the
// unit is 0, so test it before dividing by it.
std::int32_t PieceGeometry::UnitOf(std::int64_t index) const { return std::min(SizeOf(index), kUnitMax); }

std::uint64_t FileTimeFromUnixNanoseconds(std::int64_t ns) {
  // Floor division, so that a time before 1970 still maps onto its 100 ns step.
  std::int64_t seconds = ns / 1000000000;
  // The remainder takes the sign of `ns`. For -1 it is -1 with 0 seconds, which the correction
  // turns into second -1 and 999999999 ns, or 9999999 steps of 100 ns.
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    seconds -= 1;
  }
  const std::int64_t since_1601 = seconds + kFileTimeEpochOffset;
  if (since_1601 < 0) return 0;
  // Time 0 in Unix terms becomes 11644473600 * 10000000 = 116444736000000000.
  return static_cast<std::uint64_t>(since_1601) * 10000000u + static_cast<std::uint64_t>(rest / 100);
}

// Seeding with the index binds the context to its piece, so that a context stored under another
// index is not expected to pass.
std::uint32_t StoredContextCheck(std::int32_t index, const void* context) {
  return engine::base::Adler32(static_cast<std::uint32_t>(index), context, kStoredContextBytes);
}

// The order of the children is the format: FindFile walks from the path to "Low", "High", "Size"
// and "Priority" by position, and ValueAfterKey takes the very next child. Nothing reaches `out`
// before the final write, so a failure while the tree is built leaves the buffer as it was.
bool BuildResumeDict(const ResumeState& state, engine::base::QByteBuffer& out) {
  auto root = engine::base::NewEmptyDictionary();
  if (!root) return false;
  if (state.has_info_hash) {
    if (!AddNamedInteger(*root, "infohash", 0) || !AddBytes(*root, state.info_hash, kInfoHashBytes)) return false;
  }
  for (const ResumeFileState& file : state.files) {
    // FindFile never looks up an empty path, so such a record could not be found again.
    if (file.path.empty()) return false;
    if (!AddBytes(*root, file.path.data(), static_cast<std::int64_t>(file.path.size())) ||
        !AddNamedInteger(*root, "Low", file.low) || !AddNamedInteger(*root, "High", file.high) ||
        !AddNamedInteger(*root, "Size", file.size) || !AddNamedInteger(*root, "Priority", file.priority)) {
      return false;
    }
  }
  // A bare key: the list appended after the loop must be its next child.
  if (!AddNamedInteger(*root, "PieceStatus", 0)) return false;
  auto list = engine::base::NewEmptyList();
  for (const ResumePieceState& piece : state.pieces) {
    auto entry = engine::base::NewEmptyDictionary();
    // The context is stored in its in-memory layout. Both the stored bytes and the check are taken
    // from this one copy, so they agree.
    std::uint8_t context[kStoredContextBytes];
    std::memcpy(context, &piece.context, sizeof context);
    // "Status" gets 0 to stay a bare key, since its value is the context that follows;
    // CheckPieceStatus refuses a "Status" that carries a number.
    if (!AddNamedInteger(*entry, "Index", piece.index) || !AddNamedInteger(*entry, "Part", piece.part) ||
        !AddNamedInteger(*entry, "Status", 0) || !AddBytes(*entry, context, kStoredContextBytes) ||
        !AddNamedInteger(*entry, "CRC32", StoredContextCheck(piece.index, context))) {
      return false;
    }
    if (list->AddChild(std::move(entry)) == nullptr) return false;
  }
  if (root->AddChild(std::move(list)) == nullptr) return false;
  if (!AddNamedInteger(*root, "BitField", 0) ||
      !AddBytes(*root, state.bitfield.data(), static_cast<std::int64_t>(state.bitfield.size()))) {
    return false;
  }
  return engine::base::WriteElementToBuffer(root.get(), out);
}

bool StoredFileMatches(const StoredFileRecord& record, std::int64_t size_on_disk, std::uint64_t time_on_disk) {
  if (size_on_disk >= 0) {
    // Narrowing `low` to 32 bits first keeps a negative stored value from sign-extending over the
    // high half.
    const std::uint64_t stored = static_cast<std::uint64_t>(record.high) << 32 | static_cast<std::uint32_t>(record.low);
    // A zero time stands for a missing file, so an existing file never matches it, even if its own
    // time is 0.
    return !record.TimeIsZero() && record.size == size_on_disk && stored == time_on_disk;
  }
  return record.TimeIsZero() && record.size == -1;
}

bool StoredContextFits(const engine::base::SHA1Context& context, std::int64_t part) {
  // Bounds `part` so that the multiplication by 8 below cannot overflow.
  if (part < 0 || part > std::numeric_limits<std::int64_t>::max() / 8) return false;
  // SHA-1 counts its message in bits, split over two 32-bit words. A `part` of 131072 needs
  // 1048576 bits and block index 0, because 131072 is a multiple of the 64-byte block.
  const std::uint64_t bits = static_cast<std::uint64_t>(context.Length_High) << 32 | context.Length_Low;
  return bits == static_cast<std::uint64_t>(part) * 8 && context.Message_Block_Index == part % 64 &&
         context.Computed == 0 && context.Corrupted == 0;
}

// Constructor and destructor are defined here because the header only forward-declares QElement,
// and unique_ptr needs the complete type to delete it.
ResumeDictReader::ResumeDictReader() = default;
ResumeDictReader::~ResumeDictReader() = default;

bool ResumeDictReader::Parse(const void* bytes, std::int64_t length) {
  // The old tree goes first, so after a failed parse the lookups find nothing rather than answer
  // from earlier input.
  root_.reset();
  if (bytes == nullptr || length <= 0) return false;
  auto root = engine::base::BencodeParse(bytes, length);
  if (!root || root->GetType() != engine::base::kBencodeDictionary) return false;
  root_ = std::move(root);
  return true;
}

// Missing evidence counts as agreement: with no tree, no hash to compare, or a value that is not
// 20 bytes long, the answer is true. A caller that needs proof of a match cannot take it from
// here.
bool ResumeDictReader::InfoHashAgrees(const std::uint8_t* info_hash) const {
  if (!root_ || info_hash == nullptr) return true;
  const QElement* value = ValueAfterKey(*root_, "infohash");
  if (!IsLeaf(value) || value->GetBytesLength() != kInfoHashBytes) return true;
  return std::memcmp(value->GetBytes(), info_hash, kInfoHashBytes) == 0;
}

bool ResumeDictReader::FindFile(std::string_view path, std::string_view final_path, StoredFileRecord* out) const {
  if (!root_ || out == nullptr) return false;
  QElement* key = nullptr;
  if (!path.empty()) key = root_->FindChild(path.data(), static_cast<std::int64_t>(path.size()));
  // The final path is tried only when the first key is absent, not when that key's record turns
  // out malformed.
  if (key == nullptr && !final_path.empty()) {
    key = root_->FindChild(final_path.data(), static_cast<std::int64_t>(final_path.size()));
  }
  if (key == nullptr) return false;
  const QElement* low = root_->NextChild(key);
  const QElement* high = low != nullptr ? root_->NextChild(low) : nullptr;
  const QElement* size = high != nullptr ? root_->NextChild(high) : nullptr;
  // A child missing from the walk is null here, which LeafIs turns into a refusal.
  if (!LeafIs(low, "Low") || !LeafIs(high, "High") || !LeafIs(size, "Size")) return false;
  StoredFileRecord record;
  record.low = low->GetInteger();
  record.high = high->GetInteger();
  record.size = size->GetInteger();
  // Without a "Priority", this child may be the next file's path or "PieceStatus", or null at the
  // end; has_priority then stays false.
  const QElement* priority = root_->NextChild(size);
  if (LeafIs(priority, "Priority")) {
    record.has_priority = true;
    record.priority = priority->GetInteger();
  }
  *out = record;
  return true;
}

// The bytes belong to the tree, so do not use them after another Parse or the reader's
// destruction. The length is handed on as stored, without comparison to a piece count.
bool ResumeDictReader::GetBitfield(const std::uint8_t** bytes, std::int64_t* length) const {
  if (!root_ || bytes == nullptr || length == nullptr) return false;
  const QElement* value = ValueAfterKey(*root_, "BitField");
  if (!IsLeaf(value)) return false;
  *bytes = reinterpret_cast<const std::uint8_t*>(value->GetBytes());
  *length = value->GetBytesLength();
  return true;
}

// The tests run from shape to index, part, check and context, and the first failure decides the
// fault. Later steps depend on earlier ones: the sizes need a valid index, and the check needs 104
// bytes to read.
PieceStatusFault CheckPieceStatus(QElement* item, const PieceGeometry& geometry, const std::uint8_t* have,
                                  std::int64_t have_length, RestoredContext* out) {
  if (item == nullptr || item->GetType() != engine::base::kBencodeDictionary || item->GetCount() < 4) {
    return PieceStatusFault::kMalformed;
  }
  const QElement* index = item->GetChild(0);
  const QElement* part = item->GetChild(1);
  const QElement* status = item->GetChild(2);
  const QElement* context = item->GetChild(3);
  if (!LeafIs(index, "Index") || !LeafIs(part, "Part") || !LeafIs(status, "Status") || status->HasInteger() ||
      !IsLeaf(context) || context->GetBytesLength() < kStoredContextBytes) {
    return PieceStatusFault::kMalformed;
  }
  // Looked up by name, unlike the first four children, so other children may stand before it.
  const QElement* check = item->FindChild("CRC32", 5);
  if (!IsLeaf(check)) return PieceStatusFault::kMalformed;

  const std::int64_t i = index->GetInteger();
  // The int32 limit must hold before the index is narrowed for the check and for the result.
  if (i < 0 || i >= geometry.count || i > std::numeric_limits<std::int32_t>::max() || BitSet(have, have_length, i)) {
    return PieceStatusFault::kBadIndex;
  }
  const std::int64_t p = part->GetInteger();
  const std::int32_t size = geometry.SizeOf(i);
  // A piece of 300000 bytes has unit 131072, so only 131072 and 262144 pass as "Part". A piece of
  // at most 131072 bytes is its own unit, so no "Part" below its size passes and it never gets a
  // context.
  const std::int32_t unit = geometry.UnitOf(i);
  // "Part" never reaches the piece size: a piece whose bytes are all there is checked and held.
  if (p <= 0 || p >= size || unit <= 0 || p % unit != 0) return PieceStatusFault::kBadPart;
  // An upper half that is not 0 can never equal the 32-bit check.
  if (check->GetInteger() !=
      static_cast<std::int64_t>(StoredContextCheck(static_cast<std::int32_t>(i), context->GetBytes()))) {
    return PieceStatusFault::kBadCheck;
  }
  RestoredContext restored;
  restored.index = static_cast<std::int32_t>(i);
  restored.part = static_cast<std::int32_t>(p);
  // Copied rather than cast, as the leaf's bytes need not be aligned for the struct. Bytes beyond
  // the 104 are ignored.
  std::memcpy(&restored.context, context->GetBytes(), kStoredContextBytes);
  // A matching check only shows that the bytes are those it was computed over; whether they
  // describe `p` hashed bytes is tested separately.
  if (!StoredContextFits(restored.context, p)) return PieceStatusFault::kBadContext;
  if (out != nullptr) *out = restored;
  return PieceStatusFault::kNone;
}

std::vector<RestoredContext> ResumeDictReader::PieceContexts(const PieceGeometry& geometry, const std::uint8_t* have,
                                                             std::int64_t have_length,
                                                             std::vector<PieceStatusFault>* faults) const {
  std::vector<RestoredContext> taken;
  if (faults != nullptr) faults->clear();
  if (!root_) return taken;
  QElement* list = ValueAfterKey(*root_, "PieceStatus");
  if (list == nullptr || list->GetType() != engine::base::kBencodeList) return taken;
  std::unordered_set<std::int32_t> seen;
  const std::int64_t count = list->GetCount();
  for (std::int64_t k = 0; k < count; ++k) {
    RestoredContext restored;
    // Only accepted entries enter `seen`, so a refused entry does not block a later good one for
    // the same piece.
    PieceStatusFault fault = CheckPieceStatus(list->GetChild(k), geometry, have, have_length, &restored);
    // A second entry for a piece would give it a second context; only the first counts.
    if (fault == PieceStatusFault::kNone && !seen.insert(restored.index).second) fault = PieceStatusFault::kBadIndex;
    if (fault == PieceStatusFault::kNone) taken.push_back(restored);
    if (faults != nullptr) faults->push_back(fault);
  }
  return taken;
}

// Two children per file, name then dictionary; ParseFileSelection relies on this by reading every
// second child.
bool BuildFileSelection(const std::vector<FileSelectionEntry>& files, engine::base::QByteBuffer& out) {
  auto list = engine::base::NewEmptyList();
  for (const FileSelectionEntry& file : files) {
    if (list->AddLeaf(file.name.empty() ? "" : file.name.data(), static_cast<std::int64_t>(file.name.size()),
                      file.skipped ? 1 : 0, false) == nullptr) {
      return false;
    }
    if (list->AddChild(engine::base::NewEmptyDictionary()) == nullptr) return false;
  }
  return engine::base::WriteElementToBuffer(list.get(), out);
}

bool ParseFileSelection(const void* bytes, std::int64_t length, std::vector<std::string>* skipped) {
  if (skipped != nullptr) skipped->clear();
  if (bytes == nullptr || length <= 0) return false;
  auto root = engine::base::BencodeParse(bytes, length);
  if (!root || root->GetType() != engine::base::kBencodeList || root->GetCount() < 1) return false;
  const std::int64_t count = root->GetCount();
  // Steps over the dictionary after each name. A child at a name's position that is not a leaf is
  // passed over without failing the list.
  for (std::int64_t k = 0; k < count; k += 2) {
    const QElement* name = root->GetChild(k);
    if (!IsLeaf(name) || name->GetInteger() == 0) continue;
    if (skipped != nullptr) skipped->emplace_back(name->GetBytes(), static_cast<std::size_t>(name->GetBytesLength()));
  }
  return true;
}

std::uint32_t CacheRecordCheck(const std::uint8_t* info_hash, std::uint32_t index, const void* image,
                               std::int64_t length) {
  // The info-hash and index feed the seed, so the check covers which piece of which torrent the
  // image belongs to as well as its bytes.
  const std::uint32_t seed = engine::base::Adler32(index, info_hash, kInfoHashBytes);
  return engine::base::Adler32(seed, image, length);
}

void EncodeCacheRecordHeader(std::uint8_t* out, std::uint32_t length, std::uint32_t check, std::uint32_t index) {
  WriteLe32(out, length);
  WriteLe32(out + 4, check);
  WriteLe32(out + 8, index);
  WriteLe32(out + 12, 0);
}

// Only the header is judged here. The caller still has to read `length` bytes of image and compare
// CacheRecordCheck over them with `check`. The fourth word is not looked at.
bool ParseCacheRecordHeader(const std::uint8_t* header, const PieceGeometry& geometry, CacheRecordHeader* out) {
  if (header == nullptr || out == nullptr) return false;
  CacheRecordHeader h;
  h.length = ReadLe32(header);
  h.check = ReadLe32(header + 4);
  h.index = ReadLe32(header + 8);
  // With a piece length of 262144, the largest accepted image is 262144 + 1048576 - 1 = 1310719
  // bytes.
  if (h.length < 1 || static_cast<std::int64_t>(h.length) >= geometry.length + kCacheRecordSlack) return false;
  if (static_cast<std::int64_t>(h.index) >= geometry.count) return false;
  *out = h;
  return true;
}

// `count` is written as given, so the caller must follow with exactly that many AppendImageBlock
// calls.
void AppendImageHeader(engine::base::QByteBuffer& out, std::uint32_t received, std::uint32_t start,
                       std::uint32_t count) {
  AppendLe32(out, received);
  AppendLe32(out, start);
  AppendLe32(out, count);
  AppendLe32(out, 0);
}

void AppendImageBlock(engine::base::QByteBuffer& out, std::int32_t offset, const char* bytes,
                      std::int32_t bytes_of_block) {
  static constexpr char kZeros[kSubBlock] = {};
  // A block of 5000 bytes is followed by 11384 zeros. Zero or a negative count gives an all-zero
  // block without reading `bytes`.
  const std::int32_t n = std::clamp(bytes_of_block, 0, kSubBlock);
  AppendLe32(out, static_cast<std::uint32_t>(offset));
  // The length word is the full 16384 even for a short block; ParseBlockImage refuses another
  // value.
  AppendLe32(out, kSubBlock);
  if (n > 0) out.Append(bytes, n);
  if (n < kSubBlock) out.Append(kZeros, kSubBlock - n);
  out.Append(kZeros, 8);
}

bool ParseBlockImage(const void* image, std::int64_t length, std::int32_t piece_size, ParsedImage* out) {
  if (image == nullptr || out == nullptr || length <= kImageHeaderBytes || piece_size <= 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(image);
  const std::uint32_t received = ReadLe32(p);
  const std::uint32_t start = ReadLe32(p + 4);
  const std::uint32_t count = ReadLe32(p + 8);
  const auto size = static_cast<std::uint32_t>(piece_size);
  if (start >= size || start % kSubBlock != 0) return false;
  // `start` is already known to be below `size`, so the unsigned subtraction cannot wrap.
  if (received == 0 || received > size - start) return false;
  if (count < 1 || count > kImageMaxBlocks) return false;
  // Settles once that every block lies inside the input, so the loop needs no bounds test of its
  // own. 512 blocks need 8396800 bytes; extra bytes at the end are allowed.
  if (length - kImageHeaderBytes < static_cast<std::int64_t>(count) * kImageBlockBytes) return false;

  ParsedImage parsed;
  parsed.received = static_cast<std::int32_t>(received);
  parsed.start = static_cast<std::int32_t>(start);
  parsed.blocks.reserve(count);
  // One flag per sub-block, rounded up: a piece of 75712 bytes has 5, the last covering 10176
  // bytes.
  std::vector<bool> seen((size + kSubBlock - 1) / kSubBlock, false);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint8_t* block = p + kImageHeaderBytes + static_cast<std::size_t>(k) * kImageBlockBytes;
    const std::uint32_t offset = ReadLe32(block);
    if (ReadLe32(block + 4) != static_cast<std::uint32_t>(kSubBlock)) return false;
    // Besides keeping to the piece, `offset < size` keeps the index into `seen` in range.
    if (offset < start || offset >= size || offset % kSubBlock != 0) return false;
    if (seen[offset / kSubBlock]) return false;
    seen[offset / kSubBlock] = true;
    // Block bytes are not copied, so the image buffer must outlive the ParsedImage. The pointer
    // skips the offset and length words.
    parsed.blocks.push_back(ImageBlock{static_cast<std::int32_t>(offset), reinterpret_cast<const char*>(block + 8)});
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace engine::task
