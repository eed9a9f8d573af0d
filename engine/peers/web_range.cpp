// SPDX-License-Identifier: MIT
#include "engine/peers/web_range.hpp"

#include <new>

#include "engine/base/block_pool.hpp"

namespace engine::peers {

// Builds block request records in raw bytes from the shared record pool and gives them back there,
// so a record must not go to `delete`. Freeing runs no destructor; three plain integers need none.
BlockRequest* NewBlockRequest(std::int32_t block, std::int32_t length, std::uint32_t stamp) {
  char* bytes = engine::base::RequestRecordPool().Alloc(static_cast<std::int32_t>(sizeof(BlockRequest)));
  if (bytes == nullptr) return nullptr;
  return new (bytes) BlockRequest{block, length, stamp};
}

void FreeBlockRequest(BlockRequest* request) {
  if (request != nullptr) engine::base::RequestRecordPool().Free(request);
}

void FreeBlockRequests(std::vector<BlockRequest*>& list) {
  for (BlockRequest* r : list) FreeBlockRequest(r);
  list.clear();
}

}  // namespace engine::peers
