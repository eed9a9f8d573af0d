// SPDX-License-Identifier: MIT
#pragma once
// What a BitTorrent connection (`TBTPeer`) asks of its task, beyond the pumps' `PeerTask` and the
// picker's `PickerTask`: the handshake and its checks, the source list, the store's upload and
// download sides, and the end game's word to the other connections. The task implements it once
// (engine/task/task_peer_view.hpp); unit tests give their own.
//
// Threads: the owning task's thread only.
#include <cstdint>
#include <vector>

#include "engine/base/proxy_info.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/peers/bt_messages.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/piece_picker.hpp"
#include "engine/peers/stored_block.hpp"

namespace engine::peers {

class BtPeerTask : public PeerTask, public PickerTask {
 public:
  // The task's 68-byte handshake: 19, the protocol name, 8 reserved bytes, the info-hash at 28 and
  // the task's own peer id at 48.
  virtual const std::uint8_t* Handshake() const = 0;
  // Piece count -1 while the task does not know its size.
  virtual WireTorrentShape Shape() const = 0;
  // The task's have bitfield, one bit per piece (top bit of byte 0 first); empty while the size is
  // unknown.
  virtual void CopyHaveBitfield(std::vector<std::uint8_t>& out) const = 0;
  // The connection carries (behind an optional HTTP head, which this strips) a handshake for this
  // task.
  virtual bool IsIncomingForTask(engine::base::QStreamSocket& connection) = 0;
  // The task's own peer id, or any id when the task takes no BitTorrent peers.
  virtual bool IsRejectedPeerId(const std::uint8_t* peer_id) const = 0;
  // The BitTorrent candidate at that address (network order) and port, else a new one (score 1,
  // appended); null when none can be made.
  virtual TPeerId* FindOrAddPeer(std::uint32_t ipv4, std::int32_t port) = 0;
  // Another active connected peer than `self` whose source has this IPv4 and peer id; with
  // `incoming_only`, only peers on accepted connections count.
  virtual bool IsPeerIdConnected(const TPeerObject* self, const std::uint8_t* peer_id, std::uint32_t ipv4,
                                 bool incoming_only) const = 0;
  virtual void NoteHandshakeAddress(std::uint32_t ipv4) = 0;
  virtual void SetSourcePieceCount(const TPeerId& source, std::int32_t count) = 0;
  // Off while the UDP transport is off; BitTorrent then always goes over TCP.
  virtual bool IsNatTraversalWanted() const = 0;
  // The task's proxy record (null: the engine's default).
  virtual const engine::base::QProxyInfo* Proxy() const = 0;
  virtual bool IsHttpCamouflage() const = 0;
  virtual std::int32_t ActivePeerTarget() const = 0;
  // Another connected peer than `self` still holds output on its socket.
  virtual bool OthersHaveOutput(const TPeerObject* self) const = 0;

  // ---- the store
  virtual bool HasPiece(std::int64_t piece) const = 0;
  // Copies a block for upload: the bytes copied, 0 when the store cannot serve it now, -1 for an
  // invalid request.
  virtual std::int32_t ReadBlock(std::int64_t piece, std::int32_t begin, std::int32_t length, std::uint8_t* out) = 0;
  // Stores a received block (global 16 KiB block number) from `source`.
  virtual StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                 TPeerId* source) = 0;
  // `self` stored this block: in the end game the other connections drop their requests for it.
  virtual void OnBlockDelivered(const TPeerObject* self, std::int64_t block, std::int32_t length) = 0;
  // Payload that went to the store from a BitTorrent peer (the task's BitTorrent total).
  virtual void AddBitTorrentPayload(std::int64_t n) = 0;
  // Payload that came and was dropped unstored: a late copy, a block nobody asked for, one of the
  // wrong length (the task's wasted total; the store's own drops it counts itself).
  virtual void AddWastedPayload(std::int64_t n) = 0;
};

}  // namespace engine::peers
