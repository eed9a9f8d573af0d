// SPDX-License-Identifier: MIT
#include "engine/peers/peer_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;
using engine::base::RefPtr;
using test_support::WaitFor;

// Built byte by byte in memory order, the form in which both the listener and the ipv4 field of a
// source take an address.
std::uint32_t Loopback() {
  const std::uint8_t bytes[4] = {127, 0, 0, 1};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  return v;
}

// The clock stands still unless a test moves it, so activity times can be checked exactly. The
// budgets are plain settings: received bytes are added up but not taken off download_budget.
class FakeTask final : public PeerTask {
 public:
  std::int64_t GetNow() const override { return now; }
  bool IsSizeKnown() const override { return true; }
  bool IsDownloadComplete() const override { return complete; }
  bool IsP2PEnabled() const override { return p2p; }
  std::int64_t GetDownloadBudget() const override { return download_budget; }
  std::int64_t GetUploadBudget() const override { return upload_budget; }
  void AddDownloadedBytes(std::int64_t n) override { downloaded += n; }
  void CountSendingPeer() override { ++sending_peers; }

  std::int64_t now = 1000;
  bool complete = false;
  bool p2p = true;
  std::int64_t download_budget = 1 << 20;
  std::int64_t upload_budget = 1 << 20;
  std::int64_t downloaded = 0;
  int sending_peers = 0;
};

// Reads what the remote sent (within the task's budget) and takes it as payload; "bye" ends the
// connection. Sends what the test queued unless told to hold it.
class TestPeer final : public TPeerObject {
 public:
  explicit TestPeer(std::int32_t type) : TPeerObject(type) {}

  bool Connect(TPeerId* source) override {
    // The base class checks the source and attaches it first. If the socket then fails to start,
    // the link stays idle and IsActive() makes the result false.
    if (!TPeerObject::Connect(source)) return false;
    SetLinkState(GetSocket()->Connect(source->ipv4, source->port, false, nullptr, 0, nullptr) ? kLinkConnecting
                                                                                              : kLinkIdle);
    return IsActive();
  }
  bool OnReceive() override {
    ++receives;
    QStreamSocket* s = GetSocket();
    if (GetLinkState() == kLinkConnecting) {
      // While the connection is being made, true asks for another pump and false reports that the
      // socket has closed. Once connected, the same call goes on to read.
      if (!s->IsConnected()) return s->IsOpen();
      SetLinkState(kLinkConnected);
    }
    // The minimum is taken in 64 bits and only then narrowed, so a large budget cannot overflow.
    // One call reads at most 4096 bytes.
    const auto budget = static_cast<std::int32_t>(std::min<std::int64_t>(GetTask()->GetDownloadBudget(), 4096));
    // An empty budget is a reason to wait, not an error. Returning false here would end the
    // connection.
    if (budget <= 0) return true;
    if (s->Receive(budget) < 0) return false;
    // The bytes are copied out before Consume() releases them from the socket's buffer.
    const std::string got(s->GetReceivedData(), static_cast<std::size_t>(s->GetReceivedLength()));
    s->Consume(-1, false);
    CountPayloadReceived(static_cast<std::int32_t>(got.size()));
    received += got;
    // Only the bytes of this call are searched, so "bye" has to arrive in one piece. They are
    // counted and stored before false is returned.
    return got.find("bye") == std::string::npos;
  }
  // Held output is reported as success and stays in the socket's queue, which is how a test
  // creates pending output. Otherwise Send() with no data of its own pushes out what is queued.
  bool FlushSend() override { return hold_output || GetSocket()->Send(nullptr, 0) >= 0; }
  bool SendMessages() override {
    ++uploads;
    return FlushSend();
  }
  bool IsTooSlow() override { return too_slow; }
  bool IsUselessTooLong() override { return useless; }
  bool IsSeed() override { return seed; }
  std::int32_t RemotePieceCount() const override { return remote_pieces; }
  PeerTransferState& State() { return Transfer(); }
  void CountPayload(std::int32_t n) { CountPayloadReceived(n); }

  std::string received;
  int receives = 0;
  int uploads = 0;
  bool hold_output = false;
  bool too_slow = false, useless = false, seed = false;
  std::int32_t remote_pieces = 0;
};

// The peer gets a plain pointer to the task, so the task must outlive it. Tests therefore declare
// the task first or use the one in the fixture.
RefPtr<TestPeer> MakePeer(FakeTask& task, std::int32_t type = kPeerHttp) {
  RefPtr<TestPeer> p = RefPtr<TestPeer>::Adopt(new TestPeer(type));
  p->SetTask(&task);
  return p;
}

// Gives the record an address and no url, so connecting needs no host lookup.
RefPtr<TPeerId> Source(std::uint32_t ip, std::int32_t port) {
  RefPtr<TPeerId> s = RefPtr<TPeerId>::Adopt(new TPeerId());
  s->type = kPeerHttp;
  s->ipv4 = ip;
  s->port = port;
  return s;
}

// A listener on a free loopback port, and the connection it accepts.
class PeerObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test_support::ListenOnFreePort(listener_, Loopback());
    ASSERT_NE(port_, 0);
  }
  // Connects `peer` and pumps it until it is connected; `remote_` is the accepted end.
  void ConnectPeer(TestPeer& peer) {
    // Each call replaces source_. A peer connected earlier holds its own reference, so its source
    // stays alive.
    source_ = Source(Loopback(), port_);
    ASSERT_TRUE(peer.Connect(source_.get()));
    ASSERT_TRUE(WaitFor([&] {
      // Accept() gives null until a connection is waiting, hence the retry on each round. When
      // remote_ is already set, nothing is accepted and it goes on naming the earlier end; a test
      // that needs the new one must clear it first.
      if (!remote_) remote_.reset(listener_.Accept());
      return peer.ProcessDownload() && peer.IsConnected() && remote_ != nullptr;
    }));
  }
  // Pumps until `peer` holds `n` bytes.
  bool PumpUntil(TestPeer& peer, std::size_t n) {
    // The wait also ends when the pump fails, so the size is checked again to tell the two
    // outcomes apart.
    return WaitFor([&] { return !peer.ProcessDownload() || peer.received.size() >= n; }) && peer.received.size() >= n;
  }

  QStreamSocket listener_;
  std::unique_ptr<QStreamSocket> remote_;
  std::int32_t port_ = 0;
  RefPtr<TPeerId> source_;
  FakeTask task_;
};

TEST_F(PeerObjectTest, connect_refuses_sources_it_cannot_use) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  EXPECT_FALSE(peer->Connect(nullptr));
  struct Case {
    std::uint32_t ip;
    std::int32_t port;
  };
  // All-zero and all-ones are no usable addresses, and a port must lie in 1 to 65535. A refused
  // call must also leave no source attached, as the same peer is tried again for each case.
  const Case cases[] = {{0, 80}, {0xFFFFFFFFu, 80}, {Loopback(), 0}, {Loopback(), 65536}, {Loopback(), -1}};
  for (const Case& c : cases) {
    RefPtr<TPeerId> s = Source(c.ip, c.port);
    EXPECT_FALSE(peer->Connect(s.get())) << c.ip << ":" << c.port;
    EXPECT_EQ(peer->GetSource(), nullptr);
  }
  ConnectPeer(*peer);
  EXPECT_FALSE(peer->Connect(source_.get()));  // already attached
  EXPECT_EQ(peer->GetSource(), source_.get());
  EXPECT_EQ(peer->GetRemoteIp(), Loopback());
  EXPECT_EQ(peer->TransferState().activity_time, 1000);
}

TEST_F(PeerObjectTest, receive_pump_counts_bytes_payload_and_rates) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  // Takes out whatever was counted while connecting, so the next call returns exactly the 3000
  // bytes sent below.
  peer->TakeMovedBytes();
  const std::string data(3000, 'x');
  ASSERT_EQ(remote_->Send(data.data(), static_cast<std::int32_t>(data.size())), 3000);
  ASSERT_TRUE(PumpUntil(*peer, 3000));
  EXPECT_EQ(peer->TakeMovedBytes().received, 3000);
  EXPECT_EQ(task_.downloaded, 3000);
  EXPECT_EQ(peer->IoCounters().received_window, 3000);
  // The roll divides the window by 3 and empties it: 3000 bytes become a rate of 1000.
  peer->RollRates();
  EXPECT_EQ(peer->DownloadRate(), 1000);
  EXPECT_EQ(peer->IoCounters().received_window, 0);

  // The other way: queued output goes out in the pump's flush step.
  ASSERT_TRUE(peer->GetSocket()->QueueSend("hello", 5));
  ASSERT_TRUE(peer->ProcessDownload());
  EXPECT_EQ(peer->IoCounters().last_sent, 5);
  EXPECT_EQ(peer->IoCounters().sent_window, 5);
  EXPECT_EQ(peer->TakeMovedBytes().sent, 5);
  EXPECT_FALSE(peer->TransferState().sending);
}

TEST(PeerObjectRates, pipeline_rate_follows_the_window_between_rolls) {
  // A fresh connection has no rolled rate yet; its pipeline must not wait for the roll.
  test_support::ManualClockSource clock(5000);
  test_support::ScopedClockSource scoped(&clock);
  FakeTask task;
  RefPtr<TestPeer> peer = MakePeer(task, kPeerBitTorrent);
  EXPECT_EQ(peer->PipelineDownloadRate(), 0);
  struct Step {
    std::uint32_t advance_ms;
    std::int32_t payload;
    bool roll;
    std::int32_t pipeline_rate;
    std::int32_t rolled_rate;
  };
  // The pipeline rate is the larger of the rolled rate and the window's bytes over its age, which
  // counts as at least one second. The age runs from the last roll: after the final step that is
  // 100 + 3900 ms, so 1000000 bytes give 250000. The clock moves before the payload is added.
  const Step steps[] = {
      {0, 300000, false, 300000, 0},         // under a second: counted over one second
      {500, 0, false, 300000, 0},            // still within the first second
      {1500, 300000, false, 300000, 0},      // 600000 bytes over 2 s
      {0, 0, true, 200000, 200000},          // the roll: the window over 3
      {100, 100000, false, 200000, 200000},  // a slower window never lowers the rolled rate
      {0, 900000, false, 1000000, 200000},   // a faster one lifts it before the next roll
      {3900, 0, false, 250000, 200000},      // the same bytes over 4 s
  };
  for (const Step& st : steps) {
    clock.AdvanceMs(st.advance_ms);
    if (st.payload > 0) peer->CountPayload(st.payload);
    if (st.roll) peer->RollRates();
    EXPECT_EQ(peer->PipelineDownloadRate(), st.pipeline_rate) << st.advance_ms << " " << st.payload;
    EXPECT_EQ(peer->DownloadRate(), st.rolled_rate) << st.advance_ms << " " << st.payload;
  }
  peer->IoCounters().Reset();
  EXPECT_EQ(peer->PipelineDownloadRate(), 0);
}

TEST_F(PeerObjectTest, a_connection_is_starting_until_its_first_payload_for_a_few_seconds) {
  RefPtr<TestPeer> idle = MakePeer(task_);
  EXPECT_FALSE(idle->IsStarting());  // no connection
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  // Ages are measured from the socket's own creation time, so the task's clock is set relative to
  // it and not to the fixed 1000.
  const std::int64_t born = peer->GetSocket()->GetCreateTime();
  struct Step {
    std::int64_t age;
    bool roll;
    std::int32_t payload;
    bool starting;
  };
  // The start lasts while the age is below 5. The last row goes back to age 0 on purpose: its
  // false can then come only from the payload, not from the age.
  const Step steps[] = {
      {0, false, 0, true},  {2, true, 0, true},    // a roll with nothing received says nothing yet
      {4, false, 0, true},  {5, false, 0, false},  // past the start: the slow rounds hold
      {0, false, 1, false},                        // payload came: its rate decides
  };
  for (const Step& st : steps) {
    task_.now = born + st.age;
    if (st.roll) peer->RollRates();
    if (st.payload > 0) peer->CountPayload(st.payload);
    EXPECT_EQ(peer->IsStarting(), st.starting) << st.age;
  }
  // The clock still stands at age 0 from the last step, so clearing the counters is enough to make
  // the peer count as starting again.
  peer->IoCounters().Reset();
  EXPECT_TRUE(peer->IsStarting());  // a reset connection starts over
}

TEST_F(PeerObjectTest, receive_pump_reads_nothing_without_budget) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  ASSERT_EQ(remote_->Send("abcdef", 6), 6);
  task_.download_budget = 0;
  // Several rounds give the bytes time to arrive. Each must return true, since a peer without
  // budget has to stay connected.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->ProcessDownload());
  EXPECT_EQ(peer->received, "");
  task_.download_budget = 4;
  ASSERT_TRUE(PumpUntil(*peer, 4));
  // Only the first four bytes are compared. The fake budget is not used up by reading, so another
  // pump may already have fetched the rest.
  EXPECT_EQ(peer->received.substr(0, 4), "abcd");
}

TEST_F(PeerObjectTest, pending_output_marks_a_sending_peer) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  peer->hold_output = true;
  ASSERT_TRUE(peer->GetSocket()->QueueSend("queued", 6));
  // The flush step reports success but leaves the six bytes queued. The pump then sets the sending
  // flag and tells the task once.
  ASSERT_TRUE(peer->ProcessDownload());
  EXPECT_TRUE(peer->TransferState().sending);
  EXPECT_TRUE(peer->HasPendingOutput());
  EXPECT_EQ(task_.sending_peers, 1);
}

TEST_F(PeerObjectTest, a_failing_step_ends_the_pump_but_its_bytes_still_count) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  peer->TakeMovedBytes();
  ASSERT_EQ(remote_->Send("data bye", 8), 8);
  // "bye" makes OnReceive() return false and so ends the pump. The moved bytes must be counted
  // even on that path, or the last data of a connection would be missing from the totals.
  ASSERT_TRUE(WaitFor([&] { return !peer->ProcessDownload(); }));
  EXPECT_EQ(peer->received, "data bye");
  EXPECT_EQ(peer->TakeMovedBytes().received, 8);
}

TEST_F(PeerObjectTest, the_p2p_switch_stops_bittorrent_pumps_only) {
  RefPtr<TestPeer> bt = MakePeer(task_, kPeerBitTorrent);
  ConnectPeer(*bt);
  task_.p2p = false;
  // Connecting has pumped the peer several times already, so the count is taken here. If it is
  // unchanged after the next call, the pump stopped before its receive step.
  const int receives = bt->receives;
  EXPECT_FALSE(bt->ProcessDownload());
  EXPECT_EQ(bt->receives, receives);
  task_.p2p = true;
  EXPECT_TRUE(bt->ProcessUpload());
  EXPECT_EQ(bt->uploads, 1);

  RefPtr<TestPeer> web = MakePeer(task_, kPeerHttp);
  EXPECT_TRUE(web->ProcessUpload());  // not a BitTorrent peer: nothing to do
  EXPECT_EQ(web->uploads, 0);
  EXPECT_FALSE(web->ProcessDownload());  // idle
}

TEST_F(PeerObjectTest, reset_keeps_socket_incoming_and_activity_and_releases_the_source) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  // Set by hand so that the decrement in Reset() can be seen.
  source_->open_connections = 1;
  // One reference is the fixture's and the other the peer's. After Reset() only the fixture's is
  // left.
  EXPECT_EQ(source_->GetRefCount(), 2);
  peer->State().errors = 3;
  peer->State().current_piece = 7;
  peer->State().new_peer = false;
  // Reset() treats the counters differently: received_kib and sent_snapshot survive it, while the
  // current rates go back to 0.
  peer->IoCounters().received_kib = 12;
  peer->IoCounters().sent_snapshot = 99;
  peer->IoCounters().upload_rate = 5;
  QStreamSocket* socket = peer->GetSocket();

  peer->Reset();
  EXPECT_EQ(peer->GetSource(), nullptr);
  EXPECT_EQ(source_->GetRefCount(), 1);
  EXPECT_EQ(source_->open_connections, 0);
  // The socket object is closed but not replaced, so pointers to it stay valid and the peer can
  // connect with it again.
  EXPECT_EQ(peer->GetSocket(), socket);
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_EQ(peer->GetLinkState(), kLinkIdle);
  EXPECT_FALSE(peer->IsActive());
  EXPECT_EQ(peer->TransferState().errors, 0);
  // No piece is marked by -1, because 0 is a valid index.
  EXPECT_EQ(peer->TransferState().current_piece, -1);
  EXPECT_TRUE(peer->TransferState().new_peer);
  EXPECT_EQ(peer->TransferState().activity_time, 1000);
  EXPECT_EQ(peer->IoCounters().upload_rate, 0);
  EXPECT_EQ(peer->IoCounters().received_kib, 12);
  EXPECT_EQ(peer->IoCounters().sent_snapshot, 99);

  // The open-connection count never goes below 0, and the peer connects again with its socket.
  ConnectPeer(*peer);
  peer->Reset();
  EXPECT_EQ(source_->open_connections, 0);
}

TEST_F(PeerObjectTest, attach_socket_adopts_an_accepted_connection) {
  QStreamSocket client;
  ASSERT_TRUE(client.Connect(Loopback(), port_, false, nullptr, 0, nullptr));
  std::unique_ptr<QStreamSocket> accepted;
  ASSERT_TRUE(WaitFor([&] {
    accepted.reset(listener_.Accept());
    return accepted != nullptr;
  }));
  RefPtr<TestPeer> peer = MakePeer(task_);
  task_.now = 2000;
  // The peer takes over ownership of the socket, hence release(). The task's time was moved to
  // 2000 first to show that attaching counts as activity.
  EXPECT_TRUE(peer->AttachSocket(accepted.release()));
  EXPECT_TRUE(peer->TransferState().incoming);
  EXPECT_EQ(peer->TransferState().activity_time, 2000);
  // An accepted socket starts in the connecting state as well, so its first receive step makes the
  // change to connected, just as for an outgoing one.
  EXPECT_EQ(peer->GetLinkState(), kLinkConnecting);
  peer->Reset();
  EXPECT_TRUE(peer->TransferState().incoming);  // kept across a reset

  // Attaching null reports failure, yet it also drops the socket the peer had.
  EXPECT_FALSE(peer->AttachSocket(nullptr));
  EXPECT_EQ(peer->GetSocket(), nullptr);
}

TEST_F(PeerObjectTest, should_drop_follows_activity_slowness_uselessness_and_seeding) {
  struct Case {
    bool active, too_slow, useless, keep_idle, complete, seed, drop;
  };
  // An inactive or too slow peer is dropped even with keep_idle set. A useless one goes only when
  // keep_idle is clear. A seed goes only once the task is complete, as neither side then needs
  // anything from the other.
  const Case cases[] = {
      {false, false, false, true, false, false, true}, {true, true, false, true, false, false, true},
      {true, false, true, false, false, false, true},  {true, false, true, true, false, false, false},
      {true, false, false, false, true, true, true},   {true, false, false, false, true, false, false},
      {true, false, false, false, false, true, false}, {true, false, false, false, false, false, false},
  };
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  RefPtr<TestPeer> idle = MakePeer(task_);
  for (const Case& c : cases) {
    // Being active is a matter of the link and not a flag to set, so the case picks a connected or
    // an idle peer.
    TestPeer& p = c.active ? *peer : *idle;
    p.too_slow = c.too_slow;
    p.useless = c.useless;
    p.seed = c.seed;
    task_.complete = c.complete;
    EXPECT_EQ(p.ShouldDrop(c.keep_idle), c.drop)
        << c.active << c.too_slow << c.useless << c.keep_idle << c.complete << c.seed;
  }
}

TEST_F(PeerObjectTest, compare_peers_orders_for_downloading_and_for_seeding) {
  RefPtr<TestPeer> a = MakePeer(task_, kPeerBitTorrent);
  RefPtr<TestPeer> b = MakePeer(task_, kPeerBitTorrent);
  RefPtr<TestPeer> idle = MakePeer(task_);
  ConnectPeer(*a);
  // Without this, ConnectPeer() would not accept the second connection. It closes the far end of
  // the first, but that peer is not pumped again, so its link state does not change.
  remote_.reset();
  ConnectPeer(*b);
  const std::int64_t now = a->GetSocket()->GetCreateTime();

  // A negative result puts the first argument in front. Null comes after any peer, and an idle
  // peer after an active one.
  EXPECT_EQ(ComparePeers(nullptr, nullptr, now), 0);
  EXPECT_GT(ComparePeers(nullptr, a.get(), now), 0);
  EXPECT_LT(ComparePeers(a.get(), nullptr, now), 0);
  EXPECT_LT(ComparePeers(a.get(), idle.get(), now), 0);
  EXPECT_GT(ComparePeers(idle.get(), a.get(), now), 0);
  EXPECT_EQ(ComparePeers(idle.get(), idle.get(), now), 0);

  // Downloading: the larger received window first, in 2 KiB steps; then the smaller sent window.
  a->IoCounters().received_window = 4096;
  b->IoCounters().received_window = 2048;
  EXPECT_LT(ComparePeers(a.get(), b.get(), now), 0);
  b->IoCounters().received_window = 5000;  // the same 2 KiB step as 4096
  EXPECT_EQ(ComparePeers(a.get(), b.get(), now), 0);
  a->IoCounters().sent_window = 8192;
  EXPECT_GT(ComparePeers(a.get(), b.get(), now), 0);
  a->IoCounters().sent_window = 0;
  // The sent windows are level again, so this flag alone decides: while downloading, the peer
  // without it comes first.
  b->State().remote_has_pieces = true;
  EXPECT_LT(ComparePeers(a.get(), b.get(), now), 0);

  // Seeding: remote-has-pieces clear first, then not sending, then more remote pieces, then the
  // larger sent window.
  task_.complete = true;
  EXPECT_LT(ComparePeers(a.get(), b.get(), now), 0);
  b->State().remote_has_pieces = false;
  a->State().sending = true;
  EXPECT_GT(ComparePeers(a.get(), b.get(), now), 0);
  a->State().sending = false;
  a->remote_pieces = 3;
  b->remote_pieces = 9;
  EXPECT_GT(ComparePeers(a.get(), b.get(), now), 0);
  b->remote_pieces = 3;
  // A larger sent window leads here, the reverse of the downloading order above, where it put a
  // peer behind.
  b->IoCounters().sent_window = 4096;
  EXPECT_GT(ComparePeers(a.get(), b.get(), now), 0);
}

TEST_F(PeerObjectTest, average_rates_divide_the_counts_by_the_age_of_the_socket) {
  RefPtr<TestPeer> peer = MakePeer(task_);
  ConnectPeer(*peer);
  ASSERT_EQ(remote_->Send(std::string(3000, 'y').data(), 3000), 3000);
  ASSERT_TRUE(PumpUntil(*peer, 3000));
  const QStreamSocket* s = peer->GetSocket();
  const std::int64_t created = s->GetCreateTime();
  ASSERT_NE(created, 0);
  // With an age of 0 the whole count is returned as the rate. Three seconds later the same 3000
  // bytes give 1000.
  EXPECT_EQ(AverageDownloadRate(s, created), 3000);  // the divisor is at least 1
  EXPECT_EQ(AverageDownloadRate(s, created + 3), 1000);
  EXPECT_EQ(AverageUploadRate(s, created + 3), 0);  // nothing sent
  EXPECT_EQ(AverageUploadRate(nullptr, 10), 0);
  // A socket that was never opened has no creation time, so there is no age to divide by and the
  // rate is 0.
  QStreamSocket never_used;
  EXPECT_EQ(AverageDownloadRate(&never_used, 10), 0);
}

}  // namespace
}  // namespace engine::peers
