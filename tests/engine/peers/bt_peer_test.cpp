// SPDX-License-Identifier: MIT
#include "engine/peers/bt_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "platform/net.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;
using engine::base::RefPtr;
using test_support::WaitFor;

using Bytes = std::vector<std::uint8_t>;

// Drives a TBTPeer over loopback sockets and checks the bytes it puts on the wire and the state it
// reaches. FakeTask answers the peer's questions about pieces, blocks and identities from plain
// fields, so a test steers the peer by setting those fields and reads the outcome from others.
// BtPeerTest links the two ends: ConnectOut or AcceptIn opens the connection, RemoteSend writes
// raw bytes from the remote end, and the pumping helpers run the peer until it has read or
// answered them. Nothing moves in the peer unless a test pumps it, and a case that builds a new
// peer must first drop remote_ and zero sent_. The one plain TEST checks UdpTransportId without a
// connection.
constexpr std::int64_t kPieceLength = 32768;
constexpr std::int64_t kPieceCount = 3;
// 2 * 32768 + 20000 = 85536 bytes, so piece 2 holds one full 16384-byte block and a tail block of
// 3616 bytes.
constexpr std::int64_t kTotalLength = 2 * kPieceLength + 20000;

const std::uint32_t kRemoteIp = engine::base::MakeIPv4(127, 0, 0, 2);

// Appends the high byte first; the cast keeps the low eight bits of each shift, so 13 becomes 00
// 00 00 0D.
void PutBe32(std::uint32_t v, Bytes& out) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One wire message: [length][id][payload].
Bytes Message(std::uint8_t id, const Bytes& payload = {}) {
  Bytes m;
  // The length prefix counts the id byte as well as the payload but not itself: an unchoke is 00
  // 00 00 01 01, five bytes in all.
  PutBe32(static_cast<std::uint32_t>(payload.size() + 1), m);
  m.push_back(id);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes Fields(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values) PutBe32(v, b);
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Shorter text leaves zero bytes at the end and longer text is cut at 20 bytes. The copy stops at
// the first zero character, so ids with zero bytes inside need patching afterwards.
std::array<std::uint8_t, 20> PeerIdOf(const char* text) {
  std::array<std::uint8_t, 20> id{};
  std::memcpy(id.data(), text, std::min<std::size_t>(std::strlen(text), 20));
  return id;
}

// A task over an in-memory torrent of three pieces (the last one short).
class FakeTask final : public BtPeerTask {
 public:
  FakeTask() {
    info_hash.fill(0xAB);
    own_id = PeerIdOf("..Tv-own-peer-id-0001");
    // The leading zero byte cannot come through PeerIdOf, whose strlen would stop there. Both
    // bytes must be in place before BuildHandshake copies the id.
    own_id[0] = 0x00;
    own_id[1] = 0x01;
    BuildHandshake(info_hash.data(), own_id.data(), handshake.data());
    content.resize(kTotalLength);
    // Neighbouring blocks get different bytes, because i / 256 grows by 64 every 16384 bytes, so a
    // block served from the wrong offset shows up in a comparison. The pattern repeats after 65536
    // bytes: piece 2 starts like piece 0.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    // The task starts out complete, ready to serve; Downloading() clears this for the tests that
    // fetch blocks.
    have.assign(kPieceCount, true);
  }

  // ---- PeerTask
  std::int64_t GetNow() const override { return engine::base::EngineNowSeconds(); }
  bool IsSizeKnown() const override { return size_known; }
  bool IsDownloadComplete() const override {
    return std::all_of(have.begin(), have.end(), [](bool b) { return b; });
  }
  bool IsP2PEnabled() const override { return true; }
  // Far more than the 85536 bytes of the torrent, so the budgets do not hold back a transfer in
  // these tests.
  std::int64_t GetDownloadBudget() const override { return 1 << 30; }
  std::int64_t GetUploadBudget() const override { return 1 << 30; }
  void AddDownloadedBytes(std::int64_t n) override { downloaded += n; }
  void CountSendingPeer() override {}

  // ---- PickerTask
  bool IsPieceStoreReady() const override { return true; }
  bool IsEndGame() const override { return false; }
  bool IsRandomOrder() const override { return false; }
  bool IsWebStartWindow() const override { return false; }
  std::int64_t BlockingReadPiece() const override { return -1; }
  bool IsPieceWanted(std::int64_t piece) override { return !HasPiece(piece); }
  bool UpdatePieceInProgress(std::int64_t, bool) override { return true; }
  bool IsPieceNeeded(std::int64_t piece) const override { return !HasPiece(piece); }
  bool HasBlock(std::int64_t piece, std::int32_t offset, std::int32_t) const override {
    // Blocks are numbered across the whole torrent: piece 1 at offset 16384 gives (32768 + 16384)
    // / 16384 = block 3. The lookup goes by `stored`, not by `have`, so a test can mark a block as
    // delivered by pushing an entry.
    const std::int64_t block = (piece * kPieceLength + offset) / 16384;
    return std::any_of(stored.begin(), stored.end(), [&](const Stored& s) { return s.block == block; });
  }
  std::int32_t GetPieceState(std::int64_t piece, std::int32_t* stored_bytes) const override {
    *stored_bytes = 0;
    return static_cast<std::int32_t>(PieceSize(piece));
  }
  const std::vector<std::int64_t>& PartialPieces() const override { return partial; }
  const std::vector<PickerFile>& Files() const override { return files; }
  std::int64_t RandomStartPiece() override { return 0; }
  std::uint32_t StartIndex() override { return 0; }
  bool IsReturned(const PeerBlockRequest& r) const override {
    return std::any_of(returned.begin(), returned.end(), [&](const PeerBlockRequest& x) { return x.block == r.block; });
  }
  void ReturnRequest(const PeerBlockRequest& r) override { returned.push_back(r); }
  // Hands nothing back, so requests given to ReturnRequest stay in `returned`, where a test can
  // count them.
  std::int32_t TakeReturnedRequests(const std::vector<std::uint8_t>&, std::int32_t,
                                    std::vector<PeerBlockRequest>&) override {
    return 0;
  }

  // ---- BtPeerTask
  const std::uint8_t* Handshake() const override { return handshake.data(); }
  WireTorrentShape Shape() const override {
    // With the size unknown the peer gets a default shape and no bitfield from CopyHaveBitfield;
    // both must agree with what HasPiece reports.
    if (!size_known) return WireTorrentShape{};
    return WireTorrentShape{kPieceCount, kPieceLength, kTotalLength};
  }
  void CopyHaveBitfield(std::vector<std::uint8_t>& out) const override {
    out.clear();
    if (!size_known) return;
    out.assign(BitfieldBytes(kPieceCount), 0);
    for (std::int64_t p = 0; p < kPieceCount; ++p) {
      // Piece 0 is the highest bit of the first byte, so three held pieces give 0xE0. With no
      // pieces the result is still one zero byte, not an empty vector.
      if (have[static_cast<std::size_t>(p)]) out[static_cast<std::size_t>(p / 8)] |= 0x80u >> (p % 8);
    }
  }
  // 48 bytes reach to the end of the info-hash: 20 for the protocol name with its length byte, 8
  // reserved, 20 of hash. The reserved bytes are left out of the comparison because they may
  // differ between clients.
  bool IsIncomingForTask(QStreamSocket& connection) override {
    return connection.GetReceivedLength() >= 48 &&
           std::memcmp(connection.GetReceivedData(), handshake.data(), 20) == 0 &&
           std::memcmp(connection.GetReceivedData() + 28, handshake.data() + 28, 20) == 0;
  }
  bool IsRejectedPeerId(const std::uint8_t* peer_id) const override {
    return std::memcmp(peer_id, own_id.data(), 20) == 0;
  }
  // Makes a new entry on every call, even for an address seen before, so the size of `added` tells
  // how often the peer asked. The returned pointer is borrowed; `added` holds the reference that
  // keeps the entry alive.
  TPeerId* FindOrAddPeer(std::uint32_t ipv4, std::int32_t port) override {
    RefPtr<TPeerId> p = RefPtr<TPeerId>::Adopt(new TPeerId());
    p->type = kPeerBitTorrent;
    p->ipv4 = ipv4;
    p->port = port;
    added.push_back(p);
    return p.get();
  }
  bool IsPeerIdConnected(const TPeerObject*, const std::uint8_t* peer_id, std::uint32_t, bool) const override {
    return std::any_of(connected_ids.begin(), connected_ids.end(), [&](const std::array<std::uint8_t, 20>& id) {
      return std::memcmp(id.data(), peer_id, 20) == 0;
    });
  }
  void NoteHandshakeAddress(std::uint32_t) override {}
  void SetSourcePieceCount(const TPeerId&, std::int32_t count) override { source_piece_count = count; }
  bool IsNatTraversalWanted() const override { return nat_traversal; }
  const engine::base::QProxyInfo* Proxy() const override { return nullptr; }
  bool IsHttpCamouflage() const override { return camouflage; }
  std::int32_t ActivePeerTarget() const override { return 20; }
  bool OthersHaveOutput(const TPeerObject*) const override { return false; }
  bool HasPiece(std::int64_t piece) const override {
    // The range check comes before the index into `have`, so any piece number from the wire may be
    // passed in.
    return size_known && piece >= 0 && piece < kPieceCount && have[static_cast<std::size_t>(piece)];
  }
  std::int32_t ReadBlock(std::int64_t piece, std::int32_t begin, std::int32_t length, std::uint8_t* out) override {
    // A range that ends exactly at the piece end is allowed. For piece 2, 16384 + 3616 = 20000
    // passes while 16384 + 16384 = 32768 gives -1. HasPiece goes first because PieceSize makes no
    // sense for a piece outside the torrent.
    if (!HasPiece(piece) || begin < 0 || begin + length > PieceSize(piece)) return -1;
    std::memcpy(out, content.data() + piece * kPieceLength + begin, static_cast<std::size_t>(length));
    return length;
  }
  StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data, TPeerId*) override {
    // A block is recorded only when the configured result accepts it, and from then on HasBlock
    // reports it as present. `have` stays as it was, so the piece never becomes complete through
    // stored blocks.
    if (store_result == StoredBlock::kAccepted) stored.push_back({block, Bytes(data, data + length)});
    return store_result;
  }
  void OnBlockDelivered(const TPeerObject*, std::int64_t block, std::int32_t) override { delivered.push_back(block); }
  void AddBitTorrentPayload(std::int64_t n) override { bt_payload += n; }
  void AddWastedPayload(std::int64_t n) override { wasted += n; }

  static std::int64_t PieceSize(std::int64_t piece) {
    // For the last piece this is min(32768, 85536 - 65536) = 20000.
    return std::min(kPieceLength, kTotalLength - piece * kPieceLength);
  }

  struct Stored {
    std::int64_t block;
    Bytes bytes;
  };

  std::array<std::uint8_t, 20> info_hash{};
  std::array<std::uint8_t, 20> own_id{};
  std::array<std::uint8_t, kHandshakeLength> handshake{};
  Bytes content;
  std::vector<bool> have;
  bool size_known = true;
  bool camouflage = false;
  bool nat_traversal = false;
  StoredBlock store_result = StoredBlock::kAccepted;
  std::vector<std::array<std::uint8_t, 20>> connected_ids;
  std::vector<RefPtr<TPeerId>> added;
  std::vector<PeerBlockRequest> returned;
  std::vector<Stored> stored;
  std::vector<std::int64_t> delivered;
  std::vector<std::int64_t> partial;
  std::vector<PickerFile> files{PickerFile{0, kPieceCount, kTotalLength, 0, false}};
  std::int64_t downloaded = 0;
  std::int64_t bt_payload = 0;
  std::int64_t wasted = 0;
  // -1 means no count was reported yet, which sets it apart from a reported count of zero.
  std::int32_t source_piece_count = -1;
};

// A peer under test, a listener on 127.0.0.2 and the test's own end of the connection, which
// speaks raw bytes. Time is the manual clock's.
class BtPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.StartClockThread();
    // The listener must be open before a test calls Source(), which copies port_ into the entry.
    port_ = test_support::ListenOnFreePort(listener_, kRemoteIp);
    ASSERT_NE(port_, 0);
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
  }

  void AdvanceSeconds(std::int64_t n) {
    const std::int64_t target = engine::base::EngineNowSeconds() + n;
    clock_.AdvanceMs(static_cast<std::uint32_t>(n * 1000));
    // The engine clock follows the manual one with a delay, through the clock thread, so a Pump()
    // right after AdvanceMs could still see the old time. The wait ensures that time limits are
    // judged at the new second.
    ASSERT_TRUE(WaitFor([&] { return engine::base::EngineNowSeconds() >= target; }));
  }

  // The close count decides on the HTTP preamble, and the score has a part in the choice of
  // transport; 50 goes over TCP here, while the UDP test passes 20.
  RefPtr<TPeerId> Source(std::int32_t close_count = 0, std::int32_t score = 50) {
    RefPtr<TPeerId> s = RefPtr<TPeerId>::Adopt(new TPeerId());
    s->type = kPeerBitTorrent;
    s->ipv4 = kRemoteIp;
    s->port = port_;
    s->score = score;
    s->close_count = close_count;
    return s;
  }

  // One pass of both pumps; false when the peer ended.
  bool Pump() { return peer_->ProcessDownload() && peer_->ProcessUpload(); }

  // Connects the peer out to the listener and accepts the connection as the remote end.
  void ConnectOut(std::int32_t close_count = 0) {
    source_ = Source(close_count);
    ASSERT_TRUE(peer_->Connect(source_.get()));
    ASSERT_TRUE(WaitFor([&] {
      // Accept gives null until the connection arrives, so it is tried again on each pass while
      // the peer is pumped. A remote_ left from an earlier case would skip the accept and leave
      // the test talking to the old connection.
      if (!remote_) remote_.reset(listener_.Accept());
      return Pump() && remote_ != nullptr;
    }));
  }

  // The remote connects in; the peer adopts the accepted socket.
  void AcceptIn(bool camouflaged = false) {
    client_ = std::make_unique<QStreamSocket>();
    ASSERT_TRUE(client_->Connect(kRemoteIp, port_, false, nullptr, 0, nullptr));
    std::unique_ptr<QStreamSocket> accepted;
    ASSERT_TRUE(WaitFor([&] {
      if (!accepted) accepted.reset(listener_.Accept());
      return accepted != nullptr && client_->IsConnected();
    }));
    // The flag is set by hand, without a preamble from the client, and has to be there before the
    // peer takes the socket and answers in OnConnected.
    accepted->SetCamouflaged(camouflaged);
    // release() gives up ownership here, so the fixture must not touch the accepted socket again
    // except through the peer.
    ASSERT_TRUE(peer_->AttachSocket(accepted.release()));
    ASSERT_TRUE(peer_->OnConnected());
    // The connecting end becomes remote_, which lets the sending and reading helpers serve both
    // directions of connection.
    remote_ = std::move(client_);
  }

  void RemoteSend(const Bytes& bytes) {
    ASSERT_GE(remote_->Send(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    // A send with no data pushes on what is still queued. A 16 KB block may not fit in one go, so
    // this repeats until nothing is pending.
    ASSERT_TRUE(WaitFor([&] { return remote_->Send(nullptr, 0) >= 0 && remote_->GetSendPendingLength() == 0; }));
    sent_ += bytes.size();
  }

  // Pumps until the peer has read everything the remote sent; false when the peer ended.
  bool PumpUntilTaken() {
    bool alive = true;
    WaitFor([&] {
      alive = Pump();
      // An ended peer stops the wait before its socket is asked. The raw count covers all bytes
      // read since the connection began, which is why it is compared with the running total and
      // not with the last message.
      return !alive || peer_->GetSocket()->GetBytesReceivedRaw() >= sent_;
    });
    // One more pass lets the peer act on bytes that came in with the last read, before the test
    // looks at its state.
    return alive && Pump();
  }

  // Pumps until the remote holds `n` bytes from the peer (or the peer ended); takes them.
  Bytes RemoteRead(std::size_t n) {
    WaitFor([&] {
      const bool alive = Pump();
      // The remote reads even in the pass in which the peer ended, so that bytes sent just before
      // the end are still collected.
      remote_->Receive(0);
      return !alive || static_cast<std::size_t>(remote_->GetReceivedLength()) >= n;
    });
    const auto* data = reinterpret_cast<const std::uint8_t*>(remote_->GetReceivedData());
    // When the wait ends early the result is shorter than `n`; callers notice through the size or
    // the comparison of the content.
    const std::size_t got = std::min<std::size_t>(n, static_cast<std::size_t>(remote_->GetReceivedLength()));
    Bytes out(data, data + got);
    // Only the returned bytes are removed, so whatever follows stays for the next read. The copy
    // into `out` comes first because `data` points into the receive buffer.
    remote_->Consume(static_cast<std::int32_t>(got), false);
    return out;
  }

  // Everything the peer sends within a few passes, for "nothing was sent" checks.
  std::size_t RemotePending() {
    // There is no event to wait for when nothing should arrive, so a fixed number of passes gives
    // the peer its chance to send. The bytes found are counted, not consumed.
    for (int i = 0; i < 20; ++i) Pump();
    remote_->WaitReadable(0);
    remote_->Receive(0);
    return static_cast<std::size_t>(std::max(remote_->GetReceivedLength(), 0));
  }

  Bytes RemoteHandshake(const char* id = "-RM0001-remote-peer1") {
    const auto peer_id = PeerIdOf(id);
    Bytes hs(kHandshakeLength);
    BuildHandshake(task_.info_hash.data(), peer_id.data(), hs.data());
    return hs;
  }

  // An outgoing connection through the handshake, with the peer's opening bytes read.
  void Handshaken() {
    ConnectOut();
    ASSERT_EQ(RemoteRead(kHandshakeLength).size(), kHandshakeLength);
    RemoteSend(RemoteHandshake());
    // The peer sends a bitfield only when the size is known: 5 bytes of header plus 1 byte for
    // three pieces. Every opening byte is read here, so a later RemoteRead starts at the first
    // message the test itself provokes.
    const std::size_t bitfield = task_.size_known ? 5 + BitfieldBytes(kPieceCount) : 0;
    ASSERT_EQ(RemoteRead(bitfield + kInterestedUnchoke.size()).size(), bitfield + kInterestedUnchoke.size());
    ASSERT_EQ(peer_->GetLinkState(), kLinkConnected);
  }

  // A connection to a remote that has every piece, unchoked us and holds our first requests.
  // The task has none of the pieces.
  std::vector<std::array<std::uint32_t, 3>> Downloading() {
    // This has to come before the handshake, since the peer announces the task's pieces in its
    // opening bytes and later asks only for pieces that are needed.
    task_.have.assign(kPieceCount, false);
    Handshaken();
    RemoteSend(Message(5, {0xE0}) + Message(1));
    std::vector<std::array<std::uint32_t, 3>> requests;
    const Bytes wire = RemoteRead(2 * kRequestMessageLength);
    // The bound drops an incomplete message at the end, so a short read yields fewer requests, and
    // callers check the count.
    for (std::size_t at = 0; at + kRequestMessageLength <= wire.size(); at += kRequestMessageLength) {
      // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
      // function that returns a vector. 13 is the id byte plus three 4-byte fields, which start at
      // offsets 5, 9 and 13.
      EXPECT_EQ(Be32(&wire[at]), 13u);
      EXPECT_EQ(wire[at + 4], 6);
      requests.push_back({Be32(&wire[at + 5]), Be32(&wire[at + 9]), Be32(&wire[at + 13])});
    }
    return requests;
  }

  // Takes the payload from the task's own content, so it serves both as the expected reply and as
  // valid data from the remote. The header is 13 bytes: length, id, index and begin. The range
  // must lie within the 85536 bytes of content.
  Bytes PieceMessage(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    const auto* from = task_.content.data() + index * kPieceLength + begin;
    return Message(7, Fields({index, begin}) + Bytes(from, from + length));
  }

  test_support::ManualClockSource clock_;
  // Declared after clock_, which it points to, and ahead of the sockets and the peer. Members are
  // destroyed in reverse order, so peer_ goes before the task_ it was built with, and the clock
  // goes last.
  test_support::ScopedClockSource scoped_{&clock_};
  FakeTask task_;
  QStreamSocket listener_;
  std::int32_t port_ = 0;
  RefPtr<TPeerId> source_;
  RefPtr<TBTPeer> peer_;
  std::unique_ptr<QStreamSocket> client_;
  std::unique_ptr<QStreamSocket> remote_;
  // Bytes the remote has sent on the current connection. It must go back to zero with each new
  // connection, because the peer's socket starts its own count afresh.
  std::uint64_t sent_ = 0;
};

TEST_F(BtPeerTest, handshake_in_two_parts_is_taken_and_answered_with_bitfield_then_interested_and_unchoke) {
  ConnectOut();
  const Bytes ours = RemoteRead(kHandshakeLength);
  EXPECT_EQ(ours, Bytes(task_.handshake.begin(), task_.handshake.end()));

  const Bytes theirs = RemoteHandshake();
  // 40 bytes end inside the info-hash, which covers bytes 28 to 47, so the peer cannot judge the
  // handshake yet and has to keep the part it holds.
  RemoteSend(Bytes(theirs.begin(), theirs.begin() + 40));
  ASSERT_TRUE(PumpUntilTaken());
  EXPECT_EQ(peer_->GetLinkState(), kLinkConnecting);

  RemoteSend(Bytes(theirs.begin() + 40, theirs.end()));
  const Bytes opening = RemoteRead(6 + kInterestedUnchoke.size());
  const Bytes bitfield_then_ten = Message(5, {0xE0}) + Bytes(kInterestedUnchoke.begin(), kInterestedUnchoke.end());
  EXPECT_EQ(opening, bitfield_then_ten);
  EXPECT_EQ(peer_->GetLinkState(), kLinkConnected);
  // The step is still choked although the peer has unchoked the remote, because the remote has not
  // unchoked it. Interested goes out even though this task has every piece.
  EXPECT_EQ(peer_->GetStep(), kStepChoked);
  EXPECT_FALSE(peer_->State().am_choking);
  EXPECT_TRUE(peer_->State().am_interested);
  EXPECT_TRUE(peer_->State().peer_choking);
}

TEST_F(BtPeerTest, refused_handshakes_end_the_connection) {
  const struct {
    const char* name;
    std::size_t offset;  // a byte changed in the remote's handshake (kHandshakeLength: none)
    bool own_id;
    bool already_connected;
  } cases[] = {
      {"wrong info-hash", 30, false, false},
      {"wrong protocol name", 5, false, false},
      {"our own peer id", kHandshakeLength, true, false},
      {"peer id connected already", kHandshakeLength, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this ConnectOut would keep the previous case's connection, as it accepts only when
    // remote_ is empty.
    remote_.reset();
    sent_ = 0;
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
    task_.connected_ids.clear();
    ConnectOut();
    RemoteRead(kHandshakeLength);
    // Sending the task's own handshake back gives the peer an id that IsRejectedPeerId knows as
    // its own, under a matching info-hash.
    Bytes hs = c.own_id ? Bytes(task_.handshake.begin(), task_.handshake.end()) : RemoteHandshake();
    // XOR with a nonzero value changes the byte whatever it was. Offset 30 falls in the info-hash
    // and offset 5 in the protocol name.
    if (c.offset < kHandshakeLength) hs[c.offset] ^= 0x5A;
    if (c.already_connected) task_.connected_ids.push_back(PeerIdOf("-RM0001-remote-peer1"));
    RemoteSend(hs);
    EXPECT_TRUE(WaitFor([&] { return !Pump(); }));
    EXPECT_EQ(peer_->GetLinkState(), kLinkIdle);
    EXPECT_FALSE(peer_->GetSocket()->IsOpen());
  }
}

TEST_F(BtPeerTest, handshake_time_limit_counts_twelve_seconds_from_the_connection) {
  AcceptIn();
  RemoteRead(kHandshakeLength);
  const Bytes theirs = RemoteHandshake();
  RemoteSend(Bytes(theirs.begin(), theirs.begin() + 20));
  ASSERT_TRUE(PumpUntilTaken());
  // The limit is inclusive: with exactly kBtHandshakeTimeout seconds gone the peer lives on, and
  // one second later it ends. The 20 bytes already received do not complete the handshake.
  AdvanceSeconds(kBtHandshakeTimeout);
  EXPECT_TRUE(Pump());
  AdvanceSeconds(1);
  EXPECT_FALSE(Pump());
  EXPECT_EQ(peer_->GetLinkState(), kLinkIdle);
}

TEST_F(BtPeerTest, connect_time_limit_ends_a_connect_that_never_completes) {
  // A listener whose accept queue is full drops further connection attempts, so the peer's connect
  // stays under way.
  int error = 0;
  const platform::SocketHandle full = platform::OpenSocket(platform::SocketKind::kStream, &error);
  // Port 0 lets the system choose a free port, which GetLocalEndpoint then reads back for both
  // connects.
  ASSERT_TRUE(platform::BindSocket(full, platform::Ipv4Endpoint{kRemoteIp, 0}, &error));
  platform::Ipv4Endpoint where{};
  ASSERT_TRUE(platform::GetLocalEndpoint(full, &where, &error));
  ASSERT_TRUE(platform::ListenSocket(full, 0, &error));
  QStreamSocket filler;
  ASSERT_TRUE(filler.Connect(kRemoteIp, where.port, false, nullptr, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return filler.IsConnected(); }));

  source_ = Source();
  source_->port = where.port;
  ASSERT_TRUE(peer_->Connect(source_.get()));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Pump());
  // Confirms that the connect is really still pending; had it completed, the steps below would
  // measure the handshake limit instead.
  ASSERT_FALSE(peer_->GetSocket()->IsConnected());
  AdvanceSeconds(kBtConnectTimeout);
  EXPECT_TRUE(Pump());
  AdvanceSeconds(1);
  EXPECT_FALSE(Pump());
  platform::CloseSocket(full);
}

TEST_F(BtPeerTest, bitfield_length_and_spare_bits_are_checked_once_the_size_is_known) {
  // 0xA0 is 1010 0000, pieces 0 and 2, hence a count of 2. 0xF0 also sets bit 3, a piece that a
  // torrent of three does not have. With the size unknown there is no length to check against, so
  // E0 80 is kept and counts 3 + 1 = 4.
  const struct {
    const char* name;
    bool size_known;
    Bytes bits;
    bool kept;
    std::int32_t count;
  } cases[] = {
      {"right length", true, {0xA0}, true, 2},
      {"too long, size known", true, {0xE0, 0x00}, false, 0},
      {"too long, size unknown", false, {0xE0, 0x80}, true, 4},
      {"spare bit set", true, {0xF0}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.reset();
    sent_ = 0;
    // Must be set before the new peer's handshake, because Handshaken() uses it to work out how
    // many opening bytes to expect.
    task_.size_known = c.size_known;
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
    Handshaken();
    RemoteSend(Message(5, c.bits));
    if (c.kept) {
      ASSERT_TRUE(PumpUntilTaken());
      EXPECT_EQ(peer_->State().remote_piece_count, c.count);
      EXPECT_EQ(peer_->State().count_at_bitfield, c.count);
      EXPECT_EQ(task_.source_piece_count, c.count);
    } else {
      EXPECT_TRUE(WaitFor([&] { return !Pump(); }));
    }
  }
}

TEST_F(BtPeerTest, choke_and_unchoke_move_the_step) {
  Handshaken();
  RemoteSend(Message(1));
  ASSERT_TRUE(PumpUntilTaken());
  EXPECT_EQ(peer_->GetStep(), kStepUnchoked);
  EXPECT_EQ(peer_->State().choked_since, 0);

  RemoteSend(Message(0));
  ASSERT_TRUE(PumpUntilTaken());
  EXPECT_EQ(peer_->GetStep(), kStepChoked);
  // choked_since is zero while the remote has us unchoked and holds a time once it chokes us.
  EXPECT_NE(peer_->State().choked_since, 0);

  RemoteSend(Message(1));
  ASSERT_TRUE(PumpUntilTaken());
  EXPECT_EQ(peer_->GetStep(), kStepUnchoked);

  EXPECT_TRUE(peer_->Choke());
  // Our own choke also moves the step, although the remote still has us unchoked; Unchoke() brings
  // it back.
  EXPECT_EQ(peer_->GetStep(), kStepChoked);
  EXPECT_EQ(RemoteRead(5), Message(0));
  EXPECT_TRUE(peer_->Unchoke());
  EXPECT_EQ(peer_->GetStep(), kStepUnchoked);
  EXPECT_EQ(RemoteRead(5), Message(1));
}

TEST_F(BtPeerTest, a_request_is_served_as_one_exact_piece_message) {
  Handshaken();
  RemoteSend(Message(6, Fields({1, 16384, 16384})));
  const Bytes piece = RemoteRead(13 + 16384);
  EXPECT_EQ(piece, PieceMessage(1, 16384, 16384));
  EXPECT_TRUE(peer_->RemoteRequests().empty());
  // Counts payload only: the 13 header bytes are not part of the 16384.
  EXPECT_EQ(peer_->State().sent_since_check, 16384);

  // The short last piece: its tail block is served to its end.
  RemoteSend(Message(6, Fields({2, 16384, 20000 - 16384})));
  EXPECT_EQ(RemoteRead(13 + 20000 - 16384), PieceMessage(2, 16384, 20000 - 16384));
}

TEST_F(BtPeerTest, a_request_past_the_piece_end_ends_the_connection_without_data) {
  Handshaken();
  RemoteSend(Message(6, Fields({2, 16384, 16384})));  // the last piece holds 20000 bytes
  EXPECT_TRUE(WaitFor([&] { return !Pump(); }));
  remote_->Receive(0);
  // The length can be zero or negative once the connection is closed, so both count as no data.
  // Handshaken() has already taken the opening bytes, and anything left would be an answer to the
  // request.
  EXPECT_LE(remote_->GetReceivedLength(), 0);
}

TEST_F(BtPeerTest, requests_while_we_choke_and_cancelled_requests_are_not_served) {
  Handshaken();
  ASSERT_TRUE(peer_->Choke());
  ASSERT_EQ(RemoteRead(5), Message(0));
  RemoteSend(Message(6, Fields({0, 0, 16384})));
  ASSERT_TRUE(PumpUntilTaken());
  // A request that arrives while we choke is dropped at once, not kept for a later unchoke.
  EXPECT_TRUE(peer_->RemoteRequests().empty());

  ASSERT_TRUE(peer_->Unchoke());
  ASSERT_EQ(RemoteRead(5), Message(1));
  RemoteSend(Message(6, Fields({0, 0, 16384})) + Message(8, Fields({0, 0, 16384})));
  // Only the receive side is pumped until both messages are in. A full Pump() could serve the
  // request before its cancel was read, and the test would then depend on timing.
  ASSERT_TRUE(peer_->ProcessDownload());
  ASSERT_TRUE(WaitFor([&] { return peer_->ProcessDownload() && peer_->GetSocket()->GetBytesReceivedRaw() >= sent_; }));
  EXPECT_TRUE(peer_->RemoteRequests().empty());
  EXPECT_EQ(RemotePending(), 0u);
}

TEST_F(BtPeerTest, the_remote_request_queue_is_bounded) {
  Handshaken();
  Bytes many;
  // The offset differs in each request, so none is a duplicate of another, and the length of 1
  // keeps every one within piece 0.
  for (std::uint32_t i = 0; i < kMaxRemoteRequests + 100; ++i) many = many + Message(6, Fields({0, i, 1}));
  RemoteSend(many);
  // Only the receive pump runs, so nothing is served while the requests pile up.
  ASSERT_TRUE(WaitFor([&] { return peer_->ProcessDownload() && peer_->GetSocket()->GetBytesReceivedRaw() >= sent_; }));
  EXPECT_EQ(peer_->RemoteRequests().size(), kMaxRemoteRequests);
  // Stamps count arrivals from 0, so a last stamp of kMaxRemoteRequests - 1 shows that the
  // earliest requests were kept and the 100 beyond the bound were turned away.
  EXPECT_EQ(peer_->RemoteRequests().back().stamp, static_cast<std::int64_t>(kMaxRemoteRequests - 1));
}

TEST_F(BtPeerTest, a_block_in_several_reads_is_stored_whole_and_keeps_its_request_fresh) {
  const auto requests = Downloading();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (std::array<std::uint32_t, 3>{0, 0, 16384}));
  EXPECT_EQ(requests[1], (std::array<std::uint32_t, 3>{0, 16384, 16384}));
  // Copied by value, since the entry in the picker changes as data comes in.
  const std::int64_t first_stamp = peer_->Picker().Outstanding().at(0).stamp;

  const Bytes block = PieceMessage(0, 0, 16384);
  // 13 is the message header, so this part carries the first 1000 bytes of the block.
  RemoteSend(Bytes(block.begin(), block.begin() + 13 + 1000));
  ASSERT_TRUE(PumpUntilTaken());
  AdvanceSeconds(5);
  RemoteSend(Bytes(block.begin() + 13 + 1000, block.begin() + 13 + 9000));
  ASSERT_TRUE(PumpUntilTaken());
  EXPECT_TRUE(task_.stored.empty());
  EXPECT_TRUE(peer_->TransferState().piece_in_progress);
  // Data that arrives for a block moves its request's stamp to the current time, here five seconds
  // on, even though the block is unfinished and nothing has been stored.
  EXPECT_EQ(peer_->Picker().Outstanding().at(0).stamp, first_stamp + 5);

  RemoteSend(Bytes(block.begin() + 13 + 9000, block.end()));
  ASSERT_TRUE(PumpUntilTaken());
  ASSERT_EQ(task_.stored.size(), 1u);
  EXPECT_EQ(task_.stored[0].block, 0);
  // The stored bytes begin after the 13-byte header and join all three parts in order.
  EXPECT_EQ(task_.stored[0].bytes, Bytes(block.begin() + 13, block.end()));
  EXPECT_EQ(task_.bt_payload, 16384);
  EXPECT_EQ(task_.delivered, std::vector<std::int64_t>{0});
  EXPECT_FALSE(peer_->TransferState().piece_in_progress);
}

TEST_F(BtPeerTest, flushing_pending_requests_does_not_send_requests_in_flight_again) {
  ASSERT_EQ(Downloading().size(), 2u);
  EXPECT_TRUE(peer_->FlushPendingRequests());
  EXPECT_EQ(RemotePending(), 0u);
  // Both requests are already on the wire, so the flush finds nothing to send and the total stays
  // at two.
  EXPECT_EQ(peer_->Picker().RequestsSent(), 2);
}

TEST_F(BtPeerTest, a_choke_cancels_and_returns_our_requests) {
  ASSERT_EQ(Downloading().size(), 2u);
  RemoteSend(Message(0));
  const Bytes cancels = RemoteRead(2 * kRequestMessageLength);
  // Each cancel repeats the index, offset and length of its request, in the order in which the
  // requests went out.
  EXPECT_EQ(cancels, Message(8, Fields({0, 0, 16384})) + Message(8, Fields({0, 16384, 16384})));
  EXPECT_TRUE(peer_->Picker().Outstanding().empty());
  EXPECT_EQ(task_.returned.size(), 2u);
}

TEST_F(BtPeerTest, a_block_another_connection_delivered_is_cancelled_here_and_its_late_copy_dropped) {
  ASSERT_EQ(Downloading().size(), 2u);
  // End game: another connection delivered block 1 (piece 0, offset 16384) to the store.
  task_.stored.push_back({1, Bytes(16384, 0)});
  ASSERT_TRUE(peer_->DropDeliveredBlock(1, 16384));
  EXPECT_EQ(RemoteRead(kRequestMessageLength), Message(8, Fields({0, 16384, 16384})));
  const auto& outstanding = peer_->Picker().Outstanding();
  EXPECT_TRUE(std::none_of(outstanding.begin(), outstanding.end(), [](const auto& r) { return r.block == 1; }));
  // The remote had already sent it: the copy is dropped and the connection stays.
  RemoteSend(PieceMessage(0, 16384, 16384));
  ASSERT_TRUE(PumpUntilTaken());
  // The one entry is the block the test pushed itself; the late copy must not add a second, and
  // its 16384 bytes go to the wasted count.
  EXPECT_EQ(task_.stored.size(), 1u);
  EXPECT_EQ(task_.wasted, 16384) << "counted as wasted";
  EXPECT_EQ(peer_->GetLinkState(), kLinkConnected);
}

TEST_F(BtPeerTest, what_the_store_makes_of_a_block_decides_whether_the_connection_stays) {
  const struct {
    const char* name;
    StoredBlock result;
    bool twice;  // the block comes a second time, after it was stored
    bool kept;
  } cases[] = {
      {"accepted, then the late copy", StoredBlock::kAccepted, true, true},
      {"not needed", StoredBlock::kNotNeeded, false, true},
      {"bad data", StoredBlock::kBadData, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.reset();
    sent_ = 0;
    // A block left from the previous case would make HasBlock report it as present, and the new
    // peer would not start from an empty store.
    task_.stored.clear();
    task_.store_result = c.result;
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
    Downloading();
    RemoteSend(PieceMessage(0, 0, 16384));
    if (c.twice) RemoteSend(PieceMessage(0, 0, 16384));
    if (c.kept) {
      ASSERT_TRUE(PumpUntilTaken());
      // kNotNeeded leaves the store empty and the connection up. In the first case the block is
      // sent twice, and the count of one shows that the second copy was not stored.
      EXPECT_EQ(task_.stored.size(), c.result == StoredBlock::kAccepted ? 1u : 0u);
    } else {
      EXPECT_TRUE(WaitFor([&] { return !Pump(); }));
    }
  }
}

TEST_F(BtPeerTest, unknown_and_malformed_messages_are_skipped_and_oversized_ones_end_the_connection) {
  // In the last two cases the announced length is far larger than what is sent, so the peer has to
  // end the connection from the header alone instead of waiting for the body. 131073 + 9 adds the
  // id byte and the two 4-byte fields in front of the block data. The numbers are one above 512
  // KiB and 128 KiB.
  const struct {
    const char* name;
    Bytes bytes;
    bool kept;
  } cases[] = {
      {"keep-alive", Bytes{0, 0, 0, 0}, true},
      {"interested, not interested", Message(2) + Message(3, {7, 7}), true},
      {"ids 9 and 20 with payload", Message(9, {0x1A, 0xE1}) + Message(20, Text("d1:md6:ut_pexi1eee")), true},
      {"have of the wrong length", Message(4, Fields({1, 2})), true},
      {"length 524289", Fields({524289}) + Bytes{7}, false},
      {"block of 131073 bytes", Fields({131073 + 9}) + Bytes{7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.reset();
    sent_ = 0;
    task_.have.assign(kPieceCount, false);
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
    Handshaken();
    // A have behind the case's bytes shows that the stream stayed in step.
    RemoteSend(c.bytes + Message(4, Fields({1})));
    if (c.kept) {
      ASSERT_TRUE(PumpUntilTaken());
      EXPECT_TRUE(peer_->Picker().RemoteHas(1));
      EXPECT_EQ(peer_->State().last_have_index, 1);
    } else {
      EXPECT_TRUE(WaitFor([&] { return !Pump(); }));
    }
  }
}

TEST_F(BtPeerTest, outgoing_camouflage_preamble_follows_the_switch_and_the_close_count) {
  // With the switch on, the preamble goes out at close counts 0 and 3. With it off, counts 1 and 4
  // bring it and 0 and 2 do not. Among the cases with a preamble, the User-Agent line appears at
  // counts 0 and 4 and is absent at 1 and 3.
  const struct {
    bool switch_on;
    std::int32_t close_count;
    bool preamble;
    bool user_agent;
  } cases[] = {
      {true, 0, true, true},   {true, 3, true, false}, {false, 0, false, false},
      {false, 1, true, false}, {false, 4, true, true}, {false, 2, false, false},
  };
  // The Host line carries the address bytes read as a little-endian number: 127.0.0.2 is 2 << 24 | 127.
  const std::string host = "Host: " + std::to_string((2u << 24) | 127u) + ":";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "switch " << c.switch_on << " close count " << c.close_count);
    remote_.reset();
    sent_ = 0;
    task_.camouflage = c.switch_on;
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
    ConnectOut(c.close_count);
    const Bytes hs(task_.handshake.begin(), task_.handshake.end());
    if (!c.preamble) {
      // Finding the handshake as the very first bytes proves that nothing was sent ahead of it.
      EXPECT_EQ(RemoteRead(kHandshakeLength), hs);
      continue;
    }
    std::string expected = "GET / HTTP/1.0\r\n";
    if (c.user_agent) expected += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
    // The port is sent as a remainder: 50000 would appear as 50000 - 7 * 6881 = 1833.
    expected += host + std::to_string(port_ % 6881) + "\r\n\r\n";
    EXPECT_EQ(RemoteRead(expected.size() + kHandshakeLength), Text(expected) + hs);

    // An engine on the other end answers with an HTTP head in front of its handshake.
    RemoteSend(Text("HTTP/1.0 200 OK\r\nConnection: Close\r\n\r\n") + RemoteHandshake());
    // The read pumps the peer through the HTTP head and the handshake behind it; its opening bytes
    // come only after both were taken.
    RemoteRead(6 + kInterestedUnchoke.size());
    EXPECT_EQ(peer_->GetLinkState(), kLinkConnected);
  }
}

TEST_F(BtPeerTest, no_preamble_goes_over_the_udp_transport) {
  task_.nat_traversal = true;
  task_.camouflage = true;
  source_ = Source(0, 20);  // not preferred, close count 0: the UDP transport
  // Connect reports failure and the link stays idle, yet the peer has chosen the UDP transport; it
  // does not fall back to TCP, and so the listener below has nothing to accept.
  EXPECT_FALSE(peer_->Connect(source_.get()));
  EXPECT_TRUE(peer_->OverUdpTransport());
  EXPECT_EQ(peer_->GetLinkState(), kLinkIdle);
  std::unique_ptr<QStreamSocket> nobody(listener_.Accept());
  EXPECT_EQ(nobody, nullptr);
}

TEST(UdpTransportIdTest, takes_the_address_part_middle_or_address_form_of_the_source) {
  const std::uint32_t ip = engine::base::MakeIPv4(10, 1, 2, 3);
  using Id = std::array<std::uint8_t, 20>;
  using TransportId = std::array<std::uint8_t, 8>;
  Id engine_peer{0x00, 0x01, 'T', 'v', 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 'U', 'D', 'P', 0};
  Id address_only{};  // as a compact tracker reply leaves it: the IPv4 and the port at 14..19
  // The address is copied as it lies in memory, which puts 10, 1, 2, 3 at bytes 14 to 17, the same
  // order as in the expected ids.
  std::memcpy(address_only.data() + 14, &ip, 4);
  address_only[18] = 0x1A;
  address_only[19] = 0xE1;
  Id other_address = address_only;
  other_address[17] ^= 1;
  const struct {
    const char* name;
    Id peer_id;
    TransportId expected;
  } cases[] = {
      {"a known peer id: its bytes 8..15", engine_peer, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"address-only: its bytes 12..19", address_only, {0, 0, 10, 1, 2, 3, 0x1A, 0xE1}},
      {"address-only for another address: bytes 8..15", other_address, {0, 0, 0, 0, 0, 0, 10, 1}},
      {"no peer id: the address form of the source", Id{}, {0, 0, 10, 1, 2, 3, 0x1A, 0xE2}},
  };
  for (const auto& c : cases) {
    RefPtr<TPeerId> source = RefPtr<TPeerId>::Adopt(new TPeerId());
    source->ipv4 = ip;
    // One more than the port inside address_only, so the last byte tells where the result came
    // from: E1 from the peer id, E2 from the source's own port.
    source->port = 0x1AE2;
    source->peer_id = c.peer_id;
    EXPECT_EQ(UdpTransportId(*source), c.expected) << c.name;
  }
}

TEST_F(BtPeerTest, an_accepted_camouflaged_connection_gets_the_http_reply_before_our_handshake) {
  const struct { bool camouflaged; } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camouflaged);
    remote_.reset();
    sent_ = 0;
    peer_ = RefPtr<TBTPeer>::Adopt(new TBTPeer(&task_));
    AcceptIn(c.camouflaged);
    remote_->WaitReadable(1);
    const Bytes hs(task_.handshake.begin(), task_.handshake.end());
    if (!c.camouflaged) {
      EXPECT_EQ(RemoteRead(kHandshakeLength), hs);
      continue;
    }
    // The loop does not pump the peer, so the reply has to have left already during AcceptIn, when
    // the socket was attached and OnConnected ran.
    ASSERT_TRUE(WaitFor([&] {
      remote_->Receive(0);
      return std::string(remote_->GetReceivedData()).find("\r\n\r\n") != std::string::npos;
    }));
    const std::string text(remote_->GetReceivedData(), static_cast<std::size_t>(remote_->GetReceivedLength()));
    // The 4 takes in the blank line that ends the head, so the handshake starts exactly at
    // head_end.
    const std::size_t head_end = text.find("\r\n\r\n") + 4;
    const std::string head = text.substr(0, head_end);
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\nConnection: ", 0), 0u) << head;
    EXPECT_TRUE(head.find("Connection: Close\r\n") != std::string::npos ||
                head.find("Connection: Keep-Alive\r\n") != std::string::npos)
        << head;
    // Removes the head alone; handshake bytes that came in with it stay in the buffer for the next
    // read.
    remote_->Consume(static_cast<std::int32_t>(head_end), false);
    EXPECT_EQ(RemoteRead(kHandshakeLength), hs);

    RemoteSend(RemoteHandshake());
    EXPECT_EQ(RemoteRead(6 + kInterestedUnchoke.size()).size(), 6 + kInterestedUnchoke.size());
    EXPECT_EQ(peer_->GetLinkState(), kLinkConnected);
    // An accepted connection has no source entry, so the peer asks the task for one after the
    // handshake. One entry is expected because the other case stops before the remote sends its
    // handshake.
    ASSERT_EQ(task_.added.size(), 1u);
    EXPECT_EQ(task_.added[0]->peer_id, PeerIdOf("-RM0001-remote-peer1"));
  }
}

}  // namespace
}  // namespace engine::peers
