// SPDX-License-Identifier: MIT
#include "engine/peers/http_peer.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/engine_clock.hpp"
#include "engine/base/proxy_info.hpp"
#include "engine/peers/piece_picker.hpp"
#include "engine/peers/web_retry.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;

// A body read: large enough that a fast server costs few reads and rounds per megabyte.
constexpr std::int32_t kBodyReadSize = 262144;
// A round reads on while the reads come back full, so that a fast server is not held to what one
// read brings between two rounds of the task.
constexpr int kBodyReadsPerRound = 64;
// The smallest and the largest read while the response header is awaited.
constexpr std::int32_t kHeaderReadSize = 4096;
constexpr std::int32_t kHeaderReadMax = 65536;

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

THttpPeer::THttpPeer(WebSourceTask* task) : TPeerObject(kPeerHttp), web_source_task_(task) {
  SetTask(task);
  SetWebTask(task);
}

std::string THttpPeer::BuildRequest(std::string_view host, std::int32_t port, std::string_view path,
                                    std::string_view referer, std::int64_t start) {
  return BuildHttpRequest(host, port, path, referer, start);
}

void THttpPeer::CloseSocket() {
  if (QStreamSocket* s = GetSocket()) s->Close();
  // A peer whose connection ended stays inactive, however often it is pumped.
  SetLinkState(kLinkIdle);
}

bool THttpPeer::FailSource(bool hold, std::int32_t seconds, WebFailure why) {
  CloseSocket();
  if (TPeerId* source = GetSource()) web_source_task_->SetSourceBack(source, hold, seconds, why);
  return false;
}

bool THttpPeer::RetryLater(std::int32_t cap, std::optional<std::int64_t> retry_after, WebFailure why) {
  CloseSocket();
  if (TPeerId* source = GetSource()) web_source_task_->RetrySourceLater(source, cap, retry_after, why);
  return false;
}

bool THttpPeer::EndShortAnswer() {
  // The socket keeps what it received past its end: the start of a block is kept too.
  if (!StoreBuffered(true)) return false;
  if (answer_payload_ == 0) return RetryLater(kHttpTimeoutRetryCap, std::nullopt, WebFailure::kNoPayload);
  // A line that drops connections still brings the file, a part at a time.
  header_received_ = false;
  skip_ = 0;
  GetSource()->connection_attempts += 1;
  return Reconnect();
}

std::int64_t THttpPeer::NextWantedOffset() const {
  const std::vector<BlockRequest*>& list = Outstanding();
  return list.empty() ? 0 : carry_.OffsetFor(list.front()->block);
}

void THttpPeer::NotePayload(std::size_t n) {
  if (n == 0) return;
  if (answer_payload_ == 0 && GetSource() != nullptr) web_source_task_->NoteSourceDelivered(GetSource());
  answer_payload_ += static_cast<std::int64_t>(n);
}

// ---- connecting

bool THttpPeer::Connect(TPeerId* source) {
  if (!TPeerObject::Connect(source)) return false;
  return OpenRequest();
}

bool THttpPeer::Reconnect() {
  CloseSocket();
  Transfer().activity_time = Now();
  return OpenRequest();
}

bool THttpPeer::OpenRequest() {
  TPeerId* source = GetSource();
  QStreamSocket* socket = GetSocket();
  if (source == nullptr || socket == nullptr) return false;
  header_received_ = false;
  header_.Clear();
  no_length_ = false;
  chunked_ = false;
  chunks_.Reset();
  decoded_.clear();
  body_.clear();
  position_ = 0;
  answer_payload_ = 0;

  if (!source->IsMemoryFetch()) {
    carry_.ResumeFrom(source->Info().kept_part);
    if (source->FileSize() > 0) {
      if (Outstanding().empty()) {
        TPeerObject::IssueRequests();
        if (Outstanding().empty()) return false;
      }
      position_ = NextWantedOffset();
    }
  } else if (source->state == 1) {
    web_source_task_->NoteMetainfoFetchStarted();
  }

  // A text that would break the request line is never sent, and no connection is made for it.
  TPeerInfoRecord& info = source->Info();
  const std::string referer = RefererOf(source->url.View());
  info.referer.AssignBytes(referer.data(), static_cast<std::int64_t>(referer.size()));
  const std::string_view referer_text = info.referer.IsEmpty() ? source->url.View() : info.referer.View();
  const std::string request =
      BuildRequest(info.host_name.View(), source->port, info.http_path.View(), referer_text, position_);
  if (request.empty()) {
    SetLinkState(kLinkIdle);
    return false;
  }

  const engine::base::QProxyInfo direct{};
  const bool started = socket->Connect(source->ipv4, source->port, false, &direct, 0, nullptr);
  SetLinkState(started ? kLinkConnecting : kLinkIdle);
  Transfer().incoming = false;
  // A refusal seen at once is as good as one seen later.
  if (!started) return RetryLater(kHttpTimeoutRetryCap, std::nullopt, WebFailure::kNoAnswer);
  if (!IsActive()) return false;
  socket->SetKeepReceivedOnEnd(true);
  asked_start_ = position_;
  return socket->QueueSend(request.data(), static_cast<std::int32_t>(request.size()));
}

// ---- the receive side

std::int32_t THttpPeer::ReadSize(std::int64_t allowance) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(allowance, 0, kBodyReadSize));
}

bool THttpPeer::ReadHeader() {
  QStreamSocket* s = GetSocket();
  if (s == nullptr) return false;
  // Body bytes may follow the header in the same read: within the budget, but never so little
  // that a header takes many rounds.
  const std::int64_t budget = web_source_task_->GetDownloadBudget();
  const auto size = static_cast<std::int32_t>(std::clamp<std::int64_t>(budget, kHeaderReadSize, kHeaderReadMax));
  // A connection that fails or closes before the answer is as good as one that times out.
  if (s->Receive(size) < 0) return RetryLater(kHttpTimeoutRetryCap, std::nullopt, WebFailure::kNoAnswer);
  const std::int32_t n = s->GetReceivedLength();
  if (n <= 2) return true;
  const char* data = s->GetReceivedData();
  const std::int64_t end = header_.Parse(data, n);
  if (end <= 0) {
    // Parsing stops at a NUL: one in the buffer comes before any header end.
    if (n >= kMaxHttpHeaderBytes || std::memchr(data, '\0', static_cast<std::size_t>(n)) != nullptr) {
      return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
    }
    return true;
  }
  if (end > kMaxHttpHeaderBytes) return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
  header_received_ = true;
  s->Consume(static_cast<std::int32_t>(end), true);
  SetLinkState(kLinkConnected);
  (void)s->SetReadableThreshold(kWakeBytes);
  return true;
}

std::int64_t THttpPeer::ReadContentSize() {
  bool no_length = false;
  const std::int64_t size = engine::peers::ReadContentSize(header_, &no_length);
  if (no_length) no_length_ = true;
  return size;
}

void THttpPeer::ReadFileName() {
  TPeerId* source = GetSource();
  if (source == nullptr) return;
  TPeerInfoRecord& info = source->Info();
  const std::string name = engine::peers::ReadFileName(header_);
  if (!name.empty()) {
    info.file_name.AssignBytes(name.data(), static_cast<std::int64_t>(name.size()));
  } else if (info.file_name.IsEmpty()) {
    info.file_name.Assign("index.htm");
  }
}

bool THttpPeer::OnReceive() {
  if (ReceiveStep()) return true;
  // Whatever ended the connection, the peer stays inactive from now on.
  CloseSocket();
  return false;
}

bool THttpPeer::ReceiveStep() {
  if (!IsActive()) return false;
  TPeerId* source = GetSource();
  if (source == nullptr) return false;
  if (IsTimedOut()) {
    web_source_task_->RetrySourceLater(source, kHttpTimeoutRetryCap, std::nullopt, WebFailure::kTimedOut);
    return false;
  }
  if (!header_received_) {
    if (!ReadHeader()) return false;
    if (!header_received_) return true;
    return OnHeader();
  }
  if (source->IsMemoryFetch()) return ReceiveMemoryBody();
  if (Transfer().requests_sent > 0) return ReceiveRanged();
  return true;
}

bool THttpPeer::OnHeader() {
  TPeerId* source = GetSource();
  switch (header_.StatusCode() / 100) {
    case 2:
      if (!OnSuccess()) return false;
      // The body bytes that came with the header are used now: a close would drop them.
      if (source->IsMemoryFetch()) return TakeMemoryBytes() && (!source->IsWebSourceWithInfo() || FinishMemoryBody());
      return Transfer().requests_sent > 0 ? StoreBuffered() : true;
    case 3:
      return OnRedirect();
    case 4:
      return FailSource(false, kHttpFailureHoldOff, WebFailure::kClientError);
    case 5:
      // A busy or failing server: asked again soon, or when it says.
      return RetryLater(kHttpServerErrorRetryCap,
                        ParseRetryAfter(header_.GetValue("Retry-After"), engine::base::EngineNowSeconds()),
                        WebFailure::kServerError);
    default:
      // No status line, or a status of no class: not an HTTP server this engine can use.
      return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
  }
}

bool THttpPeer::OnSuccess() {
  TPeerId* source = GetSource();
  if (source->score == kScoreWebSource) source->score = kScoreAnsweredWebSource;
  // Where the body starts: only a 206 is the range asked for; anything else is the whole file.
  if (header_.StatusCode() == 206) {
    const std::int64_t start = ReadContentRangeStart(header_);
    if (start != asked_start_) return FailSource(true, kHttpFailureHoldOff, WebFailure::kWrongRange);
    position_ = start;
  } else {
    // The whole file, also to a Range: its bytes before the wanted block are dropped, and from
    // now on the stream is read through to any block ahead, since a new request would bring the
    // bytes between again.
    position_ = 0;
    if (!source->IsMemoryFetch() && asked_start_ > 0) source->Info().ranges_ignored = true;
  }
  // The request asks for no encoding: an encoded body is not the file's bytes.
  if (!IsIdentityEncoding(header_)) return FailSource(true, kHttpFailureHoldOff, WebFailure::kEncodedBody);
  chunked_ = IsChunked(header_);
  bool no_length = false;
  const std::int64_t announced = engine::peers::ReadContentSize(header_, &no_length);
  no_length_ = no_length;
  if (source->IsMemoryFetch() && announced > kMaxMemoryBodyBytes) {
    return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
  }
  if (source->open_connections > 1) return true;
  TPeerInfoRecord& info = source->Info();
  info.redirected = false;
  if (info.file_size <= 0) {
    std::int64_t size = announced;
    if (size <= 0 && source->IsMemoryFetch() && no_length_) size = kUnknownMemoryBodySize;
    // A body that names no size (chunked, or ended by the close) from the file's start is the
    // file the task's metainfo describes: the piece checks tell whether it is.
    if (size <= 0 && !source->IsMemoryFetch() && position_ == 0 && (chunked_ || no_length_)) {
      size = web_source_task_->TotalSize();
    }
    info.file_size = std::max<std::int64_t>(size, 0);
    ReadFileName();
  }
  if (info.file_size <= 0) return FailSource(true, kHttpFailureHoldOff, WebFailure::kNoSize);
  return true;
}

bool THttpPeer::OnRedirect() {
  TPeerId* source = GetSource();
  TPeerInfoRecord& info = source->Info();
  info.redirected = true;
  const std::string location = header_.GetValue("Location");
  CloseSocket();
  SetStep(kStepFinished);
  const ResolvedLocation target = ResolveLocation(location, source->url.View(), info.host_name.View(), source->port);
  if (target.kind != LocationKind::kFollow) {
    // Nothing to follow, or a scheme this engine does not fetch.
    web_source_task_->SetSourceBack(source, true, kHttpFailureHoldOff, WebFailure::kRedirectRefused);
    return false;
  }
  const bool same = SameTextNoCase(target.url, info.last_redirect_target.View());
  info.redirect_count += 1;
  if ((same && info.redirect_count > 2) || info.redirect_count > kMaxHttpRedirects) {
    web_source_task_->SetSourceBack(source, false, kHttpFailureHoldOff, WebFailure::kTooManyRedirects);
    return false;
  }
  if (!same) info.last_redirect_target.AssignBytes(target.url.data(), static_cast<std::int64_t>(target.url.size()));
  // The target is what to ask now: asked again at once, this source would only name it again.
  web_source_task_->SetSourceBack(source, true, kHttpFailureHoldOff, WebFailure::kNone);

  engine::base::RefPtr<TPeerId> next = TPeerId::InitFromUrl(target.url);
  TPeerInfoRecord& next_info = next->Info();
  next_info.referer.AssignBytes(target.url.data(), static_cast<std::int64_t>(target.url.size()));
  next->SetMemoryFetch(source->IsMemoryFetch());
  next->state = source->state;
  // The chain's length goes with it, so that a chain of distinct targets ends too.
  next_info.redirect_count = info.redirect_count;
  if (next->ParseUrl()) {
    next->score = kScoreAnsweredWebSource;
    web_source_task_->AddSource(*next);
  }
  web_source_task_->NoteHostLookup(next->lookup_failed);
  return false;
}

bool THttpPeer::TakeMemoryBytes() {
  QStreamSocket* s = GetSocket();
  const std::int32_t n = s->GetReceivedLength();
  if (n <= 0) return true;
  const char* data = s->GetReceivedData();
  if (chunked_) {
    chunks_.Feed(data, static_cast<std::size_t>(n), &body_);
    if (chunks_.Failed()) return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
  } else {
    const std::int64_t size = GetSource()->FileSize();
    const std::int64_t room = size > 0 ? size - static_cast<std::int64_t>(body_.size()) : n;
    body_.append(data, static_cast<std::size_t>(std::clamp<std::int64_t>(room, 0, n)));
  }
  s->Consume(n, true);
  Transfer().activity_time = Now();
  NotePayload(static_cast<std::size_t>(n));
  if (static_cast<std::int64_t>(body_.size()) > kMaxMemoryBodyBytes) {
    body_.clear();
    return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
  }
  const bool complete = chunked_ ? chunks_.Done() : static_cast<std::int64_t>(body_.size()) >= GetSource()->FileSize();
  if (complete && !body_.empty()) {
    TPeerId* source = GetSource();
    source->Info().memory_body.AssignBytes(body_.data(), static_cast<std::int64_t>(body_.size()));
    source->SetFetchComplete(true);
  }
  return true;
}

bool THttpPeer::FinishMemoryBody() {
  body_.clear();
  body_.shrink_to_fit();
  CloseSocket();
  SetStep(kStepFinished);
  return false;
}

bool THttpPeer::ReceiveMemoryBody() {
  TPeerId* source = GetSource();
  if (!TakeMemoryBytes()) return false;
  if (source->IsWebSourceWithInfo()) return FinishMemoryBody();
  QStreamSocket* s = GetSocket();
  std::int64_t allowance = web_source_task_->GetDownloadBudget();
  for (int i = 0; i < kBodyReadsPerRound; ++i) {
    const std::int32_t size = ReadSize(allowance);
    if (size <= 0) return true;
    const std::int32_t before = s->GetReceivedLength();
    if (s->Receive(size) < 0) {
      // The server closed: a body without a length ends here, a chunked one only at its end.
      if (!chunked_ && no_length_ && !body_.empty()) {
        source->Info().memory_body.AssignBytes(body_.data(), static_cast<std::int64_t>(body_.size()));
        source->SetFetchComplete(true);
        SetStep(kStepFinished);
      }
      return false;
    }
    const std::int32_t came = s->GetReceivedLength() - before;
    allowance -= came;
    if (!TakeMemoryBytes()) return false;
    if (source->IsWebSourceWithInfo()) return FinishMemoryBody();
    if (came < size) break;
  }
  return true;
}

bool THttpPeer::StoreBuffered(bool ended) {
  QStreamSocket* s = GetSocket();
  const char* data = s->GetReceivedData();
  std::size_t n = static_cast<std::size_t>(s->GetReceivedLength());
  if (chunked_) {
    // The framing goes; the data collects in `decoded_` until whole blocks are there.
    if (n > 0) {
      chunks_.Feed(data, n, &decoded_);
      s->Consume(static_cast<std::int32_t>(n), true);
      if (chunks_.Failed()) return FailSource(true, kHttpFailureHoldOff, WebFailure::kBadAnswer);
    }
    data = decoded_.data();
    n = decoded_.size();
  }

  std::size_t used = 0;
  if (skip_ > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(n)));
    used += take;
    skip_ -= static_cast<std::int64_t>(take);
    position_ += static_cast<std::int64_t>(take);
  }
  bool ok = true;
  while (skip_ == 0 && Transfer().requests_sent > 0 && !Outstanding().empty()) {
    const BlockRequest* head = Outstanding().front();
    if (NextWantedOffset() != position_) {
      // The list changed under the response: the next request step decides afresh.
      Transfer().requests_sent = 0;
      break;
    }
    const std::int32_t block = head->block;
    const std::int32_t length = head->length;
    const BlockPart::Taken taken = carry_.Take(block, length, data + used, n - used, ended);
    used += taken.used;
    position_ += static_cast<std::int64_t>(taken.used);
    NotePayload(taken.used);
    if (taken.whole == nullptr) break;
    ok = OnBlockReceived(block, length, reinterpret_cast<const std::uint8_t*>(taken.whole));
    carry_.Clear();
    if (!ok) break;
  }
  if (chunked_) {
    decoded_.erase(0, used);
  } else if (used > 0) {
    s->Consume(static_cast<std::int32_t>(used), true);
  }
  return ok;
}

bool THttpPeer::ReceiveRanged() {
  QStreamSocket* s = GetSocket();
  if (!StoreBuffered()) return false;
  // What the task's cap lets this pump read, over all its reads.
  std::int64_t allowance = web_source_task_->GetDownloadBudget();
  for (int i = 0; i < kBodyReadsPerRound; ++i) {
    if (Transfer().requests_sent == 0) {
      // The blocks asked for are in and the open response runs on into the next piece: ask for it
      // now rather than a round later, or a fast server waits a round for every piece.
      if (!IssueRequests()) return false;
      // Nothing more to ask for, or a new request on a new connection.
      if (!header_received_ || Transfer().requests_sent == 0) break;
      if (!StoreBuffered()) return false;
      if (Transfer().requests_sent == 0) continue;
    }
    // A chunked body that has ended brings nothing more.
    if (chunked_ && chunks_.Done()) break;
    const std::int32_t size = ReadSize(allowance);
    if (size <= 0) return true;
    const std::int32_t before = s->GetReceivedLength();
    if (s->Receive(size) < 0) return EndShortAnswer();
    const std::int32_t came = s->GetReceivedLength() - before;
    allowance -= came;
    if (!StoreBuffered()) return false;
    if (came < size) break;
  }
  if (chunked_ && chunks_.Done() && Transfer().requests_sent > 0) return EndShortAnswer();
  return s->IsOpen();
}

// ---- the request side

bool THttpPeer::IssueRequests() {
  if (!IsActive()) return false;
  TPeerId* source = GetSource();
  if (source == nullptr) return false;
  if (!header_received_ || Transfer().requests_sent > 0 || source->IsMemoryFetch()) return true;
  if (source->FileSize() > 0) {
    const std::int64_t total = web_source_task_->TotalSize();
    if (total > 0 && total != source->FileSize()) {
      return FailSource(true, kHttpFailureHoldOff, WebFailure::kSizeMismatch);
    }
    if (Outstanding().empty()) {
      skip_ = 0;
      TPeerObject::IssueRequests();
    }
    if (MarkFinished()) {
      CloseSocket();
      return false;
    }
    if (CompleteRange()) {
      Transfer().requests_sent = 0;
      skip_ = 0;
    }
  }
  const std::vector<BlockRequest*>& list = Outstanding();
  if (list.empty()) return true;

  std::int32_t pending = 1;
  while (static_cast<std::size_t>(pending) < list.size() && list[pending]->block == list[pending - 1]->block + 1) {
    ++pending;
  }
  Transfer().requests_sent = pending;
  skip_ = NextWantedOffset() - position_;
  const bool reachable = skip_ >= 0 && (skip_ <= kHttpSkipWindow || source->Info().ranges_ignored);
  if (reachable && (!chunked_ || !chunks_.Done())) return true;

  // Behind the stream or too far ahead of it: a new request from the first wanted block.
  skip_ = 0;
  header_received_ = false;
  source->connection_attempts += 1;
  return Reconnect();
}

bool THttpPeer::FlushSend() {
  if (IsActive() && HasPendingOutput()) {
    if (GetSocket()->Send(nullptr, 0) < 0) return false;
  }
  return IsActive();
}

bool THttpPeer::IsTimedOut() {
  std::int64_t limit = header_received_ ? kHttpBodyTimeout : kHttpHeaderTimeout;
  const std::int32_t rate = DownloadRate();
  if (rate >= 1 && rate <= kHttpSlowRate) limit *= 2;
  if (Now() - TransferState().activity_time <= limit) return false;
  // What the answer brought of a block before it stalled is kept, as a cut keeps it.
  if (header_received_ && Transfer().requests_sent > 0 && GetSource() != nullptr && !GetSource()->IsMemoryFetch()) {
    (void)StoreBuffered(true);
  }
  SetStep(kStepTimedOut);
  ReleaseRange();
  return true;
}

void THttpPeer::ReleaseRange() {
  TPeerObject::ReleaseRange();
  skip_ = 0;
  Transfer().requests_sent = 0;
}

void THttpPeer::Reset() {
  // The part of a block this connection brought stays with its source for the next one.
  if (TPeerId* source = GetSource()) carry_.PassTo(source->Info().kept_part);
  header_received_ = false;
  skip_ = 0;
  position_ = 0;
  no_length_ = false;
  asked_start_ = 0;
  answer_payload_ = 0;
  carry_.Clear();
  chunked_ = false;
  chunks_.Reset();
  decoded_.clear();
  body_.clear();
  header_.Clear();
  TPeerObject::Reset();
}

}  // namespace engine::peers
