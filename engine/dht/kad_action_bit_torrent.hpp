// SPDX-License-Identifier: MIT
#pragma once
// `CKadActionBitTorrent`: the lookup of an info-hash. Its get_peers phase walks towards the
// info-hash and collects the peers other nodes return; its announce phase then sends
// announce_peer (with the local listening port) to the nodes that gave it a write token. Each
// phase has 600 s; six successful announces end the announce phase early. A task owns the lookup,
// restarts it now and then and takes its peers.
//
// Hostile replies: a reply contributes at most `kLookupValuesPerReply` peers; the collected peers
// are kept once each and at most `kLookupMaxPeerBytes` of them.
//
// Threading: as `CKadActionBase`; task threads restart, clear and read the lookup while the node
// thread steps it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/dht/kad_action_find.hpp"
#include "engine/dht/kad_peer_store.hpp"

namespace engine::dht {

inline constexpr std::size_t kLookupValuesPerReply = 100;
inline constexpr std::size_t kLookupMaxPeerBytes = 64 * 1024;
inline constexpr std::size_t kLookupPeerReserve = 8192;
// Contacts that returned between 1 and this many peers are announced to first.
inline constexpr int kAnnounceTargetMaxPeers = 60;
// From this many announce targets on, the walk stops once any contact has answered.
inline constexpr std::size_t kAnnounceWalkWidth = 6;
// More successful announces than this end the announce phase.
inline constexpr int kAnnounceEnough = 5;
// Remembered contacts offered again on a restart.
inline constexpr std::size_t kRememberedOffered = 5;

class CKadActionBitTorrent final : public CKadActionBase {
 public:
  CKadActionBitTorrent(KadActionHost& host, const KadId& info_hash);
  // A task's lookup on the node.
  CKadActionBitTorrent(CKademlia& node, const KadId& info_hash);

  // `Restart` with the announce store taken into account.
  void Start() override;
  // First call: the get_peers phase ends and the announce phase begins. Second: the lookup ends.
  void Finish() override;
  // Also leaves the announce phase and drops the peers; the remembered contacts stay.
  void Clear() override;
  // Offers up to 5 remembered contacts too (once).
  bool AddCandidates(std::vector<KadContact>& contacts) override;
  void Step() override;

  // Clears and seeds again; false for a zero info-hash. `use_local_store`: take the node's own
  // announce store into account at the next step.
  bool Restart(bool use_local_store);
  // Appends the collected 6-byte compact peers to `out`; false when there are none. With
  // `empty_after` the lookup forgets them.
  bool TakePeers(std::string& out, bool empty_after);
  void SetAnnouncePort(std::uint16_t port);
  std::uint16_t GetAnnouncePort();
  bool InAnnouncePhase();
  int SuccessfulAnnounces();

 protected:
  // get_peers: "9:info_hash20:<hash>"; announce_peer adds "4:porti<port>e5:token<n>:<token>".
  bool SendQuery(const KadContact& contact, std::uint64_t tid) override;
  // "values" (a list of strings or one string) gives peers; otherwise "nodes" gives candidates;
  // otherwise, in the announce phase, an empty reply from an announced contact is a success.
  void ParseReply(const KadContact& contact, base::QElement& body) override;

 private:
  // Appends whole 6-byte entries, each once, within the caps; returns how many were taken.
  int AddPeers(const char* bytes, std::size_t length, std::size_t& budget);
  void Remember(const KadContact& contact);
  void ResetPeers();

  std::string peers_;
  std::set<CompactPeer> peer_set_;
  bool announce_phase_ = false;
  std::uint16_t announce_port_ = 0;
  int successes_ = 0;
  bool use_local_store_ = true;
  std::map<KadContact, int, KadContactLess> values_;
  std::vector<KadContact> announce_targets_;
  std::vector<KadContact> remembered_;
};

}  // namespace engine::dht
