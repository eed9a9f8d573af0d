// SPDX-License-Identifier: MIT
#include "tools/rendezvous_double/rendezvous_double.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tools::rendezvous {

namespace {

// The type words are compared with, or written at, offset 12 in host order; Load32 and Store32 do
// the byte swapping.
constexpr std::uint32_t kRegistration = 2;
constexpr std::uint32_t kBatch = 3;
constexpr std::uint32_t kBatchReply = 0x80000003;
constexpr std::uint32_t kRelayNotice = 0x33333333;
constexpr std::uint32_t kEchoPort = 0xFFFFFFFF;
constexpr std::size_t kBatchHeader = 48;
constexpr std::size_t kEntry = 16;
// Caps an accepted batch at 48 + 16 * 13 = 256 bytes, well below the receive buffer.
constexpr std::uint32_t kMaxEntries = 13;
// One entry already makes 48 + 16 = 64 bytes, so padding is added only when a batch finds no
// target.
constexpr std::size_t kMinReply = 64;
constexpr std::size_t kMaxDatagram = 8192;

std::uint32_t Load32(const std::uint8_t* p) {
  // Each byte is widened before its shift: a plain uint8_t promotes to int, where a top byte of
  // 0x80 or more would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Addresses are in network order in memory: copied byte for byte.
std::uint32_t LoadIp(const std::uint8_t* p) {
  std::uint32_t ip;
  std::memcpy(&ip, p, 4);
  return ip;
}
void StoreIp(std::uint8_t* p, std::uint32_t ip) { std::memcpy(p, &ip, 4); }

// True for an empty span as well, so callers check the length themselves.
bool Zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool IsAddressForm(const std::array<std::uint8_t, 8>& id) { return id[0] == 0 && id[1] == 0; }

}  // namespace

// Walks the text once with from_chars, which takes explicit bounds, so the view needs no
// terminating zero. ":0" is refused, which leaves port 0 in a result to mean that no port was
// given.
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint e;
  std::uint8_t octets[4];
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    // No signs, no empty parts, at most three digits each.
    if (ec != std::errc() || next == p || next - p > 3 || value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
    p = next;
  }
  std::memcpy(&e.ip, octets, 4);
  if (p == end) return e;
  if (*p != ':') return std::nullopt;
  ++p;
  unsigned port = 0;
  const auto [next, ec] = std::from_chars(p, end, port);
  // `next != end` refuses trailing text, and the digit limit also counts leading zeros: "00082"
  // gives 82, "000082" is refused.
  if (ec != std::errc() || next != end || next == p || next - p > 5 || port == 0 || port > 65535) {
    return std::nullopt;
  }
  e.port = static_cast<std::int32_t>(port);
  return e;
}

std::string FormatEndpoint(const Endpoint& e) {
  std::uint8_t o[4];
  std::memcpy(o, &e.ip, 4);
  // The longest text is 15 characters of address, a colon and 11 of a negative int, 27 in all plus
  // the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", o[0], o[1], o[2], o[3], e.port);
  return text;
}

const char* KindName(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::kRegistration:
      return "registration";
    case DatagramKind::kProbe:
      return "probe";
    case DatagramKind::kBatch:
      return "batch";
    case DatagramKind::kIgnored:
      break;
  }
  return "ignored";
}

std::string FormatLogLine(const LoggedDatagram& d) {
  std::string line = std::to_string(d.tick_ms) + " " + FormatEndpoint(d.from) + " " + KindName(d.kind) + " " +
                     std::to_string(d.bytes.size()) + " ";
  static constexpr char kHex[] = "0123456789abcdef";
  // Only the hex is cut at 64 bytes; the length printed before it remains that of the whole
  // datagram.
  for (std::size_t i = 0; i < d.bytes.size() && i < 64; ++i) {
    line += kHex[d.bytes[i] >> 4];
    line += kHex[d.bytes[i] & 15];
  }
  return line;
}

RendezvousDouble::RendezvousDouble(engine::base::UdpDatagramPort& port, engine::base::UdpClock& clock)
    : port_(port), clock_(clock) {}

// Due replies go out before new datagrams are read, so a reply held back during this call waits
// for a later one. Delays therefore depend on the caller calling again, and replies sent from the
// queue do not add to the result.
int RendezvousDouble::Process() {
  const std::uint32_t now = clock_.TickMs();
  for (auto it = held_.begin(); it != held_.end();) {
    // The signed difference survives the wrap of the 32-bit tick: now 0xFFFFFFFB and due 5 give
    // -10, not yet due. It holds while the two are less than 2^31 ms apart.
    if (static_cast<std::int32_t>(now - it->due_ms) < 0) {
      ++it;
      continue;
    }
    SendNow(it->bytes, it->to);
    it = held_.erase(it);
  }
  buffer_.resize(kMaxDatagram);
  int read = 0;
  for (;;) {
    Endpoint from;
    const std::int32_t n = port_.ReceiveFrom(buffer_, &from.ip, &from.port);
    if (n <= 0) break;
    ++read;
    // The span points into `buffer_`, which the next receive overwrites; whatever must outlive
    // this call is copied out of it.
    OnDatagram(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)), from);
  }
  return read;
}

std::optional<RendezvousDouble::Registration> RendezvousDouble::Registered(
    std::span<const std::uint8_t, 8> peer_id) const {
  PeerId key;
  std::copy(peer_id.begin(), peer_id.end(), key.begin());
  const auto it = registrations_.find(key);
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

// The handlers read fixed offsets without checking lengths, so the size tests here are what keeps
// those reads inside the datagram. A batch of one entry is 64 bytes, the same as a registration;
// the type word tells them apart.
DatagramKind RendezvousDouble::Classify(std::span<const std::uint8_t> d) const {
  if (d.size() == 8 && Zero(d)) return DatagramKind::kProbe;
  if (d.size() < kBatchHeader || !Zero(d.first(12))) return DatagramKind::kIgnored;
  const std::uint32_t type = Load32(d.data() + 12);
  if (type == kRegistration && d.size() == 64) return DatagramKind::kRegistration;
  if (type == kBatch) {
    // The count is checked in 64 bits: a huge n must not wrap into a size that fits.
    const std::uint64_t n = Load32(d.data() + 44);
    if (n >= 1 && n <= kMaxEntries && kBatchHeader + kEntry * n == d.size()) return DatagramKind::kBatch;
  }
  return DatagramKind::kIgnored;
}

void RendezvousDouble::OnDatagram(std::span<const std::uint8_t> d, const Endpoint& from) {
  LoggedDatagram entry{clock_.TickMs(), from, Classify(d), std::vector<std::uint8_t>(d.begin(), d.end())};
  if (on_datagram) on_datagram(entry);
  // Saved first because `entry` may be moved into the log below.
  const DatagramKind kind = entry.kind;
  // With a limit of 0 the loop below would go on popping an empty deque, so logging is skipped
  // altogether.
  if (log_limit > 0) {
    while (log_.size() >= log_limit) log_.pop_front();
    log_.push_back(std::move(entry));
  }
  switch (kind) {
    case DatagramKind::kRegistration:
      OnRegistration(d, from);
      return;
    case DatagramKind::kProbe:
      OnProbe(from);
      return;
    case DatagramKind::kBatch:
      OnBatch(d, from);
      return;
    case DatagramKind::kIgnored:
      ++counts.ignored;
      return;
  }
}

void RendezvousDouble::OnRegistration(std::span<const std::uint8_t> d, const Endpoint& from) {
  ++counts.registrations;
  Registration r;
  r.observed = from;
  r.local = Endpoint{LoadIp(d.data() + 32), static_cast<std::int32_t>(Load32(d.data() + 36))};
  std::copy(d.begin() + 16, d.begin() + 28, r.id_block.begin());
  r.last_seen_ms = clock_.TickMs();
  PeerId key;
  std::copy(d.begin() + 16, d.begin() + 24, key.begin());
  // A repeated registration replaces the earlier one, so a peer that comes back from another port
  // is found at its new address. This happens before the switch is tested: an unanswered peer can
  // still be looked up.
  registrations_[key] = r;
  if (!switches.answer_registrations) return;
  Endpoint report = from;
  if (switches.reported) {
    report.ip = switches.reported->ip;
    if (switches.reported->port != 0) report.port = switches.reported->port;
  }
  std::vector<std::uint8_t> answer(8);
  StoreIp(answer.data(), report.ip);
  Store32(answer.data() + 4, static_cast<std::uint32_t>(report.port));
  Reply(std::move(answer), from);
}

void RendezvousDouble::OnProbe(const Endpoint& from) {
  ++counts.probes;
  // A probe carries no id, so the sender is recognised by its source address alone; every
  // registration seen from there is refreshed.
  for (auto& [key, r] : registrations_) {
    if (r.observed == from) r.last_seen_ms = clock_.TickMs();
  }
}

// An exact observed port wins at once; a local port match is only kept as a fallback, the first in
// key order. The pointer leads into `registrations_`.
const RendezvousDouble::Registration* RendezvousDouble::Lookup(const PeerId& target) const {
  if (!IsAddressForm(target)) {
    const auto it = registrations_.find(target);
    return it == registrations_.end() ? nullptr : &it->second;
  }
  const std::uint32_t ip = LoadIp(target.data() + 2);
  // Big-endian port: bytes 0x13 0x88 give 19 * 256 + 136 = 5000.
  const std::int32_t port = target[6] << 8 | target[7];
  const Registration* by_local_port = nullptr;
  for (const auto& [key, r] : registrations_) {
    if (r.observed.ip != ip) continue;
    if (r.observed.port == port) return &r;
    if (r.local.port == port && by_local_port == nullptr) by_local_port = &r;
  }
  return by_local_port;
}

void RendezvousDouble::OnBatch(std::span<const std::uint8_t> d, const Endpoint& from) {
  ++counts.batches;
  const std::uint32_t n = Load32(d.data() + 44);
  std::vector<std::uint8_t> reply(kBatchHeader, 0);
  Store32(reply.data() + 12, kBatchReply);
  std::copy(d.begin() + 16, d.begin() + 32, reply.begin() + 16);  // id block and batch number
  // Counts entries, not targets: 13 known address-form targets yield 26 entries and a reply of 464
  // bytes.
  std::uint32_t count = 0;
  const auto add = [&](std::uint32_t ip, std::uint32_t port, const std::uint8_t* peer_id) {
    std::uint8_t e[kEntry] = {};
    StoreIp(e, ip);
    Store32(e + 4, port);
    std::memcpy(e + 8, peer_id, 8);
    reply.insert(reply.end(), e, e + kEntry);
    ++count;
  };
  std::vector<Endpoint> notify;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = d.data() + kBatchHeader + kEntry * i;
    PeerId target;
    std::memcpy(target.data(), e + 8, 8);
    const Registration* r = Lookup(target);
    if (r == nullptr) continue;
    if (IsAddressForm(target)) add(0, kEchoPort, target.data());
    // `add` takes the first 8 bytes of the id block, which are the peer id, so an address-form
    // request learns the real id here.
    add(r->observed.ip, static_cast<std::uint32_t>(r->observed.port), r->id_block.data());
    // A target listed twice in the batch gets two entries and two notices.
    notify.push_back(r->observed);
  }
  // Written last, once the count is known; `data()` is fetched again because the inserts may have
  // moved the buffer.
  Store32(reply.data() + 44, count);
  if (reply.size() < kMinReply) reply.resize(kMinReply, 0);
  Reply(std::move(reply), from);
  // Notices do not pass through Reply, so `silent` is tested here too. For the same reason they
  // are neither dropped nor delayed: with a delay set they leave before the batch reply.
  if (!switches.relay_notices || switches.silent) return;
  for (const Endpoint& to : notify) {
    std::uint8_t notice[32] = {};
    Store32(notice, kRelayNotice);
    std::copy(d.begin() + 16, d.begin() + 28, notice + 4);
    StoreIp(notice + 20, from.ip);
    Store32(notice + 24, static_cast<std::uint32_t>(from.port));
    ++counts.relay_notices;
    SendNow(notice, to);
  }
}

void RendezvousDouble::Reply(std::vector<std::uint8_t> bytes, const Endpoint& to) {
  if (switches.silent) return;
  // Address reports and batch replies share this counter: with `drop_every` 3, the third, sixth
  // and ninth are lost. Silent replies are not counted.
  ++replies_;
  if (switches.drop_every > 0 && replies_ % switches.drop_every == 0) {
    ++counts.replies_dropped;
    return;
  }
  if (switches.delay_ms > 0) {
    // The sum may wrap past 2^32; the comparison in Process allows for that.
    held_.push_back(Held{clock_.TickMs() + switches.delay_ms, std::move(bytes), to});
    return;
  }
  SendNow(bytes, to);
}

void RendezvousDouble::SendNow(std::span<const std::uint8_t> bytes, const Endpoint& to) {
  // Chosen at the moment of sending, so held replies and relay notices follow the switch as well.
  engine::base::UdpDatagramPort& out = switches.answer_port != nullptr ? *switches.answer_port : port_;
  // Would-block and errors are a lost datagram, as on a real network.
  (void)out.SendTo(bytes, to.ip, to.port);
}

}  // namespace tools::rendezvous
