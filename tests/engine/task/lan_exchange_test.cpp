// SPDX-License-Identifier: MIT
// The LAN exchange over real multicast on the loopback interface: scripted senders, a group member
// that watches everything sent to the group, and real tasks whose candidate lists are checked.
#include "engine/task/lan_exchange.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/work_thread.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QDatagramSocket;
using test_support::WaitFor;

using Bytes = std::vector<std::uint8_t>;

const std::uint32_t kHostA = MakeIPv4(127, 0, 0, 2);
const std::uint32_t kHostB = MakeIPv4(127, 0, 0, 3);
const std::uint32_t kStranger = MakeIPv4(127, 0, 0, 4);
constexpr std::int32_t kPortA = 7002;
constexpr std::int32_t kPortB = 7003;
constexpr std::int32_t kStrangerPort = 6004;

// The engine's listen address decides the interface a group socket joins on.
class PinnedListenAddress {
 public:
  // Needed only while a socket joins. The destructor sets the address to 0 rather than to its
  // former value, so two of these must not be nested.
  explicit PinnedListenAddress(std::uint32_t address) { engine::base::SetEngineListenAddress(address); }
  ~PinnedListenAddress() { engine::base::SetEngineListenAddress(0); }
};

// Gives 20 bytes counting up from the seed and wrapping at 256, so different seeds give different
// hashes and ids.
std::array<std::uint8_t, 20> Filled(std::uint8_t seed) {
  std::array<std::uint8_t, 20> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed + i);
  return a;
}

// Applies no checks of its own, which is what lets the tests send a port of 0 or an address that
// differs from the sending socket's.
Bytes Wire(std::uint32_t ipv4, std::int32_t port, std::uint32_t kind, const std::array<std::uint8_t, 20>& hash,
           const std::array<std::uint8_t, 20>& id) {
  LanPeerDatagram d;
  d.ipv4 = ipv4;
  d.port = port;
  d.kind = kind;
  d.info_hash = hash;
  d.peer_id = id;
  const LanDatagramBytes b = BuildLanDatagram(d);
  return Bytes(b.begin(), b.end());
}

// The sender is the source address reported by the socket, kept apart from the address written
// inside the bytes so that the two can be compared.
struct Received {
  Bytes bytes;
  std::uint32_t sender = 0;
};

class LanExchangeTest : public test_support::SandboxedTest {
 protected:
  LanExchangeTest() {
    EXPECT_EQ(EngineInit(""), kEngineOk);
    // A port of its own and a group of its own, so that tests running in parallel do not meet.
    QDatagramSocket probe;
    // Binding to port 0 lets the system pick a free port, which is then read back.
    EXPECT_TRUE(probe.Bind(0, MakeIPv4(127, 0, 0, 1)));
    port_ = probe.GetLocalPort();
    // The port's two bytes become the last two of the group address, so different ports give
    // different groups. Port 50000, or 0xC350, gives 239.192.195.80.
    group_ = MakeIPv4(239, 192, static_cast<std::uint8_t>(port_ >> 8), static_cast<std::uint8_t>(port_ & 0xFF));
    PinnedListenAddress pin(MakeIPv4(127, 0, 0, 1));
    // The watch helpers read until nothing is queued; on a blocking socket that last read would
    // hang.
    observer_.SetBlocking(false);
    EXPECT_TRUE(observer_.JoinMulticastGroup(group_, port_));
    // Room for the flood test's bursts, which the observer has to hold until it gets round to
    // reading them.
    EXPECT_TRUE(observer_.SetReceiveBufferSize(1 << 20));
  }
  // Members are destroyed only after this body, so without the explicit clear the tasks would
  // outlive the engine's shutdown.
  ~LanExchangeTest() override {
    tasks_.clear();
    EXPECT_EQ(EngineShutdown(), kEngineOk);
  }

  // The pin covers just the join and is released on return; the exchanger itself is handed to the
  // caller.
  std::unique_ptr<LanExchanger> Exchanger(std::uint32_t address, std::int32_t listen_port) {
    auto e = std::make_unique<LanExchanger>(group_, port_);
    PinnedListenAddress pin(address);
    EXPECT_TRUE(e->JoinLanMulticast(address, listen_port));
    return e;
  }

  // A task that has its info-hash and peer id; the thread never starts.
  TWorkThread& Task(std::uint8_t hash_seed, std::uint8_t id_seed) {
    tasks_.push_back(std::make_unique<TWorkThread>());
    TWorkThread& t = *tasks_.back();
    const auto hash = Filled(hash_seed);
    const auto id = Filled(id_seed);
    // A BitTorrent handshake starts with a length byte, 19 bytes of protocol name and 8 reserved
    // bytes, so the info-hash begins at 28 and the peer id 20 bytes later at 48.
    std::copy(hash.begin(), hash.end(), t.Handshake().begin() + 28);
    std::copy(id.begin(), id.end(), t.Handshake().begin() + 48);
    // The reference stays valid while more tasks are added, because the vector holds pointers and
    // the task itself does not move. It ends with tasks_.clear().
    return t;
  }

  void Send(std::uint32_t from, const Bytes& bytes) {
    QDatagramSocket& s = Sender(from);
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(s.SendTo(bytes.data(), static_cast<std::int32_t>(bytes.size()), group_, port_));
  }

  // Waits until the group member saw `count` more datagrams. Every member of the group gets a
  // datagram in the same delivery, so the exchangers have them queued too.
  std::vector<Received> Watch(std::size_t count) {
    std::vector<Received> seen;
    Bytes buffer(engine::base::kMaxDatagramBytes);
    WaitFor([&] {
      // Takes whatever is queued, even beyond `count`, so the exact comparison at the end also
      // catches datagrams that should not have been sent.
      for (;;) {
        const std::int32_t n = observer_.ReceiveFrom(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        if (n <= 0) break;
        seen.push_back({Bytes(buffer.begin(), buffer.begin() + n), observer_.GetSenderIP()});
      }
      return seen.size() >= count;
    });
    EXPECT_EQ(seen.size(), count);
    return seen;
  }

  // Everything sent to the group before a marker datagram, which this test sends last.
  std::vector<Received> WatchUntilMarker() {
    const Bytes marker{'m', 'a', 'r', 'k'};
    // The marker reaches joined exchangers too. There its four bytes are a short datagram, which
    // ends the drain of the poll that reads it.
    Send(MakeIPv4(127, 0, 0, 9), marker);
    std::vector<Received> seen;
    Bytes buffer(engine::base::kMaxDatagramBytes);
    bool found = false;
    WaitFor([&] {
      for (;;) {
        const std::int32_t n = observer_.ReceiveFrom(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        if (n <= 0) break;
        Bytes got(buffer.begin(), buffer.begin() + n);
        // Stops right at the marker; anything that arrives behind it stays queued for a later
        // watch.
        if (got == marker) {
          found = true;
          break;
        }
        seen.push_back({got, observer_.GetSenderIP()});
      }
      return found;
    });
    EXPECT_TRUE(found);
    return seen;
  }

  // Keeps one socket per source address and reuses it. Binding to `from` is what makes receivers
  // see that address as the sender. The returned reference survives later additions because the
  // sockets are held by pointer.
  QDatagramSocket& Sender(std::uint32_t from) {
    for (auto& [ip, socket] : senders_) {
      if (ip == from) return *socket;
    }
    auto socket = std::make_unique<QDatagramSocket>();
    socket->SetBlocking(false);
    EXPECT_TRUE(socket->Bind(0, from));
    senders_.emplace_back(from, std::move(socket));
    return *senders_.back().second;
  }

  std::int32_t port_ = 0;
  std::uint32_t group_ = 0;
  QDatagramSocket observer_;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<QDatagramSocket>>> senders_;
  std::vector<std::unique_ptr<TWorkThread>> tasks_;
};

// Returns a pointer into the task's own list, or null if there is no match. It must not be used
// after the task is gone or its candidates have changed.
const TPeerId* CandidateAt(const TWorkWithPeers& task, std::uint32_t ipv4, std::int32_t port) {
  for (const auto& c : task.Candidates()) {
    if (c->ipv4 == ipv4 && c->port == port && c->type == engine::peers::kPeerBitTorrent) return c.get();
  }
  return nullptr;
}

// A parse error marks the test as failed but does not stop it; the datagram is returned either
// way.
LanPeerDatagram Parse(const Received& r) {
  const LanParseResult p = ParseLanDatagram(r.bytes.data(), r.bytes.size());
  EXPECT_EQ(p.error, LanParseError::kNone);
  return p.datagram;
}

TEST_F(LanExchangeTest, a_task_queries_twice_once_then_only_listens) {
  auto e = Exchanger(kHostA, kPortA);
  TWorkThread& task = Task(0x10, 0xA0);
  const LanPollResult first = e->LanExchange(task, 100);
  EXPECT_TRUE(first.queries_sent);
  EXPECT_TRUE(task.lan_queries_sent);
  const std::vector<Received> queries = Watch(2);
  for (const Received& r : queries) {
    const LanPeerDatagram d = Parse(r);
    EXPECT_EQ(r.sender, kHostA);  // left from the engine's own loopback address
    EXPECT_EQ(d.ipv4, kHostA);
    EXPECT_EQ(d.port, kPortA);
    EXPECT_TRUE(d.IsQuery());
    EXPECT_EQ(d.info_hash, Filled(0x10));
    EXPECT_EQ(d.peer_id, Filled(0xA0));
  }
  // The next poll reads its own two queries back and ignores them; nothing new goes out.
  const LanPollResult second = e->LanExchange(task, 110);
  EXPECT_FALSE(second.queries_sent);
  // The count can be exact because the observer has already seen both queries, so they were
  // waiting in the exchanger's queue as well.
  EXPECT_EQ(second.datagrams_read, 2);
  EXPECT_TRUE(task.Candidates().empty());
  EXPECT_TRUE(WatchUntilMarker().empty());

  // A reset queries again.
  task.Reset(false, false);
  EXPECT_TRUE(e->LanExchange(task, 120).queries_sent);
}

TEST_F(LanExchangeTest, nothing_happens_while_not_joined_and_no_address_of_zero_is_published) {
  LanExchanger e(group_, port_);
  TWorkThread& task = Task(0x10, 0xA0);
  EXPECT_FALSE(e.LanExchange(task, 100).queries_sent);
  // A poll without a group must not mark the queries as sent, or the task would stay silent once
  // the exchanger had joined.
  EXPECT_FALSE(task.lan_queries_sent);
  {
    PinnedListenAddress pin(kHostA);
    EXPECT_FALSE(e.JoinLanMulticast(0, kPortA));
    // A port of 0 is refused like an address of 0, since either would publish something nobody can
    // connect to. A refused attempt does not prevent the valid join that follows.
    EXPECT_FALSE(e.JoinLanMulticast(kHostA, 0));
    EXPECT_FALSE(e.IsJoined());
    EXPECT_TRUE(e.JoinLanMulticast(kHostA, kPortA));
  }
  EXPECT_TRUE(e.IsJoined());
  e.CloseLanMulticast();
  EXPECT_FALSE(e.LanExchange(task, 100).queries_sent);
  // Covers the whole test: neither the join, the close nor the polls outside the group put
  // anything on the wire.
  EXPECT_TRUE(WatchUntilMarker().empty());
}

TEST_F(LanExchangeTest, scripted_datagrams_are_followed_only_when_they_hold_up) {
  const auto own_hash = Filled(0x10);
  const auto other_hash = Filled(0x30);
  const auto stranger_id = Filled(0xC0);
  Bytes oversized = Wire(kStranger, kStrangerPort, kLanQuery, own_hash, stranger_id);
  // One byte more than the 56 of a valid datagram.
  oversized.push_back(0);
  Bytes non_zero_lead = Wire(kStranger, kStrangerPort, kLanQuery, own_hash, stranger_id);
  non_zero_lead[0] = 1;
  const Bytes query = Wire(kStranger, kStrangerPort, kLanQuery, own_hash, stranger_id);

  struct Sent {
    std::uint32_t from;
    Bytes bytes;
  };
  // `answers` counts the datagrams the exchanger sends in reply, and `kept` the entries left in
  // its list for the engine's other tasks.
  struct Case {
    std::string name;
    std::vector<Sent> sent;
    bool candidate;  // the stranger at kStrangerPort became a candidate
    std::size_t answers;
    std::size_t kept;
  };
  const Case cases[] = {
      {"a query for this task", {{kStranger, query}}, true, 1, 0},
      {"an answer for this task",
       {{kStranger, Wire(kStranger, kStrangerPort, kLanAnswer, own_hash, stranger_id)}},
       true,
       0,
       0},
      {"another info-hash is kept, not followed",
       {{kStranger, Wire(kStranger, kStrangerPort, kLanQuery, other_hash, stranger_id)}},
       false,
       0,
       1},
      {"a connect address that is not the sender's",
       {{kStranger, Wire(MakeIPv4(127, 0, 0, 5), kStrangerPort, kLanQuery, own_hash, stranger_id)}},
       false,
       0,
       0},
      {"a forged address for another info-hash is not kept either",
       {{kStranger, Wire(MakeIPv4(127, 0, 0, 5), kStrangerPort, kLanQuery, other_hash, stranger_id)}},
       false,
       0,
       0},
      {"this engine's own address and port",
       {{kHostA, Wire(kHostA, kPortA, kLanQuery, own_hash, stranger_id)}},
       false,
       0,
       0},
      {"port 0", {{kStranger, Wire(kStranger, 0, kLanQuery, own_hash, stranger_id)}}, false, 0, 0},
      {"a non-zero first word", {{kStranger, non_zero_lead}}, false, 0, 0},
      {"an oversized datagram is skipped and the drain goes on",
       {{kStranger, oversized}, {kStranger, query}},
       true,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new exchanger and new tasks per case keep queued datagrams and kept peers from running
    // over into the next one.
    auto e = Exchanger(kHostA, kPortA);
    TWorkThread& task = Task(0x10, 0xA0);
    Task(0x20, 0xB0);  // a second task of the engine, so that other info-hashes are worth keeping
    ASSERT_TRUE(e->LanExchange(task, 100).queries_sent);
    // Takes the task's two queries off the observer. Together with the watch after the scripted
    // sends, this leaves only the exchanger's answers to be found before the marker.
    Watch(2);
    for (const Sent& s : c.sent) Send(s.from, s.bytes);
    Watch(c.sent.size());
    const LanPollResult r = e->LanExchange(task, 110);
    EXPECT_FALSE(r.closed);
    // Its own queries, the scripted datagrams, and perhaps its own answer looped back already.
    EXPECT_GE(r.datagrams_read, static_cast<std::int32_t>(2 + c.sent.size()));

    const TPeerId* peer = CandidateAt(task, kStranger, kStrangerPort);
    EXPECT_EQ(peer != nullptr, c.candidate);
    if (c.candidate && peer != nullptr) {
      EXPECT_EQ(peer->peer_id, stranger_id);
      EXPECT_EQ(peer->score, kLanPeerScore);
      // A peer found on the LAN must stand at the front of the candidate list.
      EXPECT_EQ(task.Candidates().front().get(), peer);
    }
    if (!c.candidate) {
      EXPECT_TRUE(task.Candidates().empty());
    }
    const std::vector<Received> answers = WatchUntilMarker();
    ASSERT_EQ(answers.size(), c.answers);
    for (const Received& a : answers) {
      const LanPeerDatagram d = Parse(a);
      EXPECT_EQ(d.kind, kLanAnswer);
      EXPECT_EQ(d.ipv4, kHostA);
      EXPECT_EQ(d.port, kPortA);
      EXPECT_EQ(d.info_hash, own_hash);
      EXPECT_EQ(d.peer_id, Filled(0xA0));
    }
    EXPECT_EQ(e->FoundPeers().size(), c.kept);
    // Without this the next case would start with these tasks still registered, and `task` would
    // no longer be one of just two.
    tasks_.clear();
  }
}

TEST_F(LanExchangeTest, a_short_datagram_ends_the_drain_and_what_follows_waits_for_the_next_poll) {
  auto e = Exchanger(kHostA, kPortA);
  TWorkThread& task = Task(0x10, 0xA0);
  ASSERT_TRUE(e->LanExchange(task, 100).queries_sent);
  Watch(2);
  Bytes short_one = Wire(kStranger, kStrangerPort, kLanQuery, Filled(0x10), Filled(0xC0));
  // Cuts the datagram to 55 bytes, one below the valid length.
  short_one.pop_back();
  Send(kStranger, short_one);
  Send(kStranger, Wire(kStranger, kStrangerPort, kLanQuery, Filled(0x10), Filled(0xC0)));
  Watch(2);
  // Two own queries and the short one make 3. The valid query behind it stays in the socket, so no
  // candidate exists yet.
  EXPECT_EQ(e->LanExchange(task, 110).datagrams_read, 3);  // two own queries, then the short one
  EXPECT_TRUE(task.Candidates().empty());
  // Only a lower bound, because the answer sent to the valid query may loop back and be read in
  // the same poll.
  EXPECT_GE(e->LanExchange(task, 120).datagrams_read, 1);
  EXPECT_NE(CandidateAt(task, kStranger, kStrangerPort), nullptr);
}

TEST_F(LanExchangeTest, a_flood_is_read_in_bounded_polls_and_leaves_at_most_the_cap_kept) {
  auto e = Exchanger(kHostA, kPortA);
  TWorkThread& task = Task(0x10, 0xA0);
  // Gives the engine another task that could want a foreign info-hash; the flood below uses a
  // third hash that belongs to neither.
  Task(0x20, 0xB0);
  ASSERT_TRUE(e->LanExchange(task, 100).queries_sent);
  Watch(2);
  // Clears the task's own queries out of the queue so that the reads counted below belong to the
  // flood alone.
  ASSERT_EQ(e->LanExchange(task, 100).datagrams_read, 2);

  // More distinct senders' datagrams than the list holds, in bursts the socket can queue.
  constexpr int kBursts = 3;
  constexpr int kBurst = 120;
  int sent = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kBurst; ++i, ++sent) {
      auto id = Filled(0);
      // The running number goes into the first two id bytes, high byte first, which makes the ids
      // distinct and the order readable later. Number 300 becomes 1 and 44.
      id[0] = static_cast<std::uint8_t>(sent >> 8);
      id[1] = static_cast<std::uint8_t>(sent & 0xFF);
      Send(kStranger, Wire(kStranger, kStrangerPort, kLanQuery, Filled(0x30), id));
    }
    // Waits until the whole burst has arrived; otherwise a poll could find the queue empty and end
    // the loop too soon.
    Watch(kBurst);
    int read = 0;
    for (;;) {
      // The time stays at 101 for the entire flood, so entries can leave the list only through its
      // size limit and not through age.
      const LanPollResult r = e->LanExchange(task, 101);
      EXPECT_LE(r.datagrams_read, kMaxLanDatagramsPerPoll);
      EXPECT_LE(e->FoundPeers().size(), kMaxLanFoundPeers);
      // True only for a burst's first poll, since a poll that reads nothing ends the loop. With
      // the full burst queued, that first poll has to stop at the limit.
      if (read == 0) {
        EXPECT_EQ(r.datagrams_read, kMaxLanDatagramsPerPoll);  // one poll never reads the burst
      }
      read += r.datagrams_read;
      if (r.datagrams_read == 0) break;
    }
    // The polls together account for each of the 120 datagrams, so stopping at the limit loses
    // none of them.
    EXPECT_EQ(read, kBurst);
  }
  const std::vector<LanFoundPeer> kept = e->FoundPeers();
  ASSERT_EQ(kept.size(), kMaxLanFoundPeers);
  // The newest stay.
  const int oldest_kept = sent - static_cast<int>(kMaxLanFoundPeers);
  // The list runs from oldest to newest. With 360 sent, the last number is 359, stored as 1 and
  // 103, and the first one kept is 360 minus the cap.
  EXPECT_EQ(kept.front().datagram.peer_id[0] * 256 + kept.front().datagram.peer_id[1], oldest_kept);
  EXPECT_EQ(kept.back().datagram.peer_id[0] * 256 + kept.back().datagram.peer_id[1], sent - 1);
  EXPECT_TRUE(task.Candidates().empty());
}

TEST_F(LanExchangeTest, datagrams_for_the_engines_other_tasks_are_kept_for_them_for_a_while) {
  // One step of the schedule: which task polls, at what second, and how many kept datagrams must
  // remain afterwards.
  struct Poll {
    int task;  // 0..2: tasks with info-hash seeds 0x10, 0x20, 0x30
    std::int64_t now;
    std::size_t kept_after;
  };
  struct Case {
    std::string name;
    std::uint8_t hash_seed;  // of the datagram that task 0 receives at 100
    std::vector<Poll> polls;
    bool task1_candidate;
  };
  // A datagram kept at 100 is still there at 130 and gone at 131, so exactly 30 seconds is not too
  // old. It also goes once the three tasks have polled; a second poll by the same task does not
  // count as another one. The task it is meant for takes it before age is considered, which is why
  // task 1 still gets it at 140, but not at 132 if task 2's poll at 131 has already removed it.
  const Case cases[] = {
      {"the second task takes its own at its next poll", 0x20, {{0, 100, 1}, {2, 101, 1}, {1, 105, 0}}, true},
      {"unknown info-hash, every task has seen it", 0x70, {{0, 100, 1}, {1, 101, 1}, {2, 102, 0}}, false},
      {"unknown info-hash, 30 s are up", 0x70, {{0, 100, 1}, {1, 130, 1}, {1, 131, 0}}, false},
      {"the second task takes its own even after 30 s", 0x20, {{0, 100, 1}, {1, 140, 0}}, true},
      {"30 s are up before the second task polls", 0x20, {{0, 100, 1}, {2, 131, 0}, {1, 132, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Exchanger(kHostA, kPortA);
    TWorkThread* tasks[] = {&Task(0x10, 0xA0), &Task(0x20, 0xA1), &Task(0x30, 0xA2)};
    for (TWorkThread* t : tasks) ASSERT_TRUE(e->LanExchange(*t, 90).queries_sent);
    // Three tasks with two queries each make 6.
    Watch(6);
    for (TWorkThread* t : tasks) (void)e->LanExchange(*t, 95);  // drains the engine's own queries
    Send(kStranger, Wire(kStranger, kStrangerPort, kLanQuery, Filled(c.hash_seed), Filled(0xC0)));
    Watch(1);
    // The scripted datagram is read from the socket by the first poll, task 0's at 100, and from
    // then on exists only in the exchanger's list.
    for (const Poll& p : c.polls) {
      (void)e->LanExchange(*tasks[p.task], p.now);
      EXPECT_EQ(e->FoundPeers().size(), p.kept_after) << "task " << p.task << " at " << p.now;
    }
    EXPECT_EQ(CandidateAt(*tasks[1], kStranger, kStrangerPort) != nullptr, c.task1_candidate);
    EXPECT_EQ(WatchUntilMarker().size(), c.task1_candidate ? 1u : 0u);  // the second task's answer
    EXPECT_TRUE(tasks[0]->Candidates().empty());
    EXPECT_TRUE(tasks[2]->Candidates().empty());
    tasks_.clear();
  }
}

TEST_F(LanExchangeTest, two_engines_on_two_loopback_addresses_find_each_other) {
  auto a = Exchanger(kHostA, kPortA);
  auto b = Exchanger(kHostB, kPortB);
  TWorkThread& on_a = Task(0x10, 0xA0);
  // The same info-hash with a different peer id: two engines working on the same content.
  TWorkThread& on_b = Task(0x10, 0xB0);

  ASSERT_TRUE(a->LanExchange(on_a, 100).queries_sent);
  // The two exchangers get unrelated times, 100 and 200, since each only compares the times of its
  // own polls.
  ASSERT_TRUE(b->LanExchange(on_b, 200).queries_sent);
  const std::vector<Received> queries = Watch(4);
  // The observer receives in sending order, so A's two queries come first and B's two last.
  EXPECT_EQ(queries[0].sender, kHostA);
  EXPECT_EQ(queries[3].sender, kHostB);

  // A hears B's queries and answers each; B then hears A's queries and answers.
  EXPECT_GE(a->LanExchange(on_a, 110).datagrams_read, 4);
  const std::vector<Received> answers = Watch(2);
  for (const Received& r : answers) EXPECT_EQ(Parse(r).kind, kLanAnswer);
  // B has at least 6 to read: the four queries and A's two answers.
  EXPECT_GE(b->LanExchange(on_b, 210).datagrams_read, 6);

  const TPeerId* b_seen_by_a = CandidateAt(on_a, kHostB, kPortB);
  const TPeerId* a_seen_by_b = CandidateAt(on_b, kHostA, kPortA);
  ASSERT_NE(b_seen_by_a, nullptr);
  ASSERT_NE(a_seen_by_b, nullptr);
  EXPECT_EQ(b_seen_by_a->peer_id, Filled(0xB0));
  EXPECT_EQ(a_seen_by_b->peer_id, Filled(0xA0));
  EXPECT_EQ(b_seen_by_a->score, kLanPeerScore);
  // A hears B at least twice, and B hears A in two queries and two answers, yet repeated datagrams
  // from one peer must give a single candidate.
  EXPECT_EQ(on_a.Candidates().size(), 1u);
  EXPECT_EQ(on_b.Candidates().size(), 1u);
}

}  // namespace
}  // namespace engine::task
