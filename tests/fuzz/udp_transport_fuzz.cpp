// SPDX-License-Identifier: MIT
// Two transport servers and the rendezvous double on the tests' simulated network: B listens, A
// connects and streams to B, and the input is a script of what happens on the wire meanwhile.
// Each step of the script moves the clock, lets the wire deliver, then acts on the datagrams
// waiting at A, B or the rendezvous double, or on the sockets, and lets everyone run.
//
// Input: one byte, odd when the connection is made before the script (else during it), then one
// op byte per step (low 3 bits the action, the rest its parameter p), some with arguments:
//   0 wait 1 + 5p ms (p 30: 3 s, 31: 31 s)    1 A sends (p + 1) * 97 bytes    2 B reads
//   3 change a byte of a waiting datagram: inbox p % 3 (A, B, rendezvous), resealed when p / 3
//     is odd; index, offset (2 bytes), xor mask
//   4 hold one back: inbox p % 3; index       5 p odd: release the held ones; else copy one of
//     inbox p / 2 % 3 to its end; index
//   6 inject: inbox p % 3, sender p / 3 % 4 (A, B, rendezvous, a stranger), resealed when
//     p >= 12; length (2 bytes), the bytes
//   7 sockets: A closes, B closes, A connects again once closed, or a few queries (p % 4)
//
// Checks: every datagram a server sends fits the layouts (1..8192 bytes; a peer packet carries a
// valid header and checksum); and while nothing but loss, copies and delays touched the path
// between A and B, and only a stranger injected datagrams, B reads a prefix of A's stream. A
// crash, a sanitizer report or an abort is a find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/base/udp_packets.hpp"
#include "engine/base/udp_transport.hpp"
#include "tests/engine/base/udp_server_pair.hpp"
#include "tests/engine/base/udp_sim_network.hpp"

namespace {

using namespace engine::base;
using testing::SimDatagram;
using testing::SimPort;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::uint32_t kIpA = MakeIPv4(192, 0, 2, 10);
const std::uint32_t kIpB = MakeIPv4(192, 0, 2, 11);
const std::uint32_t kIpRendezvous = MakeIPv4(192, 0, 2, 1);
const std::uint32_t kIpStranger = MakeIPv4(192, 0, 2, 66);
constexpr std::size_t kStreamBytes = 1 << 16;
// Simulated steps after the script, so that what it started can finish.
constexpr int kSettleSteps = 60;

std::uint8_t StreamByte(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 8)); }

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Harness : public testing::SimServerPair {
 public:
  explicit Harness(bool established) : SimServerPair(kIpA, kIpB, kIpRendezvous, 1) {
    net.tap = [](std::span<const std::uint8_t> bytes, std::uint32_t, std::int32_t) { CheckSent(bytes); };
    listener = b.Socket();
    Check(b.Bind(listener, testing::kService) == 0 && b.Listen(listener, 64) == 0);
    for (int i = 0; i < 3; ++i) Step();
    client = a.Socket();
    (void)a.Connect(client, UdpAddress{kIpB, testing::kService, testing::kIdB});
    // The handshake takes about 3 s of simulated time.
    for (int i = 0; established && i < 100 && (server == 0 || a.StateOf(client) != UdpState::kEstablished); ++i) {
      Step(100);
      Accept();
    }
  }

  // What a server sends is checked as it leaves (the rendezvous double's answers too: it speaks
  // the same layouts).
  static void CheckSent(std::span<const std::uint8_t> bytes) {
    Check(!bytes.empty() && bytes.size() <= kUdpMaxDatagram);
    if (bytes.size() >= kUdpControlBytes) {
      const std::uint32_t first = LoadBe32(bytes.data());
      if (first != 0 && (first & 0x80000000u) == 0 && first != kUdpRelayNoticeMark) {
        Check(DecodePeerHeader(bytes).has_value());
      }
    }
  }

  void RunStep(Input& in) {
    const std::uint8_t op = in.Byte();
    const std::uint8_t param = op >> 3;
    std::uint32_t ms = 5;
    if ((op & 7) == 0) ms = param < 30 ? 1 + param * 5u : (param == 30 ? 3'000 : 31'000);
    clock.Advance(ms);
    net.Deliver();
    switch (op & 7) {
      case 0:
        break;
      case 1:
        SendMore((param + 1u) * 97u);
        break;
      case 2:
        ReadAll();
        break;
      case 3:
        Tamper(param, in);
        break;
      case 4:
        Hold(param, in);
        break;
      case 5:
        CopyOrRelease(param, in);
        break;
      case 6:
        Inject(param, in);
        break;
      case 7:
        Sockets(param);
        break;
    }
    rendezvous.Process();
    a.RunPass();
    b.RunPass();
  }

  void Settle() {
    for (int i = 0; i < kSettleSteps; ++i) {
      SendMore(4096);
      ReadAll();
      Step();
    }
    ReadAll();
  }

  UdpSocketId listener = 0, client = 0, server = 0;

 private:
  struct Held {
    SimDatagram datagram;
    int inbox;
  };

  SimPort& Inbox(int which) { return which == 0 ? port_a : which == 1 ? port_b : rendezvous_port; }

  // The datagram `index` names in an inbox, or null when the inbox is empty.
  SimDatagram* Pick(int which, std::uint8_t index) {
    std::deque<SimDatagram>& inbox = Inbox(which).inbox;
    return inbox.empty() ? nullptr : &inbox[index % inbox.size()];
  }

  void SendMore(std::size_t n) {
    if (a.StateOf(client) != UdpState::kEstablished) return;
    std::vector<std::uint8_t> chunk;
    for (std::size_t i = sent_; i < std::min(kStreamBytes, sent_ + n); ++i) chunk.push_back(StreamByte(i));
    const std::int32_t took = a.Send(client, chunk);
    if (took > 0) sent_ += static_cast<std::size_t>(took);
  }

  // Only A's connection carries the stream; one a stranger made is closed.
  void Accept() {
    while (server == 0) {
      UdpAddress from;
      const UdpSocketId accepted = b.Accept(listener, &from);
      if (accepted == 0) return;
      if (from.ip == kIpA) {
        server = accepted;
      } else {
        (void)b.CloseSocket(accepted);
      }
    }
  }

  void ReadAll() {
    Accept();
    if (server == 0) return;
    std::uint8_t buffer[3000];
    for (int reads = 0; reads < 64; ++reads) {
      const std::int32_t n = b.Recv(server, buffer);
      if (n <= 0) break;
      Check(static_cast<std::size_t>(n) <= sizeof buffer);
      for (std::int32_t i = 0; i < n; ++i) {
        if (clean_) Check(received_ < sent_ && buffer[i] == StreamByte(received_));
        ++received_;
      }
    }
  }

  // A peer packet rewritten for its receiver: length, the receiver's id block and the checksum.
  static void Reseal(std::vector<std::uint8_t>& bytes, const UdpPeerId& receiver) {
    if (bytes.size() < kUdpHeaderBytes) return;
    StoreBe32(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    const UdpIdBlock block = MakeIdBlock(receiver);
    std::copy(block.begin(), block.end(), bytes.begin() + 20);
    SealPeerPacket(bytes);
  }

  static const UdpPeerId& IdOf(int inbox) { return inbox == 0 ? testing::kIdA : testing::kIdB; }

  void Tamper(std::uint8_t param, Input& in) {
    const int which = param % 3;
    SimDatagram* d = Pick(which, in.Byte());
    const std::uint16_t at = in.Word();
    const std::uint8_t mask = in.Byte() | 1;
    if (d == nullptr || d->bytes.empty()) return;
    d->bytes[at % d->bytes.size()] ^= mask;
    if ((param / 3) % 2 == 1 && which < 2) Reseal(d->bytes, IdOf(which));
    clean_ = false;
  }

  void Hold(std::uint8_t param, Input& in) {
    const int which = param % 3;
    std::deque<SimDatagram>& inbox = Inbox(which).inbox;
    const std::uint8_t index = in.Byte();
    if (inbox.empty() || held_.size() >= 64) return;
    const auto it = inbox.begin() + static_cast<std::ptrdiff_t>(index % inbox.size());
    held_.push_back(Held{std::move(*it), which});
    inbox.erase(it);
  }

  void CopyOrRelease(std::uint8_t param, Input& in) {
    if (param % 2 == 1) {
      for (Held& h : held_) Inbox(h.inbox).inbox.push_back(std::move(h.datagram));
      held_.clear();
      return;
    }
    const int which = (param / 2) % 3;
    if (SimDatagram* d = Pick(which, in.Byte())) Inbox(which).inbox.push_back(SimDatagram(*d));
  }

  void Inject(std::uint8_t param, Input& in) {
    const int which = param % 3;
    const int from = (param / 3) % 4;
    const std::size_t length = in.Word() % 1600;
    SimDatagram d;
    for (std::size_t i = 0; i < length && !in.Empty(); ++i) d.bytes.push_back(in.Byte());
    if (d.bytes.empty()) return;
    if (param >= 12 && which < 2) Reseal(d.bytes, IdOf(which));
    switch (from) {
      case 0:
        d.from_ip = kIpA;
        d.from_port = testing::kSimUdpPort;
        break;
      case 1:
        d.from_ip = kIpB;
        d.from_port = testing::kSimUdpPort;
        break;
      case 2:
        d.from_ip = kIpRendezvous;
        d.from_port = testing::kSimRendezvousPort;
        break;
      default:
        d.from_ip = kIpStranger;
        d.from_port = testing::kSimUdpPort;
        break;
    }
    if (from != 3) clean_ = false;
    Inbox(which).inbox.push_back(std::move(d));
  }

  void Sockets(std::uint8_t param) {
    switch (param % 4) {
      case 0:
        (void)a.CloseSocket(client);
        clean_ = false;  // what is still in flight may be lost
        break;
      case 1:
        if (server != 0) (void)b.CloseSocket(server);
        clean_ = false;
        break;
      case 2:
        if (a.StateOf(client) == UdpState::kClosed) {
          // A fresh connection: B's reader starts over with it.
          client = a.Socket();
          (void)a.Connect(client, UdpAddress{kIpB, testing::kService, testing::kIdB});
          server = 0;
          clean_ = false;
        }
        break;
      case 3: {
        UdpAddress name;
        (void)a.GetSockName(client, &name);
        (void)b.Readable(listener);
        (void)a.Writable(client);
        break;
      }
    }
  }

  std::size_t sent_ = 0;
  std::size_t received_ = 0;
  bool clean_ = true;
  std::vector<Held> held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Harness harness((data[0] & 1) != 0);
  Input in(data + 1, size - 1);
  // Bounded whatever the input: one step per op, at most this many.
  for (int steps = 0; steps < 512 && !in.Empty(); ++steps) harness.RunStep(in);
  harness.Settle();
  return 0;
}
