// SPDX-License-Identifier: MIT
// Which candidates a task connects, its BitTorrent connection pass and the incoming connections it
// takes, over real loopback sockets; and the counts and checks over its connected peers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/task/bt_task_fixture.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QStreamSocket;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerFtp;
using engine::peers::kPeerHttp;
using engine::peers::kPeerTracker;
using engine::peers::kWebSourceMask;

// A listed peer in a state the test sets (never of type 1: the task takes every BitTorrent peer
// for a `TBTPeer`; tests that need BitTorrent peers make real ones).
class StatePeer final : public TPeerObject {
 public:
  // The active and connected states are answered by this class's overrides, while the direction
  // goes into the base's transfer state, where the task looks for it.
  StatePeer(std::int32_t type, bool active, bool connected, bool incoming) : TPeerObject(type) {
    active_ = active;
    connected_ = connected;
    Transfer().incoming = incoming;
  }
  bool OnReceive() override { return true; }
  bool IsActive() const override { return active_; }
  bool IsConnected() const override { return connected_; }
  void Attach(TPeerId* source) { SetSource(source); }

 private:
  // Private, so a test cannot put one on the stack or delete it; its life ends through the base
  // class's release.
  ~StatePeer() override = default;
  bool active_ = false;
  bool connected_ = false;
};

class TaskConnectionsTest : public BtTaskTest {
 protected:
  // The source is attached before the task adopts the peer, so the task sees a complete peer. The
  // task holds the reference afterwards; the returned pointer is only borrowed.
  StatePeer* Add(std::int32_t type, bool active, bool connected, bool incoming, TPeerId* source = nullptr) {
    auto* p = new StatePeer(type, active, connected, incoming);
    if (source != nullptr) p->Attach(source);
    task_->AdoptConnectedPeer(p);
    return p;
  }
  // A BitTorrent record whose peer id is `id_byte` repeated.
  TPeerId* BtSource(std::uint8_t last, std::int32_t port, char id_byte) {
    TPeerId* s = task_->FindOrAddPeer(MakeIPv4(10, 0, 0, last), port, kPeerBitTorrent, false, 19);
    s->peer_id.fill(static_cast<std::uint8_t>(id_byte));
    return s;
  }
};

// The six peers separate the counts from each other. CountConnected takes peers 1, 5 and 6, the
// memory fetch included. CountHalfOpen takes 2 and 4: an idle outgoing peer counts, an accepted
// one does not. CountLinks(0) takes the active ones except the memory fetch, 1, 2, 3 and 5, and a
// mask narrows that by type.
TEST_F(TaskConnectionsTest, counts_the_connected_peers_by_state) {
  TPeerId* memory = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 1), 80, kPeerHttp, false, 29);
  // Both flags are set, since the case concerns a fetch into memory that has finished.
  memory->SetMemoryFetch(true);
  memory->SetFetchComplete(true);
  Add(kPeerTracker, true, true, false);   // connected, opened by us
  Add(kPeerTracker, true, false, false);  // connecting
  Add(kPeerHttp, true, false, true);      // accepted, handshake pending
  Add(kPeerHttp, false, false, false);    // idle in the list
  Add(kPeerFtp, true, true, false);
  Add(kPeerHttp, true, true, false, memory);  // a finished fetch into memory is no link
  EXPECT_EQ(task_->CountConnected(), 3);
  EXPECT_EQ(task_->CountHalfOpen(), 2) << "not connected and opened by us";
  EXPECT_EQ(task_->CountHandshaken(), 1) << "active and accepted";
  EXPECT_EQ(task_->CountLinks(0), 4);
  EXPECT_EQ(task_->CountLinks(kWebSourceMask), 2);
  EXPECT_EQ(task_->CountLinks(kPeerTracker), 2);
  EXPECT_EQ(task_->CountLinks(kPeerBitTorrent), 0);
}

// State 0 asks for connections the task opened and state 1 for those it accepted.
// HasConnectedAddress and HasConnectedPeer tell the two apart; IsPeerIdConnected takes either. The
// peers are of tracker type although their records are BitTorrent ones, because a StatePeer must
// not have the BitTorrent type.
TEST_F(TaskConnectionsTest, tells_connected_addresses_and_peer_ids_by_transfer_state) {
  TPeerId* out = BtSource(1, 6881, 'o');
  TPeerId* in = BtSource(2, 6882, 'i');
  TPeerId* idle = BtSource(3, 6883, 'x');
  Add(kPeerTracker, true, true, false, out);
  Add(kPeerTracker, true, true, true, in);
  Add(kPeerTracker, false, false, false, idle);
  const std::vector<std::uint8_t> id_o(20, 'o'), id_i(20, 'i'), id_x(20, 'x');
  // The queries run while this table is initialised, so they all see the same three peers; the
  // loop only compares the answers.
  struct Case {
    const char* name;
    bool got, expected;
  } cases[] = {
      {"outgoing address in state 0", task_->HasConnectedAddress(out->ipv4, 6881, 0), true},
      {"outgoing address is not state 1", task_->HasConnectedAddress(out->ipv4, 6881, 1), false},
      {"other port", task_->HasConnectedAddress(out->ipv4, 6882, 0), false},
      {"accepted address in state 1", task_->HasConnectedAddress(in->ipv4, 6882, 1), true},
      {"inactive peer", task_->HasConnectedAddress(idle->ipv4, 6883, 0), false},
      {"accepted peer id in state 1", task_->HasConnectedPeer(id_i.data(), in->ipv4, 1), true},
      {"accepted peer id is not state 0", task_->HasConnectedPeer(id_i.data(), in->ipv4, 0), false},
      {"peer id at another address", task_->HasConnectedPeer(id_i.data(), out->ipv4, 1), false},
      {"connected peer id either way", task_->IsPeerIdConnected(id_o.data(), out->ipv4), true},
      {"connected peer id accepted", task_->IsPeerIdConnected(id_i.data(), in->ipv4), true},
      {"not connected", task_->IsPeerIdConnected(id_x.data(), idle->ipv4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// CanConnect is not a pure question: each call on a held-off candidate uses up one pass. A
// hold-off of 3 falls to 2, then 1, and the third call brings it to 0 and allows the connection.
TEST_F(TaskConnectionsTest, decides_which_candidates_may_be_connected) {
  TPeerId* held = BtSource(1, 6881, 'h');
  Add(kPeerTracker, true, false, false, held);  // a connection is under way to its address
  TPeerId* free_peer = BtSource(2, 6881, 'f');
  TPeerId* waiting = BtSource(3, 6881, 'w');
  waiting->hold_off = 3;
  TPeerId* web = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 1), 80, kPeerHttp, false, 29);
  // Set by hand, since a source whose address is unknown is not ready to connect.
  web->address_known = true;
  TPeerId* tracker = task_->FindOrAddPeer(MakeIPv4(10, 0, 2, 1), 6969, kPeerTracker, false, 1);
  tracker->address_known = true;
  EXPECT_FALSE(task_->CanConnect(*held));
  EXPECT_TRUE(task_->CanConnect(*free_peer));
  // A held-off candidate waits its passes out.
  EXPECT_FALSE(task_->CanConnect(*waiting));
  EXPECT_FALSE(task_->CanConnect(*waiting));
  EXPECT_TRUE(task_->CanConnect(*waiting));
  EXPECT_TRUE(task_->CanConnect(*tracker));
  EXPECT_TRUE(task_->CanConnect(*web));
  // Web sources only while the download is not complete.
  task_->LiveStatus().piece_count = task_->LiveStatus().done_pieces = 4;
  EXPECT_FALSE(task_->CanConnect(*web));
}

// The cap of 52 is filled exactly, so no new connection is allowed. An ordinary source is still
// listed as a candidate but disconnects nobody, while the preferred one takes the list from 52 to
// 50. The two unusable addresses that follow, IP 0 and port 0, return null and leave the
// candidates at 2.
TEST_F(TaskConnectionsTest, a_new_preferred_source_pushes_out_two_bittorrent_peers_when_no_room_is_left) {
  task_->Settings().connection_cap = 52;
  for (int i = 0; i < 52; ++i) task_->AdoptConnectedPeer(task_->CreatePeer(kPeerBitTorrent));
  ASSERT_LT(task_->ConnectAllowance(task_->CountHalfOpen()), 1);
  EXPECT_NE(task_->FindOrAddPeer(MakeIPv4(10, 0, 0, 1), 6881, kPeerBitTorrent, false, 19), nullptr);
  EXPECT_EQ(task_->ConnectedPeers().size(), 52u) << "an ordinary source makes no room";
  TPeerId* lan = task_->FindOrAddPeer(MakeIPv4(10, 0, 0, 2), 6881, kPeerBitTorrent, true, 35);
  ASSERT_NE(lan, nullptr);
  EXPECT_TRUE(lan->IsPreferred());
  EXPECT_EQ(task_->ConnectedPeers().size(), 50u);
  // Addresses no connection could use are not kept.
  EXPECT_EQ(task_->FindOrAddPeer(0, 6881, kPeerBitTorrent, false, 35), nullptr);
  EXPECT_EQ(task_->FindOrAddPeer(MakeIPv4(10, 0, 0, 3), 0, kPeerBitTorrent, false, 1), nullptr);
  EXPECT_EQ(task_->Candidates().size(), 2u);
}

// ---- over loopback

TEST_F(TaskConnectionsTest, the_bittorrent_pass_connects_a_candidate_and_sends_the_handshake) {
  std::unique_ptr<Listener> remote = Listen(remote_ip_);
  ASSERT_NE(remote->port, 0);
  TPeerId* source = task_->FindOrAddPeer(remote_ip_, remote->port, kPeerBitTorrent, false, 19);
  // The pass runs at most once per engine second, so time is moved before it is called.
  AdvanceSeconds(1);
  task_->ConnectBitTorrentPeers();
  ASSERT_EQ(task_->ConnectedPeers().size(), 1u);
  TPeerObject* peer = task_->ConnectedPeers()[0];
  // The connection is recorded on both sides: the peer points at its candidate, and the candidate
  // counts the open connection, the attempt and the time of it.
  EXPECT_EQ(peer->GetSource(), source);
  EXPECT_EQ(peer->running_number, 1);
  EXPECT_EQ(source->open_connections, 1);
  EXPECT_EQ(source->connection_attempts, 1);
  EXPECT_EQ(source->last_attempt_time, engine::base::EngineNowSeconds());

  std::unique_ptr<QStreamSocket> accepted = Accept(*remote);
  ASSERT_NE(accepted, nullptr);
  // A BitTorrent handshake is 68 bytes: a length byte, the 19-byte protocol name, 8 reserved
  // bytes, the 20-byte info-hash and the 20-byte peer id.
  ASSERT_TRUE(ReceiveAtLeast(*accepted, 68));
  EXPECT_EQ(std::memcmp(accepted->GetReceivedData(), task_->Handshake().data(), 68), 0);

  // One connection per BitTorrent source, and one pass per engine second.
  std::unique_ptr<Listener> second = Listen(remote_ip_);
  task_->FindOrAddPeer(remote_ip_, second->port, kPeerBitTorrent, false, 19);
  // The second candidate could be connected, yet nothing happens, because this second's pass has
  // been used.
  task_->ConnectBitTorrentPeers();
  EXPECT_EQ(task_->ConnectedPeers().size(), 1u) << "same second";
  AdvanceSeconds(1);
  task_->ConnectBitTorrentPeers();
  EXPECT_EQ(task_->ConnectedPeers().size(), 2u);
  // The later pass connected the new candidate and opened no second connection to the first.
  EXPECT_EQ(source->open_connections, 1);
}

// One candidate serves all three passes, and the last one connects it, so the two empty results
// come from the switch and the limit rather than from the candidate. Time advances before each
// pass, or the once-per-second rule would explain an empty list too.
TEST_F(TaskConnectionsTest, the_bittorrent_pass_keeps_to_the_switch_and_the_limit) {
  std::unique_ptr<Listener> remote = Listen(remote_ip_);
  task_->FindOrAddPeer(remote_ip_, remote->port, kPeerBitTorrent, false, 19);
  SetP2PEnabled(false);
  AdvanceSeconds(1);
  task_->ConnectBitTorrentPeers();
  EXPECT_TRUE(task_->ConnectedPeers().empty()) << "P2P off";
  // Switched back on so that the next pass is held back by the limit of 0 alone.
  SetP2PEnabled(true);
  task_->SetConnectionLimits(49, 0);
  AdvanceSeconds(1);
  task_->ConnectBitTorrentPeers();
  EXPECT_TRUE(task_->ConnectedPeers().empty()) << "no BitTorrent connections allowed";
  task_->SetConnectionLimits(49, 1);
  AdvanceSeconds(1);
  task_->ConnectBitTorrentPeers();
  EXPECT_EQ(task_->ConnectedPeers().size(), 1u);
}

// An incoming connection as the engine's listeners hand it over: the accepted end, with what the
// remote sent already received.
class IncomingConnectionTest : public TaskConnectionsTest {
 protected:
  // Opens a real connection, sends the bytes and waits until they are all in the accepted socket's
  // buffer, so the checks that follow need no further reading. Returns null only when no
  // connection was accepted.
  std::unique_ptr<QStreamSocket> Deliver(const std::string& bytes) {
    // The listener is opened on first use and serves every later delivery of the test.
    if (!listener_) listener_ = Listen(remote_ip_);
    // Every remote end stays open to the end of the test.
    clients_.push_back(std::make_unique<QStreamSocket>());
    QStreamSocket& client = *clients_.back();
    EXPECT_TRUE(client.Connect(remote_ip_, listener_->port, true, nullptr, 0, nullptr));
    std::unique_ptr<QStreamSocket> accepted = Accept(*listener_);
    if (!accepted) return accepted;
    EXPECT_EQ(client.Send(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    EXPECT_TRUE(ReceiveAtLeast(*accepted, static_cast<std::int32_t>(bytes.size())));
    return accepted;
  }

  // Valid only after a Deliver call; before that the list is empty.
  QStreamSocket& LastClient() { return *clients_.back(); }

  std::unique_ptr<Listener> listener_;
  std::vector<std::unique_ptr<QStreamSocket>> clients_;
};

// Follows one incoming connection through its whole course: claimed by info-hash, taken into the
// list, answered with the task's own handshake, and at last turned into a candidate carrying the
// remote's address and peer id.
TEST_F(IncomingConnectionTest, an_accepted_handshake_joins_the_task_and_is_answered) {
  std::unique_ptr<QStreamSocket> s = Deliver(WireHandshake(kTaskHashByte, 'R'));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(task_->IsIncomingForTask(*s));
  ASSERT_TRUE(task_->AcceptIncoming(s.get()));
  // Once AcceptIncoming succeeds the task owns the socket, so the unique_ptr must let go or it
  // would be deleted twice. After a refusal the caller keeps it.
  QStreamSocket* taken = s.release();  // the task's now
  ASSERT_EQ(task_->ConnectedPeers().size(), 1u);
  TPeerObject* peer = task_->ConnectedPeers()[0];
  EXPECT_EQ(peer->GetSocket(), taken);
  EXPECT_TRUE(peer->TransferState().incoming);
  EXPECT_EQ(task_->CountHandshaken(), 1);
  ASSERT_TRUE(ReceiveAtLeast(LastClient(), 68));
  EXPECT_EQ(std::memcmp(LastClient().GetReceivedData(), task_->Handshake().data(), 68), 0);
  // Past the handshake the remote is a candidate with its own peer id.
  ASSERT_TRUE(PumpUntilConnected(*peer));
  ASSERT_NE(peer->GetSource(), nullptr);
  EXPECT_EQ(peer->GetSource()->ipv4, peer->GetSocket()->GetRemoteIp());
  EXPECT_EQ(peer->GetSource()->peer_id[0], 'R');
}

// The peer id is the last 20 bytes of the handshake, so with 67 of 68 bytes in it cannot be judged
// and the connection stays acceptable. 'E' is the task's own id; 'D' is refused because an
// accepted peer with that id is connected from the same address.
TEST_F(IncomingConnectionTest, refuses_its_own_peer_id_and_a_second_connection_of_an_accepted_peer) {
  // An accepted peer 'D' from the remote's address is connected already.
  std::unique_ptr<QStreamSocket> first = Deliver(WireHandshake(kTaskHashByte, 'D'));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(task_->AcceptIncoming(first.get()));
  (void)first.release();
  // The first peer has to get past its handshake, so that the task knows its id when the second
  // 'D' arrives.
  ASSERT_TRUE(PumpUntilConnected(*task_->ConnectedPeers()[0]));
  struct Case {
    const char* name;
    std::string bytes;
    bool acceptable;
  } cases[] = {
      {"handshake not all in yet", WireHandshake(kTaskHashByte, 'D').substr(0, 67), true},
      {"own peer id", WireHandshake(kTaskHashByte, 'E'), false},
      {"same peer id from the same address", WireHandshake(kTaskHashByte, 'D'), false},
      {"another peer", WireHandshake(kTaskHashByte, 'F'), true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QStreamSocket> s = Deliver(c.bytes);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(task_->IsAcceptableIncoming(*s), c.acceptable) << c.name;
    // Acceptable connections are only asked about, not handed over, so the list stays at one peer
    // for the cases after them.
    if (c.acceptable) continue;
    EXPECT_FALSE(task_->AcceptIncoming(s.get())) << c.name;
    EXPECT_EQ(task_->ConnectedPeers().size(), 1u) << c.name;
  }
}

// Refusal needs both limits reached. With 56 peers listed and all of them accepted the connection
// is turned away; with 56 listed but only 10 accepted the same connection gets in as the 57th.
TEST_F(IncomingConnectionTest, takes_no_more_once_the_list_and_the_accepted_peers_are_full) {
  task_->Settings().connection_cap = 52;
  // 56 accepted peers: the list holds cap + 4 and 52 of them were accepted.
  for (int i = 0; i < 56; ++i) Add(kPeerTracker, true, true, true);
  std::unique_ptr<QStreamSocket> s = Deliver(WireHandshake(kTaskHashByte, 'R'));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(task_->AcceptIncoming(s.get()));
  EXPECT_EQ(task_->ConnectedPeers().size(), 56u);
  // With room among the accepted peers it is taken.
  task_->Reset(true, true);
  // The cap and the handshake are given again after Reset. The handshake must carry the task's
  // info-hash and own peer id, against which the waiting connection is judged.
  task_->Settings().connection_cap = 52;
  const std::string own = WireHandshake(kTaskHashByte, 'E');
  std::memcpy(task_->Handshake().data(), own.data(), own.size());
  for (int i = 0; i < 56; ++i) Add(kPeerTracker, true, true, i < 10);
  // The same socket is offered again: the refusal left it open, with its received bytes, in the
  // test's hands.
  EXPECT_TRUE(task_->AcceptIncoming(s.get()));
  (void)s.release();
  EXPECT_EQ(task_->ConnectedPeers().size(), 57u);
}

// The payload count adds 16384 and 100 and ignores the negative amount, giving 16484, and none of
// it shows up as HTTP bytes. The NAT answer stays false even when the engine is unreachable and
// the UDP listener is allowed.
TEST_F(TaskConnectionsTest, the_bittorrent_payload_reaches_the_status_and_the_nat_path_stays_off) {
  task_->PeerView().AddBitTorrentPayload(16384);
  task_->PeerView().AddBitTorrentPayload(100);
  task_->PeerView().AddBitTorrentPayload(-5);
  EngineTaskStatus status;
  task_->GetStatus(status);
  EXPECT_EQ(status.btBytes, 16484);
  EXPECT_EQ(status.httpBytes, 0);
  SetEngineReachable(false);
  SetUdpListenerSuppressed(false);
  EXPECT_FALSE(task_->IsNatTraversalWanted()) << "no NAT port is learned without the UDP transport";
}

}  // namespace
}  // namespace engine::task
