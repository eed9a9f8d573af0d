// SPDX-License-Identifier: MIT
#pragma once
// `TFtpPeer`: a task's connection to one FTP web source. It logs in on a control connection, changes
// to the file's folder, switches to binary mode, asks for the size, and for each transfer opens a
// passive data connection, restarts at the first wanted block and retrieves the file from there,
// storing the 16 KiB blocks of its web range as they stream in (or, for a source fetched into
// memory, collecting the whole body). One command at a time.
//
// Failures tell the task how to treat the source (`WebSourceTask`): the replies as the control
// channel reads them (engine/peers/ftp_control.hpp); a time-out is retried after a delay that grows
// with the failures in a row, up to `kFtpTimeoutRetryCap`; a file of another size than the task's
// is held `kFtpRefusalHoldOff`. The first payload of each transfer tells the task the source
// delivered.
//
// A transfer whose data connection ends before the wanted blocks are in (a cut line, a server that
// stops early, whatever its reply says) keeps what it brought, the start of a block too (on the
// source for its next connection when this one ends), and the next transfer restarts at the first
// byte missing, at once: on the same control connection, or on a new one when the server answers
// the end with 421. One that brought no payload is a failure that may pass (retried up to
// `kFtpTimeoutRetryCap`) and ends the connection. A transfer that stalls past its time limit keeps
// what it brought too. The piece check judges the data.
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
  // Stores what the data connection brought; false when it is gone. Once the transfer has `ended`,
  // the start of the head block that came is kept for the next transfer.
  bool ReceiveData(bool ended = false);
  bool SendRest();
  bool SendRetr();

 protected:
  ~TFtpPeer() override;
  std::uint64_t PumpReceivedCount() const override;

 private:
  // A new control connection to the source, from the greeting on; false when it cannot start.
  bool OpenControl();
  // The control connection closed and opened again: the next transfer goes on on the new one.
  bool Reconnect();
  // The command of the current state (phase 0); false when it cannot be queued.
  bool SendCommand();
  // Reads the reply expected in the current state and moves on.
  bool ReadControlReply();
  bool ReceiveIntoMemory();
  // Blocks are wanted, or the memory body is not complete yet.
  bool TransferWanted() const;
  // Ends the current transfer: data connection closed, state 11, phase 2, position and skip 0.
  void AbortTransfer();
  // The data connection ended (closed, reset or never connected): what it brought is stored or
  // kept, and a transfer still wanted restarts, or with no payload ends the connection (false).
  bool EndTransfer();
  // The file offset the next transfer is to start at: the first wanted block, past the part of it
  // kept from a transfer that ended.
  std::int64_t NextWantedOffset() const;
  // `n` bytes wanted came in the current transfer.
  void NotePayload(std::int64_t n);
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
  // Bytes wanted (of blocks or the memory body) that the current transfer brought.
  std::int64_t transfer_payload_ = 0;
  // The start of a block from a transfer that ended before the block was whole.
  BlockPart carry_;
};

}  // namespace engine::peers
