// SPDX-License-Identifier: MIT
// Reads any bytes as a node cache file. A crash, a sanitizer report or an abort is a find; so is
// an accepted image whose table is not made of whole 26-byte entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/dht/kad_node_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::dht::NodeCacheContent content;
  if (!engine::dht::ParseNodeCacheImage(data, static_cast<std::int64_t>(size), content) &&
      (content.table.size() % engine::dht::kCompactNodeBytes != 0 || content.table.size() > size)) {
    std::abort();
  }
  return 0;
}
