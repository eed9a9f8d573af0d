// SPDX-License-Identifier: MIT
#pragma once
// `TFtpPeer`: a task's connection to one FTP web source. It logs in on a control connection, changes
// to the file's folder, switches to binary mode, asks for the size, and for each transfer opens a
// passive data connection, restarts at the first wanted block and retrieves the file from there,
// storing the 16 KiB blocks of its web range as they stream in (or, for a source fetched into
// memory, collecting the whole body). One command at a time.
//
// Ownership: owns its control channel (over the peer's own socket) and the data socket of the
// current transfer. The task is not owned.
//
// Threads: the owning task's thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/stream_socket.hpp"
#include "engine/peers/ftp_control.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/web_source_task.hpp"

namespace engine::peers {

// The control states (10 is not used).
enum FtpState : std::int32_t {
  kFtpData = 0,      // the data connection streams the file
  kFtpGreeting = 1,  // waiting for 220
  kFtpUser = 2,
  kFtpPass = 3,
  kFtpCwd = 4,
  kFtpType = 5,  // "type i" goes before "size": servers refuse SIZE in ASCII mode
  kFtpSize = 6,
  kFtpPasv = 7,
  kFtpRest = 8,
  kFtpRetr = 9,
  kFtpAbort = 11,  // the reply to an ended transfer is read before the next "pasv"
};

// 0 the next command may be sent, 1 a command is being sent, 2 a reply (or data) is awaited.
enum FtpPhase : std::int32_t { kFtpMaySend = 0, kFtpSending = 1, kFtpAwaiting = 2 };

// Bytes of data between the stream and the next wanted block that are read and dropped rather than
// restarting the transfer (5 blocks).
inline constexpr std::int64_t kFtpSkipWindow = 81920;
// Time-outs in seconds; doubled while the download rate is from 1 to 2047 B/s.
inline constexpr std::int64_t kFtpControlTimeout = 30;
inline constexpr std::int64_t kFtpDataTimeout = 15;

class TFtpPeer final : public TPeerObject {
 public:
  explicit TFtpPeer(WebSourceTask* task);

  bool OnReceive() override;
  bool FlushSend() override;
  bool IssueRequests() override;
  void Reset() override;
  bool Connect(TPeerId* source) override;
  bool IsTimedOut() override;
  void ReleaseRange() override;

  std::int32_t ControlState() const { return state_; }
  std::int32_t Phase() const { return phase_; }
  std::int64_t StreamPosition() const { return stream_position_; }
  std::int64_t SkipCount() const { return skip_; }
  const FtpControlChannel* ControlChannel() const { return control_.get(); }
  const engine::base::QStreamSocket* DataSocket() const { return data_.get(); }

  // A new data connection to `ip` (network order) and `port`, no proxy; false when the connect
  // cannot start.
  bool OpenDataChannel(std::uint32_t ip, std::int32_t port);
  // Stores what the data connection brought; false when it is gone.
  bool ReceiveData();
  bool SendRest();
  bool SendRetr();

 protected:
  ~TFtpPeer() override;
  std::uint64_t PumpReceivedCount() const override;

 private:
  // The command of the current state (phase 0); false when it cannot be queued.
  bool SendCommand();
  // Reads the reply expected in the current state and moves on.
  bool ReadControlReply();
  bool ReceiveIntoMemory();
  // Blocks are wanted, or the memory body is not complete yet.
  bool TransferWanted() const;
  // Ends the current transfer: data connection closed, state 11, phase 2, position and skip 0.
  void AbortTransfer();
  void CloseData();
  void Touch();

  WebSourceTask* web_source_task_;
  std::int32_t state_ = kFtpGreeting;
  std::int32_t phase_ = kFtpAwaiting;
  std::unique_ptr<FtpControlChannel> control_;
  std::unique_ptr<engine::base::QStreamSocket> data_;
  std::int64_t stream_position_ = 0;
  std::int64_t skip_ = 0;
  // Bytes received on the data connections closed so far.
  std::uint64_t data_bytes_done_ = 0;
};

}  // namespace engine::peers
