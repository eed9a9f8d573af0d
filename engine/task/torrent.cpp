// SPDX-License-Identifier: MIT
#include "engine/task/torrent.hpp"

#include <cstring>
#include <memory>

#include "engine/base/bencode.hpp"
#include "engine/task/base_work.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/work_with_peers.hpp"
#include "platform/file.hpp"

namespace engine::task {

using engine::base::QElement;
using engine::base::QStr;

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The whole file, bounded by kMaxTorrentFileBytes; false when it cannot be read or is larger.
bool ReadWholeFile(const std::string& path, std::string* out) {
  platform::File file;
  if (file.Open(path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) return false;
  const platform::FileResult size = file.Size();
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (!size || size.value < 0 || size.value > kMaxTorrentFileBytes) return false;
  out->assign(static_cast<std::size_t>(size.value), '\0');
  const platform::FileResult read = file.Read(out->data(), out->size());
  // A short read, as when the file shrinks after its size was taken, counts as failure. An empty
  // file succeeds with empty text, so the caller has to check the length.
  if (!read || read.value != size.value) return false;
  return true;
}

}  // namespace

TTorrent::TTorrent(TPieces* pieces, PiecesOwner* owner, TPieces* previous)
    : pieces_(pieces), owner_(owner), previous_(previous) {
  if (pieces_ != nullptr) pieces_->AddRef();
  if (previous_ != nullptr) previous_->AddRef();
}

TTorrent::~TTorrent() {
  if (previous_ != nullptr) previous_->Release();
  if (pieces_ != nullptr) pieces_->Release();
}

// The new reference is taken before the old one is dropped. If both are the same store, the
// reverse order could free it while it is still being passed in.
void TTorrent::SetPieces(TPieces* previous) {
  if (previous != nullptr) previous->AddRef();
  if (previous_ != nullptr) previous_->Release();
  previous_ = previous;
}

void TTorrent::SetSourceText(std::string_view text) { source_text_.assign(text); }

// Null or empty input clears the stored bytes, which makes the next Load treat the source text as
// a URL.
void TTorrent::SetTorrentBytes(const char* bytes, std::int64_t n) {
  if (bytes == nullptr || n <= 0) {
    torrent_bytes_.clear();
    return;
  }
  torrent_bytes_.assign(bytes, static_cast<std::size_t>(n));
}

// The order decides which input wins: a descriptor in the source text is used even when torrent
// bytes are set, and bytes win over a URL.
bool TTorrent::Load() {
  if (IsInfoHashDescriptor(source_text_)) return LoadInfoHashDescriptor(source_text_);
  if (torrent_bytes_.empty()) return LoadFromUrl(source_text_);
  return LoadFromBytes(torrent_bytes_.data(), static_cast<std::int64_t>(torrent_bytes_.size()));
}

bool TTorrent::LoadFromUrl(std::string_view url) {
  if (StartsWithNoCase(url, "http://Kademlia/")) return false;
  if (!StartsWithNoCase(url, "file://")) return false;
  std::string bytes;
  if (!ReadWholeFile(std::string(url.substr(7)), &bytes) || bytes.size() <= 2 ||
      !engine::base::IsDictionaryLeadByte(bytes[0])) {
    Refuse("the file of the source is not a torrent");
    // The status code and stop request belong to this first check. A file that passes it but fails
    // to parse only returns false from here.
    if (owner_ != nullptr) {
      owner_->SetTaskStatusCode(kStatusBadMetainfo);
      owner_->RequestTaskStop();
    }
    return false;
  }
  // The bytes are stored before parsing, so GetTorrentBytes returns them even if the parse fails,
  // and a later Load parses them without reading the file again.
  torrent_bytes_ = std::move(bytes);
  return LoadFromBytes(torrent_bytes_.data(), static_cast<std::int64_t>(torrent_bytes_.size()));
}

bool TTorrent::LoadFromBytes(const char* bytes, std::int64_t n) {
  if (bytes == nullptr || n <= 0) return false;
  // Set after the input check, so a call without bytes leaves the task's state alone.
  SetState(kStateLoadingMetainfo);
  return ParseBytes(bytes, n);
}

bool TTorrent::ParseBytes(const char* bytes, std::int64_t n) {
  // The old fields go first, so a refused torrent cannot leave the previous hash or trackers
  // behind. The torrent bytes are not touched, which keeps `bytes` valid when it points into them.
  Reset();
  if (bytes == nullptr || n <= 0 || !engine::base::IsDictionaryLeadByte(bytes[0])) {
    Refuse(MetainfoErrorText(MetainfoError::kNotDictionary));
    return false;
  }
  bool ok = false;
  {
    // The tree lives only inside this block and is freed before the state changes below.
    // ParseMetainfo borrows it and must keep no pointer into it.
    std::unique_ptr<QElement> root = engine::base::BencodeParse(bytes, n);
    if (root == nullptr) {
      Refuse("the torrent is not valid bencode");
    } else {
      ok = ParseMetainfo(root.get());
    }
  }
  SetState(kStateRunning);
  return ok;
}

bool TTorrent::ParseMetainfo(QElement* root) {
  const MetainfoError read = ReadMetainfo(root, &fields_);
  // Without an info dictionary the store could only refuse it too: nothing to hand on.
  if (read != MetainfoError::kNone) {
    Reset();
    Refuse(MetainfoErrorText(read));
    return false;
  }
  escaped_info_hash_ = PercentEncodeBytes(fields_.info_hash, kInfoHashSize);
  // The previous store is handed over along with the info dictionary so that the new store can
  // take over its data. Having no store counts as failure.
  const bool ok = pieces_ != nullptr && pieces_->ParseInfo(fields_.info, previous_);
  // The tree belongs to the caller and goes away after this call.
  fields_.info = nullptr;
  if (!ok) {
    // The reason is picked up before the reset; when it is empty, a general text stands in, so a
    // failure here does not end with a blank message.
    const char* why = pieces_ != nullptr ? pieces_->GetInfoErrorText() : "";
    Reset();
    Refuse(why[0] != '\0' ? why : MetainfoErrorText(MetainfoError::kNotDictionary));
    return false;
  }
  // The previous store is let go only now. After a failed parse it stays referenced, so another
  // attempt can still use it.
  SetPieces(nullptr);
  error_text_ = "";
  return true;
}

bool TTorrent::LoadInfoHashDescriptor(std::string_view text) {
  if (pieces_ == nullptr) return false;
  SetState(kStateLoadingMetainfo);
  // The store calls back into SetDescriptorInfo while it loads the descriptor, so it must point at
  // this torrent before the call below.
  if (pieces_->GetTorrent() != this) pieces_->SetTorrent(this);
  const bool ok = pieces_->LoadInfoHashDescriptor(text);
  error_text_ = ok ? "" : pieces_->GetInfoErrorText();
  SetState(kStateRunning);
  return ok;
}

// The reset has to come first, as it would wipe the values filled in here. The raw hash is copied
// next because the hex and escaped texts are both made from it. The descriptor's tracker becomes
// the announce URL and is also added to the tracker list.
void TTorrent::SetDescriptorInfo(const InfoHashDescriptor& descriptor) {
  Reset();
  std::memcpy(fields_.info_hash, descriptor.hash, kInfoHashSize);
  fields_.info_hash_text = InfoHashHexText(fields_.info_hash);
  escaped_info_hash_ = PercentEncodeBytes(fields_.info_hash, kInfoHashSize);
  fields_.announce.AssignBytes(descriptor.tracker.data(), static_cast<std::int64_t>(descriptor.tracker.size()));
  fields_.trackers.Add(fields_.announce.GetText(), fields_.announce.Length());
}

// The source text, torrent bytes, error text and store references stay, so Load can run again
// after a failure.
void TTorrent::Reset() {
  fields_.Clear();
  escaped_info_hash_.Clear();
}

void TTorrent::SetState(std::int32_t state) {
  if (owner_ != nullptr) owner_->SetTaskState(state);
}

// Keeps the pointer, not a copy, so the text must outlive its use through GetErrorText; string
// literals do. A temporary string's characters must not be passed.
void TTorrent::Refuse(const char* why) { error_text_ = why; }

}  // namespace engine::task
