// SPDX-License-Identifier: MIT
#include "engine/task/lan_exchange.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/helpers.hpp"
#include "engine/base/locks.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/work_thread.hpp"
#include "engine/task/work_with_peers.hpp"

namespace engine::task {

using engine::base::EngineGlobalLock;
using engine::base::QAutoLock;

namespace {

bool SameHash(const std::array<std::uint8_t, 20>& hash, const std::uint8_t* other) {
  return std::memcmp(hash.data(), other, hash.size()) == 0;
}

bool HasSeen(const LanFoundPeer& record, EngineTaskHandle handle) {
  return std::find(record.seen_by.begin(), record.seen_by.end(), handle) != record.seen_by.end();
}

}  // namespace

LanExchanger::LanExchanger(std::uint32_t group, std::int32_t port) : group_(group), port_(port) {
  // LanExchange reads until the socket has nothing left, with the engine lock held, so a blocking
  // receive would stall the other holders of that lock.
  socket_.SetBlocking(false);
}

// An invalid address or port also ends an existing join. The new address is stored before the
// joined check, so after a change of address the next datagrams carry it without a second join.
bool LanExchanger::JoinLanMulticast(std::uint32_t published_ipv4, std::int32_t published_port) {
  QAutoLock l(&EngineGlobalLock());
  if (!engine::base::IsValidIPv4(published_ipv4) || !engine::base::IsValidPort(published_port)) {
    CloseLocked();
    return false;
  }
  published_ipv4_ = published_ipv4;
  published_port_ = published_port;
  if (joined_ && socket_.IsOpen()) return true;
  if (!socket_.JoinMulticastGroup(group_, port_)) {
    CloseLocked();
    return false;
  }
  joined_ = true;
  return true;
}

void LanExchanger::CloseLanMulticast() {
  QAutoLock l(&EngineGlobalLock());
  CloseLocked();
}

// The caller holds the engine lock. Only the join ends here: the found records and the published
// address stay, so waiting records outlive a close and a new join.
void LanExchanger::CloseLocked() {
  joined_ = false;
  socket_.Close();
}

bool LanExchanger::IsJoined() const {
  QAutoLock l(&EngineGlobalLock());
  return joined_;
}

void LanExchanger::SetGroup(std::uint32_t group) {
  QAutoLock l(&EngineGlobalLock());
  group_ = group;
}

void LanExchanger::ClearFoundPeers() {
  QAutoLock l(&EngineGlobalLock());
  found_.clear();
}

std::vector<LanFoundPeer> LanExchanger::FoundPeers() const {
  QAutoLock l(&EngineGlobalLock());
  return found_;
}

// Runs under the caller's engine lock and leaves closing the socket after a failed send to the
// caller.
bool LanExchanger::SendDatagram(TWorkWithPeers& task, std::uint32_t kind) {
  LanPeerDatagram d;
  d.ipv4 = published_ipv4_;
  d.port = published_port_;
  d.kind = kind;
  std::memcpy(d.info_hash.data(), task.InfoHash(), 20);
  std::memcpy(d.peer_id.data(), task.OwnPeerId(), 20);
  const LanDatagramBytes bytes = BuildLanDatagram(d);
  return socket_.SendTo(bytes.data(), static_cast<std::int32_t>(bytes.size()), group_, port_);
}

bool LanExchanger::LanAnswer(TWorkWithPeers& task, const LanPeerDatagram& datagram) {
  QAutoLock l(&EngineGlobalLock());
  // When no candidate comes back, only the peer id is skipped; a query is still answered.
  if (TPeerId* peer =
          task.FindOrAddPeer(datagram.ipv4, datagram.port, engine::peers::kPeerBitTorrent, true, kLanPeerScore)) {
    peer->peer_id = datagram.peer_id;
  }
  // An answer gets no reply, otherwise two engines would keep answering each other.
  if (!datagram.IsQuery()) return true;
  if (SendDatagram(task, kLanAnswer)) return true;
  CloseLocked();
  return false;
}

void LanExchanger::KeepForOtherTasks(const LanPeerDatagram& datagram, EngineTaskHandle seen_by, std::int64_t now) {
  // The peer id alone decides what a duplicate is. The first record stays with its original time,
  // so repeated datagrams do not prolong its life.
  for (const LanFoundPeer& r : found_) {
    if (r.datagram.peer_id == datagram.peer_id) return;
  }
  // Bounded whatever the network sends: the oldest record makes room.
  if (found_.size() >= kMaxLanFoundPeers) found_.erase(found_.begin());
  found_.push_back(LanFoundPeer{datagram, {seen_by}, now});
}

LanPollResult LanExchanger::LanExchange(TWorkWithPeers& task, std::int64_t now) {
  LanPollResult result;
  QAutoLock l(&EngineGlobalLock());
  if (!joined_) return result;

  if (!task.lan_queries_sent) {
    // Twice: one lost datagram should not cost the whole exchange.
    if (!SendDatagram(task, kLanQuery) || !SendDatagram(task, kLanQuery)) {
      CloseLocked();
      result.closed = true;
      return result;
    }
    // Set only after both sends worked: if the second fails, both go out again after the next
    // join. This poll reads nothing; reading starts with the task's next one.
    task.lan_queries_sent = true;
    result.queries_sent = true;
    return result;
  }

  // Room for any datagram the socket hands over, so that an oversized one is seen (and counted
  // against the bound) rather than cut to a valid-looking 56 bytes.
  std::array<std::uint8_t, engine::base::kMaxDatagramBytes> buffer;
  while (result.datagrams_read < kMaxLanDatagramsPerPoll) {
    const std::int32_t n = socket_.ReceiveFrom(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (n < 0) {
      CloseLocked();
      task.lan_queries_sent = false;  // query again once the sockets are back
      result.closed = true;
      return result;
    }
    if (n == 0) break;  // nothing waits
    ++result.datagrams_read;
    const LanParseResult parsed = ParseLanDatagram(buffer.data(), static_cast<std::size_t>(n));
    // A short datagram ends the reading for this poll, while an oversized one or one with a
    // non-zero lead is only skipped.
    if (parsed.error == LanParseError::kShort) break;
    if (parsed.error != LanParseError::kNone) continue;
    switch (ClassifyLanDatagram(parsed.datagram, socket_.GetSenderIP(), published_ipv4_, published_port_,
                                task.InfoHash())) {
      case LanVerdict::kForThisTask:
        // LanAnswer has already closed the socket when it returns false. Returning here also skips
        // the walk, so the kept records wait for a later poll.
        if (!LanAnswer(task, parsed.datagram)) {
          result.closed = true;
          return result;
        }
        break;
      case LanVerdict::kForAnotherTask:
        KeepForOtherTasks(parsed.datagram, task.GetHandle(), now);
        break;
      case LanVerdict::kOwnDatagram:
      case LanVerdict::kForgedAddress:
      case LanVerdict::kInvalidAddress:
        break;
    }
  }
  WalkFoundPeers(task, now, result);
  return result;
}

void LanExchanger::WalkFoundPeers(TWorkWithPeers& task, std::int64_t now, LanPollResult& result) {
  const std::size_t task_count = SnapshotTaskList().size();
  const EngineTaskHandle self = task.GetHandle();
  // Records are only marked during the loop and removed afterwards, so the indices stay valid
  // while it runs.
  std::vector<bool> drop(found_.size(), false);
  for (std::size_t i = 0; i < found_.size(); ++i) {
    LanFoundPeer& r = found_[i];
    if (SameHash(r.datagram.info_hash, task.InfoHash())) {
      if (HasSeen(r, self)) continue;
      drop[i] = true;  // handled now, whether or not the answer goes out
      if (!LanAnswer(task, r.datagram)) {
        result.closed = true;
        // Leaves the loop but not the method: the records marked so far, this one included, are
        // still removed below.
        break;
      }
      continue;
    }
    // With three tasks, a record starts with the receiver's handle, the second task makes it two,
    // and the third makes it three and drops it. With a single task it goes in the poll that
    // received it.
    if (!HasSeen(r, self)) r.seen_by.push_back(self);
    // Checked after this task joined the seen list, so that a record every task has seen goes
    // now instead of lingering until a new task comes.
    if (now - r.received > kLanFoundPeerSeconds || r.seen_by.size() >= task_count) drop[i] = true;
  }
  // Closes the gaps in place and keeps the arrival order, which KeepForOtherTasks needs to evict
  // the oldest record from the front.
  std::size_t k = 0;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    if (drop[i]) continue;
    if (k != i) found_[k] = std::move(found_[i]);
    ++k;
  }
  found_.resize(k);
}

LanExchanger& EngineLanExchanger() {
  static LanExchanger exchanger;
  return exchanger;
}

void RunLanExchange(TWorkThread& task) {
  if (!task.HasTorrent()) return;
  (void)EngineLanExchanger().LanExchange(task, task.GetNow());
}

}  // namespace engine::task
