// SPDX-License-Identifier: MIT
// Reads any input as a torrent: the top-level keys, then the info dictionary's layout under a save
// folder, and the same bytes as an info-hash descriptor. An accepted layout must keep every path
// inside the folder and its numbers consistent. A crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/bencode.hpp"
#include "engine/task/metainfo_reader.hpp"

namespace {

using namespace engine::task;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kFolder = "/save/dl/";

void CheckLayout(const InfoLayout& layout) {
  Check(layout.piece_length > 0 && layout.piece_length % kMetainfoBlockBytes == 0);
  Check(layout.total_length > 0);
  Check((layout.total_length - 1) / layout.piece_length + 1 == layout.piece_count);
  Check(layout.hash_bytes == layout.piece_count * kInfoHashSize);
  std::int64_t offset = 0;
  for (const InfoFile& f : layout.files) {
    Check(f.length >= 0 && f.offset == offset);
    offset += f.length;
    Check(IsPathUnder(f.path, kFolder));
  }
  Check(offset == layout.total_length);
  for (const std::string& dir : layout.directories) Check(IsPathUnder(dir, kFolder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  InfoHashDescriptor descriptor;
  if (ParseInfoHashDescriptor(text, &descriptor)) {
    Check(descriptor.piece_length > 0 && descriptor.total_length >= 0 && descriptor.piece_count >= 0);
  }

  std::unique_ptr<engine::base::QElement> root = engine::base::BencodeParse(data, static_cast<std::int64_t>(size));
  if (root == nullptr) return 0;
  MetainfoFields fields;
  if (ReadMetainfo(root.get(), &fields) != MetainfoError::kNone) return 0;
  Check(fields.info != nullptr && fields.info_hash_text.Length() == 2 * kInfoHashSize);
  Check(fields.trackers.GetCount() >= 1);
  InfoLayout layout;
  if (ReadInfoDictionary(fields.info, kFolder, {}, &layout) == MetainfoError::kNone) CheckLayout(layout);
  return 0;
}
