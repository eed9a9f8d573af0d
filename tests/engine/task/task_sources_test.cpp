// SPDX-License-Identifier: MIT
// Candidate scoring and hold-offs, the connection allowance, dropping peers, and the incoming check
// over real loopback connections.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/net.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QStreamSocket;
using engine::base::RefPtr;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerFtp;
using engine::peers::kPeerHttp;
using engine::peers::kPeerTracker;
using engine::peers::kWebSourceMask;
using test_support::WaitFor;

// A record to look candidates up with.
RefPtr<TPeerId> Probe(std::int32_t type, std::uint32_t ipv4, std::int32_t port) {
  // The probe is not in the candidate list. The task matches it to a listed record and changes
  // that one, so tests look at the listed record afterwards.
  RefPtr<TPeerId> p = RefPtr<TPeerId>::Adopt(new TPeerId());
  p->type = type;
  p->ipv4 = ipv4;
  p->port = port;
  p->address_known = true;
  return p;
}

// A peer object whose connection state, uselessness and rate the test sets.
class FakePeer final : public TPeerObject {
 public:
  // Only the type is fixed here; the public fields below can be changed at any time and are read
  // by the overrides on each call.
  explicit FakePeer(std::int32_t type) : TPeerObject(type) {}
  bool OnReceive() override { return true; }
  bool IsConnected() const override { return connected; }
  bool IsUselessTooLong() override { return useless; }
  std::int32_t DownloadRate() const override { return rate; }
  void Attach(TPeerId* source) { SetSource(source); }
  void MarkIncoming() { Transfer().incoming = true; }

  bool connected = false;
  bool useless = false;
  std::int32_t rate = 0;

 private:
  // Private, so the object ends through Release: called by the test when the peer was never
  // adopted, and by the task when it was.
  ~FakePeer() override = default;
};

class TaskSourcesTest : public test_support::SandboxedTest {
 protected:
  TaskSourcesTest() {
    // The engine is started before the task is made, and the destructor destroys the task before
    // shutting the engine down, so no task is alive across a shutdown.
    EXPECT_EQ(EngineInit(""), kEngineOk);
    task_ = std::make_unique<TWorkThread>();
    task_->is_bt = true;
  }
  ~TaskSourcesTest() override {
    task_.reset();
    EXPECT_EQ(EngineShutdown(), kEngineOk);
  }

  TPeerId* Bt(std::uint8_t last, std::int32_t port) {
    return task_->FindOrAddPeer(MakeIPv4(10, 0, 0, last), port, kPeerBitTorrent, false, 19);
  }
  // A connected-list peer of `type` on `source` (may be null).
  FakePeer* Connect(std::int32_t type, TPeerId* source, std::int32_t rate = 0) {
    // Starts out connected. The rate and source are in place before the task adopts the peer, and
    // the returned pointer is borrowed from the task's list.
    auto* p = new FakePeer(type);
    p->connected = true;
    p->rate = rate;
    if (source != nullptr) p->Attach(source);
    task_->AdoptConnectedPeer(p);
    return p;
  }
  // Compares records by identity, not by address. A record that is not listed gives the list's
  // size, which equals no valid index.
  std::size_t IndexOf(const TPeerId* c) const {
    const auto& list = task_->Candidates();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].get() == c) return i;
    }
    return list.size();
  }

  std::unique_ptr<TWorkThread> task_;
};

// The limit is the smaller of twice the half-open limit and the cap. The result is the least of
// limit - half_open - 1, cap - connected and a step of 16, or of 32 when the engine is unreachable
// and the cap is at least 100; it never falls below 0. With 40 half-open, a limit of 32 and a cap
// of 52 this is min(64, 52) - 40 - 1 = 11.
TEST(ConnectAllowanceFor, Table) {
  struct Case {
    std::int32_t half_open, half_open_limit, cap, connected;
    bool reachable;
    std::int32_t expected;
  } cases[] = {
      {0, 32, 52, 0, true, 16},    // limit min(64, 52) = 52
      {0, 32, 100, 0, false, 32},  // unreachable with a large cap tries more
      {0, 32, 99, 0, false, 16},   // cap below 100: still 16
      {0, 32, 100, 0, true, 16},   // reachable: 16
      {0, 32, 52, 45, true, 7},    // close to the cap: what is left
      {40, 32, 52, 0, true, 11},   // half-open near the limit: limit - h - 1
      {51, 32, 52, 0, true, 0},    // at the limit
      {60, 32, 52, 0, true, 0},    // above it: never negative
      {0, 32, 52, 60, true, 0},    // more connected than the cap
      {0, 4, 52, 0, true, 7},      // a small half-open limit is doubled: 8 - 0 - 1
      {0, 32, 0, 0, true, 0},      // no cap at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectAllowanceFor(c.half_open, c.half_open_limit, c.cap, c.connected, c.reachable), c.expected)
        << c.half_open << " " << c.half_open_limit << " " << c.cap << " " << c.connected << " " << c.reachable;
  }
}

// The result is the index just past the blank line. "GET / HTTP/1.0" is 14 characters, and the two
// CRLFs bring it to 18. In the third case the LF pair ends at 7, but the CRLF form ends at 12 and
// wins, which is the end of the text and so an empty body. Without a blank line, or with a null
// pointer, the result is -1.
TEST(FindHttpBodyStart, Table) {
  struct Case {
    std::string text;
    std::int32_t expected;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\nbody", 18}, {"GET /\n\nbody", 7},
      {"GET /\n\nX\r\n\r\n", 12},  // the CRLF form wins wherever it is
      {"GET / HTTP/1.0\r\n", -1},         {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindHttpBodyStart(c.text.data(), static_cast<std::int32_t>(c.text.size())), c.expected) << c.text;
  }
  EXPECT_EQ(FindHttpBodyStart(nullptr, 10), -1);
}

// A tick both answers whether the source may be tried and wears its hold-off down. BitTorrent
// sources lose 1 per tick, and a negative hold-off passes untouched. Trackers go by the 600
// seconds since the last attempt. An idle web source's hold-off is first divided, then lowered by
// 1: by 5 for 1 and 5 checked pieces, by 10 for 6 and 15 or when the task's speed is 0. So 500
// becomes 99 or 49, and 16 checked pieces clear it at once.
TEST_F(TaskSourcesTest, HoldOffTickTable) {
  const std::int64_t now = engine::base::EngineNowSeconds();
  struct Case {
    const char* name;
    std::int32_t type;
    bool address_known;
    std::int32_t open, max, requests;
    std::int64_t file_size;
    std::int32_t hold_off, speed;
    std::int64_t since_attempt;
    bool expected;
    std::int32_t hold_after;
    std::int64_t failed_for = 0;  // seconds the source is held off firmly from now
  } cases[] = {
      {"unknown address", kPeerBitTorrent, false, 0, 1, 0, 0, 0, 5, 0, false, 0},
      {"bt open", kPeerBitTorrent, true, 1, 1, 0, 0, 0, 5, 0, false, 0},
      {"bt held", kPeerBitTorrent, true, 0, 1, 0, 0, 3, 5, 0, false, 2},
      {"bt last tick", kPeerBitTorrent, true, 0, 1, 0, 0, 1, 5, 0, true, 0},
      {"bt negative", kPeerBitTorrent, true, 0, 1, 0, 0, -4, 5, 0, true, -4},
      {"tracker too soon", kPeerTracker, true, 0, 1, 0, 0, 0, 5, 599, false, 0},
      {"tracker due", kPeerTracker, true, 0, 1, 0, 0, 0, 5, 600, true, 0},
      {"tracker open", kPeerTracker, true, 1, 1, 0, 0, 0, 5, 9999, false, 0},
      {"web at max", kPeerHttp, true, 2, 2, 0, 100, 0, 5, 0, false, 0},
      {"web open, size unknown", kPeerHttp, true, 1, 4, 0, 0, 0, 5, 0, false, 0},
      {"web open, size known", kPeerHttp, true, 1, 4, 20, 100, 3, 5, 0, false, 2},
      {"web many requests", kPeerHttp, true, 0, 1, 16, 0, 500, 5, 0, true, 0},
      {"web some requests", kPeerHttp, true, 0, 1, 6, 0, 500, 5, 0, false, 49},
      {"web some requests, small", kPeerHttp, true, 0, 1, 15, 0, 9, 5, 0, true, 0},
      {"web few requests", kPeerFtp, true, 0, 1, 1, 0, 500, 5, 0, false, 99},
      {"web few requests, small", kPeerFtp, true, 0, 1, 5, 0, 4, 5, 0, true, 0},
      {"web no requests", kPeerHttp, true, 0, 1, 0, 0, 500, 5, 0, false, 499},
      {"web idle task, small", kPeerHttp, true, 0, 1, 0, 0, 10, 0, 0, true, 0},
      {"web idle task, large", kPeerHttp, true, 0, 1, 0, 0, 500, 0, 0, false, 49},
      // A web source that failed stays off, however its count wears away.
      {"web failed, idle task", kPeerHttp, true, 0, 1, 0, 0, 10, 0, 0, false, 0, 30},
      {"web failed, many requests", kPeerHttp, true, 0, 1, 16, 0, 500, 5, 0, false, 0, 30},
      {"web failed, its time is up", kPeerHttp, true, 0, 1, 0, 0, 10, 0, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    RefPtr<TPeerId> s = RefPtr<TPeerId>::Adopt(new TPeerId());
    s->type = c.type;
    s->address_known = c.address_known;
    s->open_connections = c.open;
    s->max_connections = c.max;
    s->checked_pieces = c.requests;
    // Left unset for 0, which stands for an unknown size. That matters for a web source with a
    // connection open: an unknown size refuses another one before the hold-off is looked at.
    if (c.file_size != 0) s->Info().file_size = c.file_size;
    s->hold_off = c.hold_off;
    s->last_attempt_time = now - c.since_attempt;
    // A time equal to now is already over, so the default of 0 does not hold a source. With 30 the
    // source stays refused even though its hold_off has reached 0.
    s->hold_until = now + c.failed_for;
    task_->LiveStatus().current_speed = c.speed;
    EXPECT_EQ(task_->HoldOffTick(*s), c.expected) << c.name;
    EXPECT_EQ(s->hold_off, c.hold_after) << c.name;
  }
}

// The retry penalty is (retries - 1) * 3 plus the amount: 3 retries and 4 give 10. It is left out
// for an address noted from a handshake. A peer that is not connected, or is useless too long,
// then adds amount + 5 and moves the source to the end; a complete one adds 20 more. So an amount
// of 2 with no retries gives 2 + 2 + 5 = 9, or 29 when complete.
TEST_F(TaskSourcesTest, ScoreSourceTable) {
  struct Case {
    const char* name;
    bool use_peer, connected, useless, incoming, handshaken, complete;
    std::int32_t retries, hold_off, amount;
    std::int32_t hold_after, retries_after;
    bool moved_to_end;
  } cases[] = {
      // Without a peer, only the retry penalty and the amount.
      {"no peer", false, false, false, false, false, false, 3, 0, 4, 10, 4, false},
      {"handshaken: no penalty", false, false, false, false, true, false, 3, 0, 4, 4, 4, false},
      {"incoming peer: untouched", true, false, false, true, false, false, 3, 7, 4, 7, 3, false},
      {"connected and useful", true, true, false, false, false, false, 0, 0, 2, 2, 1, false},
      // b = max(retries - 1, a), few candidates: + a + 5.
      {"not connected", true, false, false, false, false, false, 0, 0, 2, 9, 1, true},
      {"useless too long", true, true, true, false, false, false, 0, 0, 2, 9, 1, true},
      {"complete", true, false, false, false, false, true, 0, 0, 2, 29, 1, true},
      // An amount outside 0..4095 counts as 1 in the second step: -50 + 1 + 5 <= 0 -> 10.
      {"negative amount", true, false, false, false, false, false, 0, 0, -50, 10, 1, true},
      {"huge amount", true, false, false, false, false, false, 0, 0, 5000, 5006, 1, true},
  };
  for (const Case& c : cases) {
    // Empties the candidates, so each case starts with the same three records. The scored one is
    // not the last of them, which makes a move to the end visible.
    task_->Reset(true, true);
    TPeerId* first = Bt(1, 6881);
    TPeerId* c2 = Bt(2, 6881);
    Bt(3, 6881);
    ASSERT_NE(first, nullptr);
    (void)c2;
    first->close_count = c.retries;
    first->hold_off = c.hold_off;
    if (c.handshaken) task_->NoteHandshakeAddress(first->ipv4);
    FakePeer* peer = nullptr;
    if (c.use_peer) {
      peer = new FakePeer(kPeerBitTorrent);
      peer->connected = c.connected;
      peer->useless = c.useless;
      if (c.incoming) peer->MarkIncoming();
    }
    // The probe carries the listed record's address, port and peer id, so ScoreSource finds
    // `first` through it.
    RefPtr<TPeerId> probe = Probe(kPeerBitTorrent, first->ipv4, first->port);
    probe->peer_id = first->peer_id;
    task_->ScoreSource(*probe, peer, c.amount, c.complete);
    EXPECT_EQ(first->hold_off, c.hold_after) << c.name;
    EXPECT_EQ(first->close_count, c.retries_after) << c.name;
    EXPECT_EQ(IndexOf(first) == task_->Candidates().size() - 1, c.moved_to_end) << c.name;
    EXPECT_FALSE(task_->HasHandshakeAddress(first->ipv4)) << c.name << ": the address is used once";
    // The peer was only passed to ScoreSource and never adopted, so the test gives up its
    // reference itself.
    if (peer != nullptr) peer->Release();
  }
}

TEST_F(TaskSourcesTest, ScoreSourceWebAndManyCandidates) {
  // A web source with several connections open only gets a small hold-off, once.
  TPeerId* web = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 1), 80, kPeerHttp, false, 29);
  web->url.Assign("http://10.0.1.1/file");
  web->open_connections = 2;
  // The probe has no usable address, so only the URL can match, and it does so regardless of case.
  RefPtr<TPeerId> probe = Probe(kPeerHttp, 0xFFFFFFFFu, 0);
  probe->url.Assign("HTTP://10.0.1.1/FILE");
  task_->ScoreSource(*probe, nullptr, 9, false);
  EXPECT_EQ(web->hold_off, 2);
  // Scoring it again neither adds to the hold-off nor counts a retry, and the amount of 9 plays no
  // part either time.
  task_->ScoreSource(*probe, nullptr, 9, false);
  EXPECT_EQ(web->hold_off, 2);
  EXPECT_EQ(web->close_count, 0);

  // Many candidates and many retries double the penalty: b * count > 400.
  for (int i = 0; i < 50; ++i) Bt(static_cast<std::uint8_t>(10 + i), 7000);
  TPeerId* bt = Bt(200, 7000);
  bt->close_count = 9;
  auto* peer = new FakePeer(kPeerBitTorrent);
  // The web source, the 50 peers of the loop and this one make the 52 candidates that the doubling
  // is worked out with. Without it the second step would add 3 + 5 instead of 11.
  task_->ScoreSource(*Probe(kPeerBitTorrent, bt->ipv4, bt->port), peer, 3, false);
  // step 2: (9 - 1) * 3 + 3 = 27; retries 10; step 4: b = 9, 9 * 52 > 400: 2 * 3 + 5 = 11.
  EXPECT_EQ(bt->hold_off, 38);
  peer->Release();
}

// Noting an address twice still leaves one entry, since a single score uses it up. That first
// score adds no penalty but raises the retries from 5 to 6, so the second one charges (6 - 1) * 3
// = 15. Reset forgets noted addresses as well.
TEST_F(TaskSourcesTest, NoteHandshakeAddressKeepsOne) {
  const std::uint32_t a = MakeIPv4(10, 0, 0, 1);
  task_->NoteHandshakeAddress(a);
  task_->NoteHandshakeAddress(a);
  EXPECT_TRUE(task_->HasHandshakeAddress(a));
  TPeerId* c = Bt(1, 6881);
  c->close_count = 5;
  RefPtr<TPeerId> probe = Probe(kPeerBitTorrent, a, 6881);
  task_->ScoreSource(*probe, nullptr, 0, false);
  EXPECT_EQ(c->hold_off, 0);
  task_->ScoreSource(*probe, nullptr, 0, false);  // the second score pays the penalty again
  EXPECT_EQ(c->hold_off, 15);
  task_->NoteHandshakeAddress(a);
  task_->Reset(true, true);
  EXPECT_FALSE(task_->HasHandshakeAddress(a));
}

// A source in state 1 is not idle. unused_only also leaves out those with an ended connection. The
// size condition applies to web sources only, so both idle BitTorrent records still count beside
// the one matching web source, which makes 3.
TEST_F(TaskSourcesTest, CountIdleSources) {
  task_->LiveStatus().total_length = 1000;
  TPeerId* bt_fresh = Bt(1, 1);
  TPeerId* bt_retried = Bt(2, 1);
  bt_retried->close_count = 2;
  TPeerId* bt_busy = Bt(3, 1);
  bt_busy->state = 1;
  TPeerId* web_same = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 1), 80, kPeerHttp, false, 29);
  web_same->Info().file_size = 1000;
  TPeerId* web_other = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 2), 80, kPeerHttp, false, 29);
  web_other->Info().file_size = 999;
  (void)bt_fresh;
  struct Case {
    std::int32_t mask;
    bool unused_only, size_must_match;
    std::int32_t expected;
  } cases[] = {
      {kPeerBitTorrent, false, false, 2},
      {kPeerBitTorrent, true, false, 1},
      {kWebSourceMask, false, false, 2},
      {kWebSourceMask, false, true, 1},
      {kPeerBitTorrent | kPeerHttp, false, true, 3},
      {kPeerTracker, false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_->CountIdleSources(c.mask, c.unused_only, c.size_must_match), c.expected)
        << c.mask << " " << c.unused_only << " " << c.size_must_match;
  }
}

// Sources 2 to 6 each carry one mark that ends the wait for them, and the BitTorrent peer is no
// web source. What remains is the fresh HTTP source 1 and the FTP source, hence 2.
TEST_F(TaskSourcesTest, the_web_start_window_waits_only_for_web_sources_that_have_not_failed) {
  auto web = [&](std::uint8_t last) {
    return task_->FindOrAddPeer(MakeIPv4(10, 0, 2, last), 80, kPeerHttp, false, 29);
  };
  (void)Bt(1, 1);
  (void)web(1);
  web(2)->close_count = 1;            // a connection to it ended
  web(3)->hold_off = 60;              // held off after a failure
  web(4)->Info().redirected = true;   // answered with a redirect
  web(5)->Info().redirect_count = 1;  // reached through one
  web(6)->state = 1;                  // the metainfo source
  task_->FindOrAddPeer(MakeIPv4(10, 0, 2, 7), 21, kPeerFtp, false, 28);
  EXPECT_EQ(task_->CountAwaitedWebSources(), 2);
}

TEST_F(TaskSourcesTest, IsRejectedPeerId) {
  std::uint8_t own[20], other[20];
  std::memset(own, 'A', 20);
  std::memset(other, 'B', 20);
  // The peer id starts at byte 48 of the handshake, after the length byte, the 19-byte name, 8
  // reserved bytes and the 20-byte info-hash.
  std::memcpy(task_->Handshake().data() + 48, own, 20);
  EXPECT_TRUE(task_->IsRejectedPeerId(own));
  EXPECT_FALSE(task_->IsRejectedPeerId(other));
  task_->is_bt = false;
  // Either flag is enough for a task to take BitTorrent peers; with both off, each id is rejected,
  // not just its own.
  task_->is_p2sp = true;
  EXPECT_FALSE(task_->IsRejectedPeerId(other));
  task_->is_p2sp = false;  // a plain web task takes no BitTorrent peers
  EXPECT_TRUE(task_->IsRejectedPeerId(other));
}

// AddSource answers true for a source that is already listed, so only the list size shows whether
// a record was added. The cases build on one list and depend on their order. Peers are matched by
// address and port whatever their id, HTTP sources by URL without regard to case, and FTP sources
// by their path too.
TEST_F(TaskSourcesTest, AddSourceRules) {
  std::memset(task_->Handshake().data() + 48, 'O', 20);
  task_->LiveStatus().listen_ipv4 = MakeIPv4(10, 9, 9, 9);
  task_->LiveStatus().listen_port = 8080;
  auto bt = [](std::uint32_t ip, std::int32_t port, char id) {
    RefPtr<TPeerId> p = Probe(kPeerBitTorrent, ip, port);
    p->peer_id.fill(static_cast<std::uint8_t>(id));
    return p;
  };
  auto web = [](const char* url) {
    // The record starts from the URL alone; ParseUrl fills in the address and port that the
    // own-address rule compares.
    RefPtr<TPeerId> p = TPeerId::InitFromUrl(url);
    EXPECT_TRUE(p->ParseUrl()) << url;
    return p;
  };
  struct Case {
    const char* name;
    RefPtr<TPeerId> source;
    bool added;
    std::size_t candidates;  // list size afterwards
  } cases[] = {
      {"loopback peer", bt(MakeIPv4(127, 0, 0, 1), 6881, 'x'), false, 0},
      {"own peer id", bt(MakeIPv4(10, 0, 0, 1), 6881, 'O'), false, 0},
      {"own listen address", bt(MakeIPv4(10, 9, 9, 9), 8080, 'x'), false, 0},
      {"own listen address, web", web("http://10.9.9.9:8080/f"), false, 0},
      {"listen address, other port", bt(MakeIPv4(10, 9, 9, 9), 8081, 'x'), true, 1},
      {"a web source", web("http://10.0.0.5/a"), true, 2},
      {"same URL again", web("http://10.0.0.5/a"), true, 2},
      {"same URL, other case", web("HTTP://10.0.0.5/A"), true, 2},
      {"same server, other path", web("http://10.0.0.5/b"), true, 3},
      {"an FTP source", web("ftp://10.0.0.5/a/f.bin"), true, 4},
      {"same FTP server, other path", web("ftp://10.0.0.5/b/f.bin"), true, 5},
      {"same FTP path, other case", web("FTP://10.0.0.5/B/f.bin"), true, 5},
      {"a peer", bt(MakeIPv4(10, 0, 0, 1), 6881, 'x'), true, 6},
      {"the same peer again", bt(MakeIPv4(10, 0, 0, 1), 6881, 'y'), true, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_->AddSource(*c.source, false, false), c.added) << c.name;
    EXPECT_EQ(task_->Candidates().size(), c.candidates) << c.name;
  }
  EXPECT_TRUE(task_->candidates_added);
  // Sorted: every candidate scores no lower than the one after it.
  const auto& list = task_->Candidates();
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1]->score, list[i]->score);
}

// The second argument allows an ordinary replacement of a known peer's id and the third forces it.
// An id with "UDP" at byte 16 gives way only to force, and force works without the replace flag.
TEST_F(TaskSourcesTest, AddSourcePeerIds) {
  const std::uint32_t ip = MakeIPv4(10, 0, 0, 1);
  RefPtr<TPeerId> first = Probe(kPeerBitTorrent, ip, 6881);
  first->peer_id.fill('a');
  first->score = 50;
  ASSERT_TRUE(task_->AddSource(*first, false, false));
  const TPeerId* c = task_->Candidates()[0].get();
  // The candidate does not take over the caller's score of 50; the task gives it one of its own.
  EXPECT_EQ(c->score, 19);
  EXPECT_EQ(c->peer_id[0], 'a');

  // A URL of its own, so that only the address, port and type tie it to the candidate.
  RefPtr<TPeerId> again = Probe(kPeerBitTorrent, ip, 6881);
  again->url.Assign("peer-at-10.0.0.1");
  again->peer_id.fill('b');
  ASSERT_TRUE(task_->AddSource(*again, false, false));
  EXPECT_EQ(c->peer_id[0], 'a') << "kept without replace or force";
  ASSERT_TRUE(task_->AddSource(*again, true, false));
  EXPECT_EQ(c->peer_id[0], 'b') << "replaced";
  again->peer_id.fill('c');
  std::memcpy(again->peer_id.data() + 16, "UDP", 3);
  ASSERT_TRUE(task_->AddSource(*again, true, false));
  EXPECT_EQ(c->peer_id[0], 'c');
  again->peer_id.fill('d');
  ASSERT_TRUE(task_->AddSource(*again, true, false));
  EXPECT_EQ(c->peer_id[0], 'c') << "a UDP peer id is only forced out";
  ASSERT_TRUE(task_->AddSource(*again, false, true));
  EXPECT_EQ(c->peer_id[0], 'd');

  // A new peer learned over the UDP transport carries the engine's own client tag.
  RefPtr<TPeerId> udp = Probe(kPeerBitTorrent, MakeIPv4(10, 0, 0, 2), 6881);
  udp->peer_id.fill('z');
  std::memcpy(udp->peer_id.data() + 16, "UDP", 3);
  ASSERT_TRUE(task_->AddSource(*udp, false, false));
  ASSERT_EQ(task_->Candidates().size(), 2u);
  const TPeerId* tagged = nullptr;
  // Looked up by address, since the list is sorted and the new record may stand in either place.
  for (const auto& k : task_->Candidates()) {
    if (k->ipv4 == udp->ipv4) tagged = k.get();
  }
  ASSERT_NE(tagged, nullptr);
  // Only the first four bytes of the stored id are overwritten; the rest of the remote's id is
  // kept.
  const std::uint8_t tag[4] = {0x00, 0x01, 'T', 'v'};
  EXPECT_EQ(std::memcmp(tagged->peer_id.data(), tag, 4), 0);
  EXPECT_EQ(tagged->peer_id[4], 'z');
  EXPECT_EQ(udp->peer_id[0], 'z') << "the caller's record is not changed";
}

TEST_F(TaskSourcesTest, IsRejectedPeerIdBeforeTheHandshake) {
  std::uint8_t zeros[20] = {};
  EXPECT_FALSE(task_->IsRejectedPeerId(zeros));
}

// The two records share an IP and differ only in port, so the port must take part in the match.
// Learning a piece count also clears the source's retries, and the other record keeps its 4.
TEST_F(TaskSourcesTest, SetSourcePieceCount) {
  TPeerId* a = Bt(1, 6881);
  TPeerId* b = Bt(1, 6882);
  a->close_count = 4;
  b->close_count = 4;
  task_->SetSourcePieceCount(*Probe(kPeerBitTorrent, b->ipv4, 6882), 77);
  EXPECT_EQ(b->remote_pieces, 77);
  EXPECT_EQ(b->close_count, 0);
  EXPECT_EQ(a->remote_pieces, 0);
  EXPECT_EQ(a->close_count, 4);
}

// The count is an upper limit and the result is the number really dropped: 2 of 3, then the 1 that
// is left although 5 were asked for. Peers of other types stay.
TEST_F(TaskSourcesTest, DropPeersByType) {
  TPeerId* web = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 1), 80, kPeerHttp, false, 29);
  for (std::uint8_t i = 1; i <= 3; ++i) Connect(kPeerBitTorrent, Bt(i, 6881));
  Connect(kPeerHttp, web);
  EXPECT_EQ(task_->DropPeers(kPeerBitTorrent, 2, false), 2);
  ASSERT_EQ(task_->ConnectedPeers().size(), 2u);
  EXPECT_EQ(task_->DropPeers(kPeerTracker, 5, false), 0);
  EXPECT_EQ(task_->DropPeers(kPeerBitTorrent, 5, false), 1);
  ASSERT_EQ(task_->ConnectedPeers().size(), 1u);
  EXPECT_EQ(task_->ConnectedPeers()[0]->GetType(), kPeerHttp);
}

TEST_F(TaskSourcesTest, DropOnePeerLowersItsScore) {
  TPeerId* s = Bt(1, 6881);
  s->score = 30;
  Connect(kPeerBitTorrent, s);
  EXPECT_EQ(task_->DropPeers(kPeerBitTorrent, 3, true), 1);
  // Losing its connection this way costs the source one point of score but leaves it among the
  // candidates.
  EXPECT_EQ(s->score, 29);
  EXPECT_TRUE(task_->ConnectedPeers().empty());
  EXPECT_EQ(task_->DropPeers(kPeerBitTorrent, 3, true), 0);

  // A finished fetch into memory is never the one dropped.
  TPeerId* memory = task_->FindOrAddPeer(MakeIPv4(10, 0, 1, 1), 80, kPeerHttp, false, 29);
  // Both flags are needed for the case: a fetch into memory, and one that has finished.
  memory->SetMemoryFetch(true);
  memory->SetFetchComplete(true);
  Connect(kPeerHttp, memory);
  EXPECT_EQ(task_->DropPeers(kWebSourceMask, 3, true), 0);
  EXPECT_EQ(task_->ConnectedPeers().size(), 1u);
}

// The threshold is the task's speed divided by the number of peers and by 5. At most the slowest
// peer goes, and only when its rate is at or below that. On an idle task the threshold is 0, so a
// peer at 0 is dropped and one at 5 is kept.
TEST_F(TaskSourcesTest, DropPeersBySpeed) {
  struct Case {
    const char* name;
    std::int32_t speed;
    std::vector<std::int32_t> rates;
    std::int32_t dropped;
    std::int32_t dropped_rate;  // the rate of the peer that left, when one did
  } cases[] = {
      // threshold = 1000 / 2 / 5 = 100
      {"one slow", 1000, {500, 50}, 1, 50},       {"at the threshold", 1000, {500, 100}, 1, 100},
      {"all fast", 1000, {500, 500}, 0, 0},       {"idle peer on an idle task", 0, {0, 0}, 1, 0},
      {"idle task, busy peers", 0, {5, 5}, 0, 0},
  };
  for (const Case& c : cases) {
    task_->Reset(true, true);
    task_->LiveStatus().current_speed = c.speed;
    std::uint8_t i = 1;
    for (std::int32_t rate : c.rates) Connect(kPeerBitTorrent, Bt(i++, 6881), rate);
    EXPECT_EQ(task_->DropPeersBySpeed(kPeerBitTorrent, 5, true), c.dropped) << c.name;
    ASSERT_EQ(task_->ConnectedPeers().size(), c.rates.size() - static_cast<std::size_t>(c.dropped)) << c.name;
    if (c.dropped == 1) {
      std::vector<std::int32_t> left;
      for (TPeerObject* p : task_->ConnectedPeers()) left.push_back(p->DownloadRate());
      std::vector<std::int32_t> expected = c.rates;
      // Removes a single entry, so with rates {0, 0} one 0 is still expected to be left.
      expected.erase(std::find(expected.begin(), expected.end(), c.dropped_rate));
      // Both lists are sorted because the order of the remaining peers is not what is being
      // tested.
      std::sort(left.begin(), left.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected) << c.name;
    }
  }
  // Without by-speed it drops up to n of the type.
  task_->Reset(true, true);
  for (std::uint8_t k = 1; k <= 3; ++k) Connect(kPeerBitTorrent, Bt(k, 6881), 1000);
  // All three peers run at 1000, which shows that their rates are ignored here.
  EXPECT_EQ(task_->DropPeersBySpeed(kPeerBitTorrent, 2, false), 2);
}

// ---- incoming connections over loopback

std::string Handshake(std::uint8_t hash_byte) {
  // The string starts as zeros, which leaves the 8 reserved bytes at 20 to 27 empty. The info-hash
  // follows at 28 and the peer id at 48.
  std::string h(68, '\0');
  h[0] = 19;
  std::memcpy(h.data() + 1, "BitTorrent protocol", 19);
  std::memset(h.data() + 28, hash_byte, 20);
  std::memset(h.data() + 48, 'P', 20);
  return h;
}

class IncomingTest : public TaskSourcesTest {
 protected:
  void SetUp() override {
    port_ = test_support::ListenOnFreePort(listener_, MakeIPv4(127, 0, 0, 1));
    ASSERT_NE(port_, 0);
    // The task's info-hash, to which Handshake(0x5A) belongs and Handshake(0x11) does not.
    std::memset(task_->Handshake().data() + 28, 0x5A, 20);
  }

  // The accepted end of a connection over which `bytes` were sent, with them all received.
  std::unique_ptr<QStreamSocket> Deliver(const std::string& bytes) {
    // Replaces the client of the previous delivery, so only the latest remote end stays open.
    client_ = std::make_unique<QStreamSocket>();
    EXPECT_TRUE(client_->Connect(MakeIPv4(127, 0, 0, 1), port_, true, nullptr, 0, nullptr));
    std::unique_ptr<QStreamSocket> accepted;
    EXPECT_TRUE(WaitFor([&] {
      // Accept may find nothing yet, so it is polled; once a socket is held no other is taken.
      if (!accepted) accepted.reset(listener_.Accept());
      return accepted != nullptr;
    }));
    if (!accepted) return accepted;
    EXPECT_EQ(client_->Send(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    const auto want = static_cast<std::int32_t>(bytes.size());
    // Waits for the total, since the bytes may arrive in several parts.
    EXPECT_TRUE(WaitFor([&] { return accepted->Receive(0) >= want; }));
    return accepted;
  }

  QStreamSocket listener_;
  std::unique_ptr<QStreamSocket> client_;
  std::int32_t port_ = 0;
};

// A claim removes an HTTP head in front of the handshake, so 68 bytes remain, beginning with the
// length byte 19. A refusal leaves the buffer as it was: the 19-byte "HTTX" head plus 68 gives 87.
// At 47 bytes the info-hash, which ends at byte 48, lacks its last byte.
TEST_F(IncomingTest, ClaimsOnlyHandshakesForTheTask) {
  struct Case {
    const char* name;
    std::string bytes;
    bool claimed;
    std::int32_t left;  // received bytes after the check
  } cases[] = {
      {"plain handshake", Handshake(0x5A), true, 68},
      {"behind a GET head", "GET / HTTP/1.0\r\n\r\n" + Handshake(0x5A), true, 68},
      {"behind a response head", "HTTP/1.1 200 OK\n\n" + Handshake(0x5A), true, 68},
      {"behind a POST head", "POST /x HTTP/1.1\r\nHost: a\r\n\r\n" + Handshake(0x5A), true, 68},
      {"other info-hash", Handshake(0x11), false, 68},
      {"too short", Handshake(0x5A).substr(0, 47), false, 47},
      {"HTTX is no head", "HTTX / HTTP/1.0\r\n\r\n" + Handshake(0x5A), false, 87},
      {"HTTX alone", "HTTX", false, 4},
      {"head without an end", "GET / HTTP/1.0\r\nHost: a\r\n", false, 25},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QStreamSocket> s = Deliver(c.bytes);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(task_->IsIncomingForTask(*s), c.claimed) << c.name;
    EXPECT_EQ(s->GetReceivedLength(), c.left) << c.name;
    if (c.claimed) {
      EXPECT_EQ(s->GetReceivedData()[0], 19) << c.name;
    }
  }
}

TEST_F(IncomingTest, ClosedConnectionIsNotClaimed) {
  // The same bytes are claimed on an open connection, so the refusal here is due to the close
  // alone.
  std::unique_ptr<QStreamSocket> s = Deliver("GET / HTTP/1.0\r\n\r\n" + Handshake(0x5A));
  ASSERT_NE(s, nullptr);
  s->Close();
  EXPECT_FALSE(task_->IsIncomingForTask(*s));
}

}  // namespace
}  // namespace engine::task
