// SPDX-License-Identifier: MIT
// Reads any input as a resume dictionary, a file-selection list, a cache record header and a
// block image. Whatever a reader accepts must lie inside the bounds it promises; the block bytes
// it points at are read whole, so that a pointer past the input is a sanitizer find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/task/resume_format.hpp"

namespace {

using namespace engine::task;

void Check(bool ok) {
  if (!ok) std::abort();
}

// 3 pieces of 256 KiB and one of 100000 bytes.
const PieceGeometry kGeometry{4, 262144, 3 * 262144 + 100000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<std::int64_t>(size);

  ResumeDictReader reader;
  if (reader.Parse(data, length)) {
    const std::uint8_t hash[kInfoHashBytes] = {};
    (void)reader.InfoHashAgrees(hash);
    StoredFileRecord record;
    (void)reader.FindFile("/save/a", "/save/b", &record);
    const std::uint8_t* bits = nullptr;
    std::int64_t bits_length = 0;
    if (!reader.GetBitfield(&bits, &bits_length)) bits = nullptr;
    for (const RestoredContext& c : reader.PieceContexts(kGeometry, bits, bits_length)) {
      Check(c.index >= 0 && c.index < kGeometry.count);
      Check(c.part > 0 && c.part < kGeometry.SizeOf(c.index) && c.part % kGeometry.UnitOf(c.index) == 0);
      Check(StoredContextFits(c.context, c.part));
    }
  }

  std::vector<std::string> skipped;
  (void)ParseFileSelection(data, length, &skipped);

  if (size >= static_cast<std::size_t>(kCacheRecordHeaderBytes)) {
    CacheRecordHeader header;
    if (ParseCacheRecordHeader(data, kGeometry, &header)) {
      Check(header.length >= 1 && header.index < kGeometry.count);
    }
  }

  for (std::int32_t piece_size : {262144, 100000}) {
    ParsedImage image;
    if (!ParseBlockImage(data, length, piece_size, &image)) continue;
    Check(!image.blocks.empty() && image.blocks.size() <= static_cast<std::size_t>(kImageMaxBlocks));
    std::size_t sum = 0;
    for (const ImageBlock& block : image.blocks) {
      Check(block.offset >= image.start && block.offset < piece_size && block.offset % 16384 == 0);
      for (int i = 0; i < 16384; ++i) sum += static_cast<unsigned char>(block.bytes[i]);
    }
    Check(sum <= 255u * 16384u * image.blocks.size());
  }
  return 0;
}
