// SPDX-License-Identifier: MIT
// Reads any input as a datagram from the LAN group, the way the exchange's drain does, and sorts
// it for a task of this engine, once as if it came from the address in its body and once from
// another host. An accepted datagram must build again to the same bytes (but the two the layout
// leaves at 0), and the exchange may act on it only when it came from the address it names, that
// address is usable and is not this engine's own. A crash, a sanitizer report or an abort is a
// find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/base/helpers.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/lan_datagram.hpp"

namespace {

using namespace engine::task;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::uint32_t kOwnIp = engine::base::MakeIPv4(192, 168, 1, 20);
constexpr std::int32_t kOwnPort = 6881;
const std::uint8_t kOwnHash[20] = {0x5a, 0x11, 0x3c, 0x7e, 0x90, 0x01, 0x22, 0x43, 0x64, 0x85,
                                   0xa6, 0xc7, 0xe8, 0x09, 0x2a, 0x4b, 0x6c, 0x8d, 0xae, 0xcf};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const LanParseResult parsed = ParseLanDatagram(data, size);
  if (parsed.error != LanParseError::kNone) {
    Check(size != kLanDatagramSize || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 0);
    return 0;
  }
  Check(size == kLanDatagramSize);
  const LanPeerDatagram& d = parsed.datagram;
  LanDatagramBytes again = BuildLanDatagram(d);
  again[10] = data[10];
  again[11] = data[11];
  Check(std::equal(again.begin(), again.end(), data));
  Check(d.IsQuery() == (d.kind == kLanQuery));

  const std::uint32_t other_host = d.ipv4 ^ 0x01000000u;
  for (const std::uint32_t sender : {d.ipv4, other_host}) {
    const LanVerdict verdict = ClassifyLanDatagram(d, sender, kOwnIp, kOwnPort, kOwnHash);
    if (verdict != LanVerdict::kForThisTask && verdict != LanVerdict::kForAnotherTask) continue;
    Check(d.ipv4 == sender);
    Check(engine::base::IsValidIPv4(d.ipv4) && engine::base::IsValidPort(d.port));
    Check(d.ipv4 != kOwnIp || d.port != kOwnPort);
    Check((verdict == LanVerdict::kForThisTask) == std::equal(d.info_hash.begin(), d.info_hash.end(), kOwnHash));
  }
  return 0;
}
