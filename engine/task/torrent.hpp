// SPDX-License-Identifier: MIT
#pragma once
// `TTorrent`: the metainfo of one task — announce URL and tracker list, descriptive texts, the
// creation date, the code page of the texts and the 20-byte info-hash with its escaped and hex
// forms. It reads a torrent (or an info-hash descriptor) and hands the "info" dictionary to its
// piece store, `TPieces::ParseInfo`, which builds the files and pieces from it.
//
// Ownership: reference counted. The torrent holds a counted reference to its store and to a
// previous store whose data the new one takes over (released once the parse succeeded). A store
// and its torrent reference each other; the task breaks the cycle with `TPieces::DropTorrent`.
// The owner task is a plain pointer and must outlive every load.
// Threading: the owning task's thread only.
// Errors: `Load` and its steps return false for metainfo that cannot be used; `GetErrorText`
// says why. A "file://" source that is not a torrent also sets the task's status code 20211 and
// asks the task to stop.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/q_str.hpp"
#include "engine/base/q_str_list.hpp"
#include "engine/base/ref_object.hpp"
#include "engine/task/metainfo_reader.hpp"

namespace engine::base {
class QElement;
}

namespace engine::task {

class TPieces;
class PiecesOwner;

class TTorrent final : public engine::base::TRefObject {
 public:
  // Texts empty, hash zero, code page 0; references each non-null store.
  TTorrent(TPieces* pieces, PiecesOwner* owner, TPieces* previous);

  // Replaces the reference to the previous store (null clears it).
  void SetPieces(TPieces* previous);
  // The task's source key: a URL or an info-hash descriptor.
  void SetSourceText(std::string_view text);
  void SetTorrentBytes(const char* bytes, std::int64_t n);

  // The single entry point: a source text holding "$End$" is a descriptor; else without torrent
  // bytes the source is a URL; else the bytes are parsed.
  [[nodiscard]] bool Load();
  // Only "file://" sources are read ("http://Kademlia/" and other URLs give false at once).
  [[nodiscard]] bool LoadFromUrl(std::string_view url);
  [[nodiscard]] bool LoadFromBytes(const char* bytes, std::int64_t n);
  [[nodiscard]] bool ParseBytes(const char* bytes, std::int64_t n);
  [[nodiscard]] bool LoadInfoHashDescriptor(std::string_view text);
  // Reads a parsed torrent and fills the store; on failure the texts are reset.
  [[nodiscard]] bool ParseMetainfo(engine::base::QElement* root);
  // Empties the texts, the date, the hash and its texts and the tracker list (not the code page).
  void Reset();

  // Called by `TPieces::LoadInfoHashDescriptor`: the descriptor's hash and tracker.
  void SetDescriptorInfo(const InfoHashDescriptor& descriptor);

  std::int32_t GetCodePage() const { return fields_.code_page; }
  const engine::base::QStr& GetAnnounceUrl() const { return fields_.announce; }
  const engine::base::QStr& GetPublisher() const { return fields_.publisher; }
  const engine::base::QStr& GetPublisherUrl() const { return fields_.publisher_url; }
  const engine::base::QStr& GetComment() const { return fields_.comment; }
  std::int64_t GetCreationDate() const { return fields_.creation_date; }
  // 20 bytes, all zero while unknown.
  const std::uint8_t* GetInfoHash() const { return fields_.info_hash; }
  const engine::base::QStr& GetEscapedInfoHash() const { return escaped_info_hash_; }
  const engine::base::QStr& GetInfoHashText() const { return fields_.info_hash_text; }
  const engine::base::QStrList& GetTrackerList() const { return fields_.trackers; }
  const std::string& GetTorrentBytes() const { return torrent_bytes_; }
  const std::string& GetSourceText() const { return source_text_; }
  TPieces* GetPieces() const { return pieces_; }
  TPieces* GetPreviousPieces() const { return previous_; }
  // Why the last load failed ("" after a success).
  const char* GetErrorText() const { return error_text_; }

 private:
  ~TTorrent() override;

  void SetState(std::int32_t state);
  void Refuse(const char* why);

  MetainfoFields fields_;
  engine::base::QStr escaped_info_hash_;
  std::string torrent_bytes_;
  std::string source_text_;
  TPieces* pieces_ = nullptr;  // counted reference
  PiecesOwner* owner_ = nullptr;
  TPieces* previous_ = nullptr;  // counted reference, may be null
  const char* error_text_ = "";
};

}  // namespace engine::task
