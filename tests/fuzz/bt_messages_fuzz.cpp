// SPDX-License-Identifier: MIT
// Feeds any bytes to the peer-wire stream parser twice, once whole and once in chunks whose sizes
// come from the input, and checks that both give the same events and that every view and count
// stays in bounds. A crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/peers/bt_messages.hpp"

namespace {

using engine::peers::BtWireParser;
using engine::peers::RefusalClosesConnection;
using engine::peers::WireEvent;
using engine::peers::WireTorrentShape;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::uint8_t kHash[20] = {};

// One event reduced to comparable numbers (the data folded into a sum).
struct Seen {
  int kind;
  int raw_id;
  std::uint32_t index, begin, length;
  std::uint64_t sum;
  int refusal;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Run(const std::uint8_t* data, std::size_t size, const WireTorrentShape& shape, bool handshake,
                      std::size_t chunk) {
  BtWireParser parser(kHash, handshake);
  if (shape.piece_count >= 0) parser.SetShape(shape);
  std::vector<Seen> seen;
  std::size_t offset = 0;
  while (offset < size) {
    std::size_t n = chunk == 0 ? size - offset : std::min(chunk, size - offset);
    const std::uint8_t* p = data + offset;
    offset += n;
    for (;;) {
      std::size_t used = 0;
      const WireEvent ev = parser.Next(p, n, &used);
      Check(used <= n);
      p += used;
      n -= used;
      if (ev.kind == WireEvent::Kind::kNeedMore) {
        Check(n == 0);
        break;
      }
      Seen s{static_cast<int>(ev.kind), ev.raw_id, ev.index, ev.begin, ev.length, 0, static_cast<int>(ev.refusal)};
      if (ev.kind == WireEvent::Kind::kMessage && ev.data != nullptr) {
        Check(ev.length <= static_cast<std::uint32_t>(engine::peers::kMaxBlockLength) ||
              ev.id == engine::peers::BtMessageId::kBitfield);
        for (std::uint32_t i = 0; i < ev.length; ++i) s.sum = s.sum * 31 + ev.data[i];
      }
      seen.push_back(s);
      if (ev.kind == WireEvent::Kind::kRefused && RefusalClosesConnection(ev.refusal)) {
        // Refused for good: later bytes change nothing.
        std::size_t again = 0;
        Check(parser.Next(p, n, &again).refusal == ev.refusal && again == 0);
        return seen;
      }
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t chunk = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  WireTorrentShape shape;
  if (mode & 1)
    shape = WireTorrentShape{1 + (mode >> 2) % 40, 32768, static_cast<std::int64_t>((mode >> 2) % 40) * 32768 + 100};
  const bool handshake = (mode & 2) != 0;
  Check(Run(data, size, shape, handshake, 0) == Run(data, size, shape, handshake, chunk));
  return 0;
}
