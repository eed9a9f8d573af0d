// SPDX-License-Identifier: MIT
#pragma once
// What a tracker announce (`TTrackerPeer`) asks of its task: the task's identity on the swarm
// (info-hash, peer id, listening address and port), the figures an announce carries, and the
// candidate list that the peers of a reply join. The task implements it once; unit tests give
// their own.
//
// Threads: the owning task's thread only.
#include <cstdint>

#include "engine/peers/peer_id.hpp"
#include "engine/peers/peer_object.hpp"

namespace engine::peers {

class TrackerTask : public PeerTask {
 public:
  // A peer of a reply becomes a candidate (a copy of `source`) unless it is known already.
  virtual bool AddSource(const TPeerId& source) = 0;
  // The task's info-hash (20 bytes), null while the task has no torrent.
  virtual const std::uint8_t* InfoHash() const = 0;
  // The peer id of the task's handshake (20 bytes).
  virtual const std::uint8_t* HandshakePeerId() const = 0;
  // Bytes: the task's total size (0 while unknown), what it holds, and the payload it received
  // and sent since it started.
  virtual std::int64_t TotalSize() const = 0;
  virtual std::int64_t StoredBytes() const = 0;
  virtual std::int64_t DownloadedTotal() const = 0;
  virtual std::int64_t UploadedTotal() const = 0;
  // The port the engine's TCP listener takes BitTorrent connections on, and the IPv4 address it is
  // bound to (network order; 0 for every address).
  virtual std::int32_t ListenPort() const = 0;
  virtual std::uint32_t ListenAddress() const = 0;
  // A number that tells this task apart from the engine's other tasks (its handle).
  virtual std::uint32_t TaskNumber() const = 0;
};

}  // namespace engine::peers
