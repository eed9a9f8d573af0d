// SPDX-License-Identifier: MIT
#pragma once
// What an HTTP or FTP web source (`THttpPeer`, `TFtpPeer`) asks of its task beyond the shared peer
// calls and the web ranges: the candidate list (a failing source is held off or removed, a redirect
// target becomes a new candidate), the task's status and state, and its total size. The task
// implements it once; unit tests give their own.
//
// Threads: the owning task's thread only.
#include <cstdint>
#include <optional>

#include "engine/peers/peer_id.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/web_failure.hpp"
#include "engine/peers/web_peer_task.hpp"

namespace engine::peers {

class WebSourceTask : public PeerTask, public WebPeerTask {
 public:
  // Both bases ask the same question; the task answers it once.
  using PeerTask::IsDownloadComplete;

  // Every candidate that is the same source, when asking again soon would only repeat (an answer
  // that cannot be used, a redirect that handed over its target): held off `seconds` more
  // (`hold`), a hold lasting its `seconds` even while the task downloads nothing, or removed from
  // the candidates; `why` (unless kNone) becomes the task's last web-source failure.
  virtual void SetSourceBack(const TPeerId* source, bool hold, std::int32_t seconds, WebFailure why) = 0;
  // A failure that may pass on its own (a busy server, a dropped line, a time-out): the source is
  // asked again after a delay that grows with its failures in a row up to `cap_seconds`
  // (engine/peers/web_retry.hpp), or after the server's own `retry_after` seconds within the same
  // cap; `why` becomes the task's last web-source failure.
  virtual void RetrySourceLater(const TPeerId* source, std::int32_t cap_seconds,
                                std::optional<std::int64_t> retry_after, WebFailure why) = 0;
  // The source delivered payload: its run of failures ends, and a failure it gave is no longer the
  // task's last.
  virtual void NoteSourceDelivered(const TPeerId* source) = 0;
  // A copy of `source` becomes a candidate unless the same source is known already (a redirect
  // target). True when it is a candidate now.
  virtual bool AddSource(const TPeerId& source) = 0;
  // The host lookup of a source made by the peer (a redirect target) is done: a failed one gives
  // the task status 20216 and its web-failure mark; either way the task's last-lookup-failed mark
  // takes `failed`.
  virtual void NoteHostLookup(bool failed) = 0;
  // The task's metainfo source is being fetched into memory (task state 2).
  virtual void NoteMetainfoFetchStarted() = 0;
  // The task's total size in bytes, 0 while unknown.
  virtual std::int64_t TotalSize() const = 0;
};

}  // namespace engine::peers
