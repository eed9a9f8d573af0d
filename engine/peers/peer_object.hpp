// SPDX-License-Identifier: MIT
#pragma once
// `TPeerObject`: one connection of a task to one source, driven by its task's thread. This header
// holds what the task's scheduling round needs of every peer; the protocols (BitTorrent wire, HTTP,
// FTP, trackers) derive from it.
#include <cstdint>

#include "engine/base/ref_object.hpp"
#include "engine/peers/peer_id.hpp"

namespace engine::peers {

// 0 idle or closed; 1 connecting or handshake pending; 2 connected.
enum PeerLinkState : std::int32_t { kLinkIdle = 0, kLinkConnecting = 1, kLinkConnected = 2 };
// The protocol step the task reads.
enum PeerStep : std::int32_t {
  kStepNone = 0,
  kStepUnchoked = 1,
  kStepChoked = 2,
  kStepTimedOut = 5,
  kStepFinished = 6,
};

class TPeerObject : public engine::base::TRefObject {
 public:
  explicit TPeerObject(std::int32_t type) : type_(type) {}

  std::int32_t GetType() const { return type_; }
  std::int32_t GetLinkState() const { return link_state_; }
  std::int32_t GetStep() const { return step_; }
  TPeerId* GetSource() const { return source_.get(); }

  // Back to the state of a fresh object of its type (before reuse from the pool).
  virtual void Reset() = 0;
  // One receive pass; false when the peer is finished and leaves the connected list. The bytes it
  // moved are read with `TPeerObject::TakeMovedBytes`.
  virtual bool ProcessDownload() = 0;
  // One send pass; false as above.
  virtual bool ProcessUpload() = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsConnected() const = 0;
  virtual bool HasPendingOutput() const = 0;
  // Bytes per second: downloading and uploading.
  virtual std::int32_t DownloadRate() const = 0;
  virtual std::int32_t UploadRate() const = 0;

  // The payload bytes received and sent since the last call.
  struct MovedBytes {
    std::int64_t received = 0;
    std::int64_t sent = 0;
  };
  MovedBytes TakeMovedBytes() {
    MovedBytes m = moved_;
    moved_ = {};
    return m;
  }

  std::int32_t running_number = 0;

 protected:
  ~TPeerObject() override = default;
  void SetLinkState(std::int32_t state) { link_state_ = state; }
  void SetStep(std::int32_t step) { step_ = step; }
  void SetSource(TPeerId* source) { source_ = engine::base::RefPtr<TPeerId>::Share(source); }
  void CountReceived(std::int64_t n) { moved_.received += n; }
  void CountSent(std::int64_t n) { moved_.sent += n; }

 private:
  const std::int32_t type_;
  std::int32_t link_state_ = kLinkIdle;
  std::int32_t step_ = kStepNone;
  engine::base::RefPtr<TPeerId> source_;
  MovedBytes moved_;
};

}  // namespace engine::peers
