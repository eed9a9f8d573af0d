// SPDX-License-Identifier: MIT
#include "engine/peers/ftp_peer.hpp"

#include <algorithm>

#include "engine/peers/piece_picker.hpp"
#include "engine/task/metainfo_reader.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;

// A body fetched into memory is a torrent: no larger than the largest one the engine reads.
constexpr std::int64_t kMemoryBodyLimit = engine::task::kMaxTorrentFileBytes;
constexpr std::int32_t kSlowRateLimit = 2047;
// The smallest data read while the task's cap leaves some budget (as the BitTorrent peer's).
constexpr std::int32_t kMinDataRead = 192;

}  // namespace

TFtpPeer::TFtpPeer(WebSourceTask* task) : TPeerObject(kPeerFtp), web_source_task_(task) {
  SetTask(task);
  SetWebTask(task);
}

TFtpPeer::~TFtpPeer() {
  CloseData();
  control_.reset();
}

std::uint64_t TFtpPeer::PumpReceivedCount() const {
  return data_bytes_done_ + (data_ ? data_->GetBytesReceivedRaw() : 0);
}

void TFtpPeer::Touch() { Transfer().activity_time = Now(); }

void TFtpPeer::CloseData() {
  if (!data_) return;
  // The pump's count must not go back when a transfer's socket goes.
  data_bytes_done_ += data_->GetBytesReceivedRaw();
  data_->Close();
  data_.reset();
}

void TFtpPeer::AbortTransfer() {
  CloseData();
  state_ = kFtpAbort;
  phase_ = kFtpAwaiting;
  stream_position_ = 0;
  skip_ = 0;
}

void TFtpPeer::Reset() {
  // The part of a block this connection brought stays with its source for the next one.
  if (TPeerId* source = GetSource()) carry_.PassTo(source->Info().kept_part);
  CloseData();
  control_.reset();
  state_ = kFtpGreeting;
  phase_ = kFtpAwaiting;
  stream_position_ = 0;
  skip_ = 0;
  transfer_payload_ = 0;
  carry_.Clear();
  TPeerObject::Reset();
}

bool TFtpPeer::Connect(TPeerId* source) {
  if (!TPeerObject::Connect(source)) return false;
  if (!source->IsMemoryFetch()) carry_.ResumeFrom(source->Info().kept_part);
  Transfer().incoming = false;
  return OpenControl();
}

bool TFtpPeer::OpenControl() {
  TPeerId* source = GetSource();
  if (source == nullptr || GetSocket() == nullptr) return false;
  CloseData();
  state_ = kFtpGreeting;
  phase_ = kFtpAwaiting;
  stream_position_ = 0;
  skip_ = 0;
  transfer_payload_ = 0;
  control_ = std::make_unique<FtpControlChannel>(GetSocket(), web_source_task_, source);
  const bool started = control_->Connect(source->ipv4, source->port);
  SetLinkState(started ? kLinkConnecting : kLinkIdle);
  // A refusal seen at once is the refusal a later read would see.
  if (!started && web_source_task_ != nullptr) {
    web_source_task_->RetrySourceLater(source, kFtpTimeoutRetryCap, std::nullopt, WebFailure::kNoAnswer);
  }
  return IsActive();
}

bool TFtpPeer::Reconnect() {
  if (GetSocket() != nullptr) GetSocket()->Close();
  if (GetSource() != nullptr) GetSource()->connection_attempts += 1;
  Touch();
  return OpenControl();
}

void TFtpPeer::ReleaseRange() {
  TPeerObject::ReleaseRange();
  // Only a running transfer is ended; before one the server owes no reply for it.
  if (state_ == kFtpData) AbortTransfer();
}

bool TFtpPeer::IsTimedOut() {
  std::int64_t limit = state_ == kFtpData ? kFtpDataTimeout : kFtpControlTimeout;
  const std::int32_t rate = DownloadRate();
  if (rate >= 1 && rate <= kSlowRateLimit) limit *= 2;
  if (Now() - TransferState().activity_time <= limit) return false;
  // What the transfer brought of a block before it stalled is kept, as a cut keeps it.
  if (state_ == kFtpData && GetSource() != nullptr && !GetSource()->IsMemoryFetch()) (void)ReceiveData(true);
  SetStep(kStepTimedOut);
  ReleaseRange();
  return true;
}

bool TFtpPeer::OpenDataChannel(std::uint32_t ip, std::int32_t port) {
  CloseData();
  auto socket = std::make_unique<QStreamSocket>();
  const engine::base::QProxyInfo no_proxy{};
  if (!socket->Connect(ip, port, false, &no_proxy, 0, nullptr)) return false;
  // A transfer that ends mid-block leaves its bytes readable: they are kept for the next one.
  socket->SetKeepReceivedOnEnd(true);
  data_ = std::move(socket);
  return true;
}

std::int64_t TFtpPeer::NextWantedOffset() const {
  const std::vector<BlockRequest*>& wanted = Outstanding();
  return wanted.empty() ? 0 : carry_.OffsetFor(wanted.front()->block);
}

void TFtpPeer::NotePayload(std::int64_t n) {
  if (n <= 0) return;
  if (transfer_payload_ == 0 && web_source_task_ != nullptr && GetSource() != nullptr) {
    web_source_task_->NoteSourceDelivered(GetSource());
  }
  transfer_payload_ += n;
}

bool TFtpPeer::SendRest() {
  TPeerId* source = GetSource();
  if (control_ == nullptr || source == nullptr) return false;
  if (source->IsMemoryFetch()) {
    // A body cut short goes on where it ends, never again from its start.
    stream_position_ = source->Info().memory_body.Length();
  } else {
    if (Outstanding().empty()) return false;
    // From the first byte missing: a block begun by a transfer that ended goes on.
    stream_position_ = NextWantedOffset();
  }
  skip_ = 0;
  if (!control_->SendRest(stream_position_)) return false;
  state_ = kFtpRest;
  phase_ = kFtpSending;
  return true;
}

bool TFtpPeer::SendRetr() {
  TPeerId* source = GetSource();
  if (control_ == nullptr || source == nullptr) return false;
  if (!source->IsMemoryFetch() && Outstanding().empty()) return false;
  if (!control_->SendRetr(source->GetFtpPath())) return false;
  state_ = kFtpRetr;
  phase_ = kFtpSending;
  return true;
}

bool TFtpPeer::TransferWanted() const {
  const TPeerId* source = GetSource();
  if (source == nullptr) return false;
  // A web source "with info" is one whose fetch is complete.
  if (source->IsMemoryFetch()) return !source->IsWebSourceWithInfo();
  return !Outstanding().empty();
}

bool TFtpPeer::SendCommand() {
  TPeerId* source = GetSource();
  if (control_ == nullptr || source == nullptr) return false;
  TPeerInfoRecord& info = source->Info();
  bool sent = false;
  switch (state_) {
    case kFtpUser:
      sent = control_->SendUser(info.ftp_user.View());
      break;
    case kFtpPass:
      sent = control_->SendPass(info.ftp_password.View());
      break;
    case kFtpCwd:
      sent = control_->SendCwd(FtpFolderOf(info.path.View()));
      break;
    case kFtpType:
      sent = control_->SendType();
      break;
    case kFtpSize:
      sent = control_->SendSize(info.file_name.View());
      break;
    case kFtpPasv:
      if (!TransferWanted()) return true;
      sent = control_->SendPasv();
      break;
    default:
      return true;
  }
  if (!sent) return false;
  phase_ = kFtpSending;
  return true;
}

bool TFtpPeer::IssueRequests() {
  TPeerId* source = GetSource();
  if (source != nullptr && !source->IsMemoryFetch() && source->FileSize() > 0) {
    const std::int64_t total = web_source_task_ != nullptr ? web_source_task_->TotalSize() : 0;
    if (total > 0 && total != source->FileSize()) {
      CloseData();
      if (GetSocket() != nullptr) GetSocket()->Close();
      // The server's file is another one: asking again brings the same answer.
      if (web_source_task_ != nullptr) {
        web_source_task_->SetSourceBack(source, true, kFtpRefusalHoldOff, WebFailure::kSizeMismatch);
      }
      return false;
    }
    if ((state_ == kFtpData || state_ == kFtpPasv) && Outstanding().empty()) {
      // While a transfer runs the position is where the stream is; the next blocks are measured
      // against it.
      if (state_ == kFtpPasv) stream_position_ = skip_ = 0;
      TPeerObject::IssueRequests();
      if (MarkFinished()) return false;
      if (CompleteRange() && state_ == kFtpPasv) stream_position_ = skip_ = 0;
    }
  }
  if (phase_ != kFtpMaySend) return true;
  return SendCommand();
}

bool TFtpPeer::FlushSend() {
  if (phase_ != kFtpSending) return true;
  if (control_ == nullptr) return false;
  const std::int32_t flushed = control_->Flush();
  if (flushed < 0) return false;
  if (flushed > 0) phase_ = kFtpAwaiting;
  return true;
}

bool TFtpPeer::ReadControlReply() {
  if (control_ == nullptr) return false;
  std::int32_t got = 0;
  switch (state_) {
    case kFtpGreeting:
      got = control_->ReadGreeting();
      break;
    case kFtpUser:
      got = control_->ReadUserReply();
      break;
    case kFtpPass:
      got = control_->ReadPassReply();
      break;
    case kFtpCwd:
      got = control_->ReadCwdReply();
      break;
    case kFtpType:
      got = control_->ReadTypeReply();
      break;
    case kFtpSize: {
      std::int64_t size = 0;
      got = control_->ReadSizeReply(&size);
      if (got > 0 && GetSource() != nullptr) GetSource()->Info().file_size = size;
      break;
    }
    case kFtpPasv: {
      std::int32_t port = 0;
      got = control_->ReadPasvReply(&port);
      if (got > 0) {
        Touch();
        if (!TransferWanted()) {
          // The range went while we waited: nothing to fetch, so no transfer is started.
          phase_ = kFtpMaySend;
          return true;
        }
        // The data connection goes where the control connection goes: a reply naming another
        // host must not send us there.
        if (OpenDataChannel(GetSocket()->GetRemoteIp(), port)) return SendRest();
        return true;  // no data connection: wait here until the time-out
      }
      break;
    }
    case kFtpRest:
      got = control_->ReadRestReply();
      if (got > 0) {
        Touch();
        if (!TransferWanted()) {
          CloseData();
          state_ = kFtpPasv;
          phase_ = kFtpMaySend;
          return true;
        }
        return SendRetr();
      }
      break;
    case kFtpRetr:
      got = control_->ReadRetrReply();
      break;
    case kFtpAbort:
      got = control_->ReadAbortReply();
      // The server closes this connection after the transfer: the next goes on at once on a new one.
      if (got == 2) return Reconnect();
      break;
    default:
      return false;
  }
  if (got == 0) return true;
  if (got < 0) return false;
  Touch();
  phase_ = kFtpMaySend;
  switch (state_) {
    case kFtpGreeting:
      SetLinkState(kLinkConnected);
      state_ = kFtpUser;
      break;
    case kFtpUser:
      // 230: logged in without a password.
      state_ = got == 2 ? kFtpCwd : kFtpPass;
      break;
    case kFtpPass:
      state_ = kFtpCwd;
      break;
    case kFtpCwd:
      state_ = kFtpType;
      break;
    case kFtpType:
      state_ = kFtpSize;
      break;
    case kFtpSize:
      state_ = kFtpPasv;
      break;
    case kFtpRetr:
      state_ = kFtpData;
      phase_ = kFtpAwaiting;
      transfer_payload_ = 0;
      break;
    case kFtpAbort:
      state_ = kFtpPasv;
      break;
    default:
      break;
  }
  return true;
}

bool TFtpPeer::ReceiveData(bool ended) {
  if (!data_ || (!data_->IsOpen() && data_->GetReceivedLength() == 0)) return false;
  for (;;) {
    if (Outstanding().empty()) return true;
    const std::int64_t gap = NextWantedOffset() - stream_position_;
    if (gap < 0 || gap > kFtpSkipWindow) {
      // The next wanted block is behind the stream or too far ahead: start again with a new "rest".
      AbortTransfer();
      return true;
    }
    const std::int64_t buffered = data_->GetReceivedLength();
    if (gap > 0) {
      const auto n = static_cast<std::int32_t>(std::min(gap, buffered));
      data_->Consume(n, true);
      stream_position_ += n;
      skip_ = gap - n;
      if (skip_ > 0) return true;
      continue;
    }
    skip_ = 0;
    bool stored = false;
    // Consecutive blocks whose data is all in, stored straight from the receive buffer.
    while (!Outstanding().empty()) {
      const BlockRequest* head = Outstanding().front();
      const std::int64_t block = head->block;
      const std::int32_t length = head->length;
      if (NextWantedOffset() != stream_position_) break;
      // A block not whole yet waits in the buffer, unless the transfer is over: then its start is
      // kept for the next one.
      const BlockPart::Taken taken = carry_.Take(block, length, data_->GetReceivedData(),
                                                 static_cast<std::size_t>(data_->GetReceivedLength()), ended);
      const auto used = static_cast<std::int32_t>(taken.used);
      NotePayload(used);
      if (taken.whole != nullptr) {
        // A refused block (a failed piece check) is counted by the store; the stream goes on.
        OnBlockReceived(block, length, reinterpret_cast<const std::uint8_t*>(taken.whole));
        carry_.Clear();
      }
      data_->Consume(used, true);
      stream_position_ += used;
      if (taken.whole == nullptr) return true;
      stored = true;
    }
    if (!stored) return true;
  }
}

bool TFtpPeer::EndTransfer() {
  TPeerId* source = GetSource();
  if (source != nullptr && !source->IsMemoryFetch()) (void)ReceiveData(true);
  // The next block lies elsewhere (a new transfer was due anyway), or none is wanted until the
  // next refill: the end of the file after the last wanted block is no cut.
  if (state_ != kFtpData || !TransferWanted()) return true;
  if (transfer_payload_ == 0) {
    // Asked again at once on this connection, the server would end the next transfer the same way.
    if (web_source_task_ != nullptr && source != nullptr) {
      web_source_task_->RetrySourceLater(source, kFtpTimeoutRetryCap, std::nullopt, WebFailure::kNoPayload);
    }
    return false;
  }
  // A line that drops transfers still brings the file, a part at a time.
  AbortTransfer();
  return true;
}

bool TFtpPeer::ReceiveIntoMemory() {
  TPeerId* source = GetSource();
  if (!data_ || source == nullptr) return false;
  const bool closed = data_->Receive(0) < 0;
  TPeerInfoRecord& info = source->Info();
  const std::int32_t n = data_->GetReceivedLength();
  if (n > 0) {
    if (info.memory_body.Length() + static_cast<std::int64_t>(n) > kMemoryBodyLimit) return false;
    info.memory_body.AppendBytes(data_->GetReceivedData(), n);
    data_->Consume(n, false);
    stream_position_ += n;
    NotePayload(n);
    Touch();
  }
  const std::int64_t body = info.memory_body.Length();
  if (info.file_size > 0 && body >= info.file_size) source->SetFetchComplete(true);
  if (!closed) return true;
  if (body > 0 && body >= info.file_size) {
    source->SetFetchComplete(true);
    AbortTransfer();
    return true;
  }
  // Cut short: the next transfer goes on where the body ends.
  return EndTransfer();
}

bool TFtpPeer::OnReceive() {
  if (phase_ != kFtpAwaiting) return true;
  if (IsTimedOut()) {
    if (web_source_task_ != nullptr && GetSource() != nullptr) {
      web_source_task_->RetrySourceLater(GetSource(), kFtpTimeoutRetryCap, std::nullopt, WebFailure::kTimedOut);
    }
    return false;
  }
  if (state_ != kFtpData) return ReadControlReply();

  if (GetTask() != nullptr && GetTask()->GetDownloadBudget() <= 0 && GetLinkState() != kLinkConnecting) return true;
  TPeerId* source = GetSource();
  if (source != nullptr && source->IsMemoryFetch()) return ReceiveIntoMemory();
  // Nothing wanted: the stream waits in the kernel until the next blocks are known.
  if (Outstanding().empty() && skip_ == 0) return true;
  if (!data_) {
    AbortTransfer();
    return true;
  }
  // What is buffered goes first.
  if (data_->GetReceivedLength() > 0) {
    if (!ReceiveData(false)) return EndTransfer();
    if (state_ != kFtpData || (Outstanding().empty() && skip_ == 0)) return true;
  }
  // One read, within what the task's cap still allows this second.
  const std::int64_t budget = GetTask() != nullptr ? GetTask()->GetDownloadBudget() : engine::base::kStreamReceiveChunk;
  const auto size =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(budget, kMinDataRead, engine::base::kStreamReceiveChunk));
  if (data_->Receive(size) < 0) return EndTransfer();
  if (data_->GetReceivedLength() > 0 && !ReceiveData(false)) return EndTransfer();
  return true;
}

}  // namespace engine::peers
