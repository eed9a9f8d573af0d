// SPDX-License-Identifier: MIT
// `TPieces::ParseInfo` and `TPieces::LoadInfoHashDescriptor`: filling a store from metainfo. The
// reading itself (metainfo_reader.hpp) checks every number and path; this side hands the result
// to the store's building calls, takes over the files of a previous store and makes the empty
// directories a torrent lists.
#include "engine/base/bencode.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/path_helpers.hpp"
#include "engine/base/ref_object.hpp"
#include "engine/task/metainfo_reader.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/torrent.hpp"

namespace engine::task {

using engine::base::QElement;
using engine::base::RefPtr;

namespace {
// The write-back cache of a descriptor-only task, in cache units.
constexpr std::int32_t kDescriptorCacheUnits = 128;
}  // namespace

bool TPieces::ParseInfo(const QElement* info, TPieces* previous) {
  info_error_text_ = "";
  if (info == nullptr || info->GetType() != engine::base::kBencodeDictionary) {
    info_error_text_ = MetainfoErrorText(MetainfoError::kNotDictionary);
    return false;
  }
  // Only a ready store has files worth taking over.
  RefPtr<TPieces> old;
  if (previous != nullptr && previous != this && previous->IsReady()) {
    old = RefPtr<TPieces>::Share(previous);
    old->CloseFiles(false, false);
  }

  Reset();
  SetChecking(true);
  const std::string_view target = owner_ != nullptr ? owner_->GetTargetFilePath() : std::string_view();
  InfoLayout layout;
  const MetainfoError read = ReadInfoDictionary(info, save_folder_.View(), target, &layout);
  if (read != MetainfoError::kNone) {
    SetChecking(false);
    info_error_text_ = MetainfoErrorText(read);
    return false;
  }

  SetName(layout.name);
  SetPieceLength(layout.piece_length);
  if (!SetPieceHashes(layout.hashes, layout.hash_bytes)) {
    SetChecking(false);
    info_error_text_ = MetainfoErrorText(MetainfoError::kBadPieceHashes);
    return false;
  }
  // The reader keeps these under the save folder. A folder that cannot be made is no reason to
  // refuse the torrent: it holds no data.
  for (const std::string& dir : layout.directories) engine::base::CreateDirectoryPath(dir, true);

  for (const InfoFile& file : layout.files) {
    FileEntry* entry = AddFileEntry(file.path, file.name, file.length);
    if (entry == nullptr) {
      SetChecking(false);
      info_error_text_ = "a file entry could not be made";
      return false;
    }
    if (old) {
      const FileEntry* before = old->GetFile(entry->index);
      if (before != nullptr && !before->path.IsEmpty() && engine::base::FileAccess(before->path.GetText(), 0) == 0) {
        entry->path.AssignStr(before->path);
        entry->final_path.AssignStr(before->final_path);
        entry->temporary_name = before->temporary_name;
      }
    }
    entry->ComputePieceSpan(piece_length_);
    entry->ApplyTemporaryName();
  }

  if (!BuildPieces(old.get())) {
    SetChecking(false);
    info_error_text_ = "the pieces could not be built";
    return false;
  }
  if (old) {
    old->total_length_ = 0;
    old->piece_length_ = 0;
    old->check_position_ = 0;
    old->cache_file_path_.Clear();
  }
  return true;
}

bool TPieces::LoadInfoHashDescriptor(std::string_view text) {
  info_error_text_ = "";
  InfoHashDescriptor descriptor;
  if (!ParseInfoHashDescriptor(text, &descriptor)) {
    info_error_text_ = MetainfoErrorText(MetainfoError::kBadDescriptor);
    return false;
  }
  // Blocks are numbered across the torrent; a piece length off the block size would let one
  // block straddle two pieces.
  if (descriptor.piece_length % kMetainfoBlockBytes != 0) {
    info_error_text_ = MetainfoErrorText(MetainfoError::kPieceLengthNotBlocks);
    return false;
  }
  Reset();
  if (torrent_ != nullptr) torrent_->SetDescriptorInfo(descriptor);
  // No piece hashes: nothing can be checked by SHA-1.
  SetChecking(false);
  SetPieceLength(descriptor.piece_length);
  SetPieceCount(descriptor.piece_count);
  SetCacheUnits(kDescriptorCacheUnits);
  SetPreallocateWhole(true);
  SetReadResume(true);
  cache_activity_time_ = engine::base::GetUptimeSeconds();
  last_trim_time_ = engine::base::EngineNowSeconds();
  if (descriptor.total_length <= 0) return true;

  const std::string_view target = owner_ != nullptr ? owner_->GetTargetFilePath() : std::string_view();
  std::string path =
      target.empty() ? std::string(save_folder_.View()) + std::string(kDescriptorFileName) : std::string(target);
  FileEntry* entry = AddFileEntry(path, "", descriptor.total_length);
  if (entry == nullptr) {
    info_error_text_ = "a file entry could not be made";
    return false;
  }
  entry->ComputePieceSpan(piece_length_);
  entry->ApplyTemporaryName();
  if (!BuildPieces(nullptr)) {
    info_error_text_ = "the pieces could not be built";
    return false;
  }
  return true;
}

}  // namespace engine::task
