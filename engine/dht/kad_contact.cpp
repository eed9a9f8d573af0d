// SPDX-License-Identifier: MIT
#include "engine/dht/kad_contact.hpp"

#include <cstring>

namespace engine::dht {

// Orders contacts and converts them to and from the 26-byte compact form. The address is copied as
// raw bytes because it is kept in network order, while the port is converted to and from host
// order.
int KadContact::Compare(const KadContact& other) const {
  const int by_id = id.Compare(other.id);
  if (by_id != 0) return by_id;
  if (ip == other.ip) return 0;
  return ip < other.ip ? -1 : 1;
}

void KadContact::WriteCompact(void* out) const {
  auto* b = static_cast<std::uint8_t*>(out);
  id.ToBytes(b);
  std::memcpy(b + 20, &ip, 4);
  b[24] = static_cast<std::uint8_t>(port >> 8);
  b[25] = static_cast<std::uint8_t>(port);
}

KadContact KadContact::ReadCompact(const void* bytes) {
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  KadContact c;
  c.id = KadId::FromBytes(b);
  std::memcpy(&c.ip, b + 20, 4);
  c.port = static_cast<std::uint16_t>((b[24] << 8) | b[25]);
  return c;
}

std::vector<KadContact> ReadCompactNodes(const void* bytes, std::size_t length, std::size_t limit) {
  std::vector<KadContact> out;
  if (bytes == nullptr) return out;
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  // `at` advances only after 26 bytes were found, so the unsigned subtraction cannot wrap. With 60
  // bytes, entries are read at 0 and 26, and the 8 bytes left at 52 end the loop.
  for (std::size_t at = 0; length - at >= kCompactNodeBytes && out.size() < limit; at += kCompactNodeBytes) {
    out.push_back(KadContact::ReadCompact(b + at));
  }
  return out;
}

}  // namespace engine::dht
