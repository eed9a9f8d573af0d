// SPDX-License-Identifier: MIT
// Reads any input as a task's side-info file and partial-piece cache file and starts the task the
// way the engine does: side-info read, metainfo loaded, store prepared (resume dictionary, file
// selection, cache records). The task's torrent is a fixed one of two pieces (256 KiB and 40000
// bytes) whose payload file is on an in-memory disk holding the first 128 KiB of piece 0 and
// zeros after them.
//
// Input: one flags byte, the side-info length (2 bytes, big-endian), the side-info bytes, then
// the cache file. With flag 1 the check of every whole cache record is rewritten to fit its
// image first, so that mutations reach the image reader.
//
// Checks: the store's counts stay within its pieces, and once the held pieces are written every
// piece the store has is right on disk unless the resume dictionary's bitfield claimed it (which
// the store trusts when the files' sizes and times agree). A crash, a sanitizer report or an
// abort is a find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/sha1.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/resume_format.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/file.hpp"
#include "tests/support/power_cut_file_system.hpp"

namespace {

using namespace engine::task;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr char kFolder[] = "/save/";
constexpr char kPayloadPath[] = "/save/payload.bin.tvtmp";
constexpr char kSideInfoPath[] = "/save/payload.tvinfo";
constexpr char kCachePath[] = "/save/payload.tvinfodf";
constexpr std::int32_t kPieceLength = 262144;
constexpr std::int64_t kTotal = kPieceLength + 40000;
constexpr std::int64_t kPieces = 2;
constexpr std::int64_t kOnDiskPrefix = 131072;

std::string Sha1(const char* bytes, std::size_t n) {
  engine::base::SHA1Context context;
  std::uint8_t digest[engine::base::kSha1HashSize];
  Check(engine::base::SHA1Reset(&context) == engine::base::shaSuccess);
  Check(engine::base::SHA1Input(&context, bytes, static_cast<std::int64_t>(n)) == engine::base::shaSuccess);
  Check(engine::base::SHA1Result(&context, digest) == engine::base::shaSuccess);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

struct Job {
  Job() {
    payload.resize(kTotal);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + (i >> 11)) & 0xFF);
    std::string hashes;
    for (std::int64_t p = 0; p < kPieces; ++p) hashes += Sha1(payload.data() + p * kPieceLength, PieceSize(p));
    const std::string info = "d6:lengthi" + std::to_string(kTotal) + "e4:name11:payload.bin12:piece lengthi" +
                             std::to_string(kPieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes +
                             "e";
    torrent = "d8:announce20:http://127.0.0.1:1/a4:info" + info + "e";
    info_hash = Sha1(info.data(), info.size());
    on_disk = payload;
    std::fill(on_disk.begin() + kOnDiskPrefix, on_disk.end(), '\0');
  }
  static std::size_t PieceSize(std::int64_t p) {
    return static_cast<std::size_t>(std::min<std::int64_t>(kPieceLength, kTotal - p * kPieceLength));
  }

  std::string payload, torrent, info_hash, on_disk;
};

const Job& TheJob() {
  static const Job job;
  return job;
}

// Rewrites the check of each whole record, as far as the records line up.
void SealRecords(std::string& cache, const std::uint8_t* info_hash) {
  std::size_t at = 0;
  while (at + kCacheRecordHeaderBytes <= cache.size()) {
    auto* header = reinterpret_cast<std::uint8_t*>(cache.data() + at);
    const std::uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    const std::uint32_t index =
        header[8] | header[9] << 8 | header[10] << 16 | static_cast<std::uint32_t>(header[11]) << 24;
    if (length > cache.size() - at - kCacheRecordHeaderBytes) break;
    const std::uint32_t check = CacheRecordCheck(info_hash, index, header + kCacheRecordHeaderBytes, length);
    EncodeCacheRecordHeader(header, length, check, index);
    at += kCacheRecordHeaderBytes + length;
  }
}

std::string ReadPiece(std::int64_t p) {
  platform::File file;
  std::string bytes(Job::PieceSize(p), '\0');
  if (file.Open(kPayloadPath, platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) return {};
  const platform::FileResult got = file.ReadAt(bytes.data(), bytes.size(), p * kPieceLength);
  if (!got || got.value != static_cast<std::int64_t>(bytes.size())) return {};
  return bytes;
}

// The bitfield of the resume dictionary the side-info holds; empty when there is none.
std::string ClaimedBits(const engine::base::QStr& bits_value) {
  ResumeDictReader reader;
  if (bits_value.IsEmpty() || !reader.Parse(bits_value.GetText(), bits_value.Length())) return {};
  const std::uint8_t* bits = nullptr;
  std::int64_t length = 0;
  if (!reader.GetBitfield(&bits, &length)) return {};
  return std::string(reinterpret_cast<const char*>(bits), static_cast<std::size_t>(length));
}

void CheckStore(TPieces& store, const std::string& claimed) {
  Check(store.GetPieceCount() == kPieces && store.GetTotalLength() == kTotal);
  Check(store.GetDoneBytes() >= 0 && store.GetDoneBytes() <= kTotal);
  for (std::int64_t p = 0; p < kPieces; ++p) {
    std::int32_t part = -1;
    const std::int32_t size = store.GetPieceState(p, &part);
    Check(size == static_cast<std::int32_t>(Job::PieceSize(p)) && part >= 0 && part <= size);
    const std::int32_t received = store.GetPieceBytesReceived(p);
    Check(received <= size);
  }
  (void)store.FlushComplete(true);
  const Job& job = TheJob();
  for (std::int64_t p = 0; p < kPieces; ++p) {
    if (!store.HasPiece(p)) continue;
    const bool claimed_had = static_cast<std::size_t>(p / 8) < claimed.size() &&
                             (static_cast<unsigned char>(claimed[p / 8]) & (0x80u >> (p % 8))) != 0;
    if (claimed_had) continue;
    Check(ReadPiece(p) == job.payload.substr(static_cast<std::size_t>(p * kPieceLength), Job::PieceSize(p)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const Job& job = TheJob();
  const bool seal = (data[0] & 1) != 0;
  const std::size_t side_length = std::min<std::size_t>(static_cast<std::size_t>(data[1] << 8 | data[2]), size - 3);
  const std::string side_info(reinterpret_cast<const char*>(data + 3), side_length);
  std::string cache(reinterpret_cast<const char*>(data + 3 + side_length), size - 3 - side_length);

  // Room for the payload and little more: a crafted file cannot make the disk hold much.
  test_support::PowerCutFileSystem disk(4u << 20);
  test_support::ScopedFileBackend scoped(disk);
  disk.WriteDurable(kPayloadPath, job.on_disk);
  if (!side_info.empty()) disk.WriteDurable(kSideInfoPath, side_info);

  auto task = std::make_unique<TWorkThread>();
  task->is_bt = true;
  task->SaveFolder().Assign(kFolder);
  task->SideInfoPath().Assign(kSideInfoPath);
  task->CacheFilePath().Assign(kCachePath);
  (void)task->ReadSideInfo(kSideInfoPath);
  // The side-info's own copy of the torrent is the metainfo target's input; this task keeps its own.
  task->SetTorrentData(job.torrent.data(), static_cast<std::int64_t>(job.torrent.size()));
  if (seal) SealRecords(cache, reinterpret_cast<const std::uint8_t*>(job.info_hash.data()));
  if (!cache.empty()) disk.WriteDurable(kCachePath, cache);
  if (task->LoadTorrent() && task->GetPieces() != nullptr)
    CheckStore(*task->GetPieces(), ClaimedBits(task->BitsData()));
  task.reset();
  return 0;
}
