// SPDX-License-Identifier: MIT
#include "tests/engine/task/store_feeding.hpp"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "engine/task/pieces.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"

namespace store_feeding {
namespace {

using engine::task::FileEntry;
using engine::task::TPieces;
using engine::task::TWorkThread;

// Plays the peers' part for one task: it builds the whole payload in memory from the source files,
// resumes the task from its side-info, and hands the store the blocks it still lacks. Both entry
// points first make a TWorkThread load the torrent and then work on the store it prepared. Payload
// positions are global torrent offsets, which ties the block feeding and the comparison on disk
// together. Source files are read with standard streams, while the store's files are checked
// through platform::File, so a replaced file backend affects only the latter.
constexpr std::int64_t kBlock = 16384;

// Test inputs live on the real disk whatever file backend the store uses.
bool ReadRealFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// While an entry has a temporary name, its lasting name is in final_path; afterwards, or when
// final_path is empty, path is the one to use.
std::string FinalPath(const FileEntry& e) {
  return std::string(e.temporary_name && !e.final_path.IsEmpty() ? e.final_path.View() : e.path.View());
}

// The torrent's bytes in order, from the files it was made from.
bool LoadPayload(const FeedConfig& config, TPieces& store, std::string& payload, std::string& error) {
  const std::string folder(store.GetSaveFolder().View());
  payload.clear();
  for (std::int32_t i = 0; i < store.GetFileCount(); ++i) {
    const FileEntry& e = *store.GetFile(i);
    const std::string final_path = FinalPath(e);
    // The folder is cut off as a plain prefix: "/t/save/" and "/t/save/top/a.bin" leave
    // "top/a.bin", which is then looked up under source_root. A path without that prefix has no
    // source to map to.
    if (final_path.compare(0, folder.size(), folder) != 0) {
      error = "a file outside the save folder: " + final_path;
      return false;
    }
    std::string bytes;
    // The length must match exactly; one short file would shift the bytes of every later file away
    // from their global offsets.
    if (!ReadRealFile(config.source_root + "/" + final_path.substr(folder.size()), bytes) ||
        static_cast<std::int64_t>(bytes.size()) != e.length) {
      error = "no source for " + final_path;
      return false;
    }
    payload += bytes;
  }
  return true;
}

// Whether the bytes of piece `index` on disk (through the current file backend) are the payload's.
bool PieceOnDiskIsRight(TPieces& store, std::int64_t index, const std::string& payload) {
  const std::int64_t length = store.GetPieceLength();
  const std::int64_t from = index * length;
  // The last piece ends at the total length: with 70000 bytes and pieces of 32768, piece 2 covers
  // 65536 to 70000.
  const std::int64_t to = std::min<std::int64_t>(from + length, store.GetTotalLength());
  for (std::int32_t i = 0; i < store.GetFileCount(); ++i) {
    const FileEntry& e = *store.GetFile(i);
    // The part of the piece that lies in this file, in global offsets. A piece from 32768 to 65536
    // and a file of 10000 bytes at offset 40000 give 40000 to 50000, read from position 0 of the
    // file.
    const std::int64_t a = std::max(from, e.offset), b = std::min(to, e.offset + e.length);
    if (a >= b) continue;
    platform::File f;
    // Open yields a true value on failure, so a file that cannot be opened makes the piece wrong.
    if (f.Open(std::string(e.path.View()), platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) {
      return false;
    }
    std::string bytes(static_cast<std::size_t>(b - a), '\0');
    const platform::FileResult r = f.ReadAt(bytes.data(), bytes.size(), a - e.offset);
    if (r.error || r.value != static_cast<std::int64_t>(bytes.size())) return false;
    if (payload.compare(static_cast<std::size_t>(a), bytes.size(), bytes) != 0) return false;
  }
  return true;
}

}  // namespace

// Ends in one of three ways: error set, complete set, or neither after a stop by
// stop_after_blocks. blocks_per_save is a divisor below and must not be 0.
FeedResult Feed(const FeedConfig& config, const std::function<void(const std::string&)>& report) {
  FeedResult result;
  auto say = [&](const std::string& line) {
    if (report) report(line);
  };
  std::string torrent;
  if (!ReadRealFile(config.torrent, torrent)) {
    result.error = "cannot read the torrent";
    return result;
  }
  auto task = std::make_unique<TWorkThread>();
  task->is_bt = true;
  task->SaveFolder().Assign(config.save_folder.c_str());
  task->SideInfoPath().Assign(config.side_info.c_str());
  task->CacheFilePath().Assign((config.side_info + "df").c_str());
  (void)task->ReadSideInfo(config.side_info.c_str());
  // Side-info from an earlier run may already have brought the torrent; the file's bytes are used
  // only when it did not, as on a first start.
  if (task->TorrentData().IsEmpty()) task->SetTorrentData(torrent.data(), static_cast<std::int64_t>(torrent.size()));
  if (!task->LoadTorrent() || task->GetPieces() == nullptr || !task->GetPieces()->IsPrepared()) {
    result.error = "the torrent did not make a prepared store";
    return result;
  }
  result.loaded = true;
  TPieces& store = *task->GetPieces();
  std::string payload;
  if (!LoadPayload(config, store, payload, result.error)) return result;

  for (std::int64_t i = 0; i < store.GetPieceCount(); ++i) {
    if (!store.HasPiece(i)) continue;
    ++result.had_at_start;
    // Wrong pieces are counted but do not stop the run; the caller judges them.
    if (!PieceOnDiskIsRight(store, i, payload)) ++result.wrong_at_start;
  }
  say("resumed " + std::to_string(result.had_at_start) + " " + std::to_string(result.wrong_at_start));

  // The blocks still missing, in an order of the seed's choosing.
  const std::int64_t total = store.GetTotalLength();
  std::vector<std::int64_t> blocks;
  for (std::int64_t b = 0; b * kBlock < total; ++b) {
    if (!store.HasGlobalBlock(b)) blocks.push_back(b);
  }
  // The same seed and the same missing blocks give the same order within one build. A restart
  // usually has fewer blocks missing, so its order differs.
  std::mt19937 random(config.seed);
  std::shuffle(blocks.begin(), blocks.end(), random);

  // The store's resume point comes before the side-info is written, and both must succeed before
  // the save counts. A "saving" line without a "saved" line therefore marks a save point that was
  // interrupted or failed.
  auto save = [&] {
    say("saving");
    if (!store.SaveResumePoint()) return false;
    if (task->WriteSideInfo(config.side_info.c_str()) != 1 || task->IsSideInfoDirty()) return false;
    ++result.saves;
    std::int64_t had = 0;
    for (std::int64_t i = 0; i < store.GetPieceCount(); ++i) had += store.HasPiece(i) ? 1 : 0;
    say("saved " + std::to_string(had));
    return true;
  };
  for (std::int64_t b : blocks) {
    // Tested before a block is fed, so exactly that many go in. If no more blocks than that are
    // missing, the loop runs out first and the run finishes normally.
    if (config.stop_after_blocks >= 0 && result.blocks_fed >= config.stop_after_blocks) {
      // A crash: nothing is closed; the task object is left for the process's end.
      (void)task.release();
      return result;
    }
    const std::int64_t offset = b * kBlock;
    // The last block may be short: of 40000 bytes, block 2 starts at 32768 and holds 7232.
    const std::int32_t length = static_cast<std::int32_t>(std::min<std::int64_t>(kBlock, total - offset));
    bool stored = false;
    const std::int32_t taken = store.ReceiveBlock(b, length, payload.data() + offset, nullptr, &stored);
    if (taken < 0) {
      result.error = "block " + std::to_string(b) + " was refused";
      return result;
    }
    ++result.blocks_fed;
    if (result.blocks_fed % config.blocks_per_save == 0 && !save()) {
      result.error = "a save point failed";
      return result;
    }
  }
  // A piece counts as had once it is written: the last save point writes what is still held.
  if (!save()) {
    result.error = "the last save point failed";
    return result;
  }
  if (!store.IsComplete()) {
    // This feeding sends only right bytes, so no piece may have failed its check.
    result.error = "every block was fed but the store is not complete";
    return result;
  }
  (void)store.CloseFiles(true, true);
  // One file still under its temporary name is enough to deny completion, even with every piece
  // had.
  result.complete = true;
  for (std::int32_t i = 0; i < store.GetFileCount(); ++i) {
    if (store.GetFile(i)->temporary_name) result.complete = false;
  }
  say("done");
  return result;
}

std::string CompareFinishedFiles(const FeedConfig& config) {
  std::string torrent;
  if (!ReadRealFile(config.torrent, torrent)) return "cannot read the torrent";
  // A fresh task over the finished files: its preparation finds every piece.
  auto task = std::make_unique<TWorkThread>();
  task->is_bt = true;
  task->SaveFolder().Assign(config.save_folder.c_str());
  task->SetTorrentData(torrent.data(), static_cast<std::int64_t>(torrent.size()));
  if (!task->LoadTorrent() || task->GetPieces() == nullptr) return "the torrent did not load";
  TPieces& store = *task->GetPieces();
  std::string payload, error;
  if (!LoadPayload(config, store, payload, error)) return error;
  for (std::int32_t i = 0; i < store.GetFileCount(); ++i) {
    const FileEntry& e = *store.GetFile(i);
    if (e.temporary_name) return "still under its temporary name: " + std::string(e.path.View());
  }
  // Every index is compared without asking HasPiece, so a piece the store does not claim is
  // checked as well.
  for (std::int64_t i = 0; i < store.GetPieceCount(); ++i) {
    if (!PieceOnDiskIsRight(store, i, payload)) return "piece " + std::to_string(i) + " is wrong on disk";
  }
  return "";
}

}  // namespace store_feeding
