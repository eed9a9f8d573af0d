// SPDX-License-Identifier: MIT
#pragma once
// `THttpPeer`: one HTTP web source of a task (`PeerType` 2), fetched with plain HTTP/1.1 GET
// requests over one TCP connection at a time. A source is fetched either into the task's files,
// block by block within the web range the task assigns, from one open-ended ranged response
// ("Range: bytes=<first wanted block>-") that is read on while each next wanted block lies at most
// `kHttpSkipWindow` ahead; or, for a fetch-into-memory source (the task's torrent URL), as one
// whole body into the source's memory body (at most `kMaxMemoryBodyBytes`).
//
// The stream position is the file offset of the next byte the current response delivers: the
// start of a 206's "Content-Range", 0 for any other answer. A server that answers a range with the
// whole file is read from its start, the bytes before the wanted block dropped, and from then on
// read through any gap ahead. Chunked bodies are decoded; a chunked or close-delimited body from
// the file's start is the file whose size the task knows. Redirects become new sources of the task,
// and the source that redirected waits while its target is tried. 4xx removes the source; every
// answer that cannot be used (no status line, no size, a size unlike the task's, an encoded body, a
// header past its cap, a redirect it cannot follow) holds it off `kHttpFailureHoldOff`. Failures
// that may pass on their own are retried after a delay that grows with each in a row
// (engine/peers/web_retry.hpp): a 5xx (or its "Retry-After"), up to `kHttpServerErrorRetryCap`; a
// time-out, and a connection that fails or ends before its answer or before any byte of the body
// asked for, up to `kHttpTimeoutRetryCap`. Each tells the task why (`WebFailure`).
//
// A body cut short (a close or a reset) keeps what it brought, a part of a block too, and the
// connection asks again at once from the first byte missing; one that stalls past its time limit
// keeps it too, for the source's next connection. The piece check judges the data.
//
// Ownership: made by the task's factory; the task (`WebSourceTask`) is not owned and must outlive
// the peer's use. Threads: the owning task's thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/peers/http_header.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/web_source_task.hpp"

namespace engine::peers {

// A wanted block at most this far ahead of the stream is reached by discarding the bytes between.
inline constexpr std::int64_t kHttpSkipWindow = 128 * 1024;
// As large as the largest torrent the task's metainfo reader takes.
inline constexpr std::int64_t kMaxMemoryBodyBytes = std::int64_t{64} << 20;
// Redirects in a chain, counted over the sources it makes; past it the source is removed.
inline constexpr std::int32_t kMaxHttpRedirects = 20;
// Time limits (seconds) before and after the response header; doubled while the download rate is
// from 1 to `kHttpSlowRate` B/s.
inline constexpr std::int64_t kHttpHeaderTimeout = 15;
inline constexpr std::int64_t kHttpBodyTimeout = 30;
inline constexpr std::int32_t kHttpSlowRate = 2047;
// The hold (seconds) of a source whose answer cannot be used.
inline constexpr std::int32_t kHttpFailureHoldOff = 60;
// The longest retry delays (seconds) of failures that may pass: a 5xx, and a time-out or an answer
// that ends before its header or before any payload.
inline constexpr std::int32_t kHttpServerErrorRetryCap = 60;
inline constexpr std::int32_t kHttpTimeoutRetryCap = 15;
// The score of a source that answered, and of a redirect target.
inline constexpr std::int32_t kScoreAnsweredWebSource = 28;
// The size a memory fetch takes when its response names none.
inline constexpr std::int64_t kUnknownMemoryBodySize = 2147483647;

class THttpPeer final : public TPeerObject {
 public:
  explicit THttpPeer(WebSourceTask* task);

  // ---- protocol steps
  bool OnReceive() override;
  bool FlushSend() override;
  bool IssueRequests() override;
  bool IsTimedOut() override;
  void ReleaseRange() override;
  void Reset() override;
  bool Connect(TPeerId* source) override;

  // The request text ("\r\n" ends every line); empty when a text would break it.
  static std::string BuildRequest(std::string_view host, std::int32_t port, std::string_view path,
                                  std::string_view referer, std::int64_t start);
  // Reads what is buffered and parses the header: false (the source held off) when the socket
  // closed or failed, or the header is refused (too long, or a NUL before its end); true with the
  // header read or still incomplete.
  bool ReadHeader();
  std::int64_t ReadContentSize();
  void ReadFileName();

  bool HeaderReceived() const { return header_received_; }
  std::int64_t SkipCount() const { return skip_; }
  std::int64_t StreamPosition() const { return position_; }
  bool NoLength() const { return no_length_; }
  const THttpHeader& Header() const { return header_; }

 private:
  // What a connect does once the source is attached: fill the requests, build the request (none
  // with a text that would break it), open the socket and queue the request. Also the reconnect
  // of a new ranged request.
  bool OpenRequest();
  // The socket reopened for a new ranged request on the same source.
  bool Reconnect();
  // `OnReceive` up to the point where the connection ends (false).
  bool ReceiveStep();
  // The status classes of a read header.
  bool OnHeader();
  bool OnSuccess();
  bool OnRedirect();
  // The body paths: what is buffered is used before every read, since a socket that the server
  // closes drops what it still holds.
  bool ReceiveMemoryBody();
  bool ReceiveRanged();
  // Moves the buffered bytes into the memory body; false when the source failed.
  bool TakeMemoryBytes();
  // The memory body is complete: the connection is done (false).
  bool FinishMemoryBody();
  // Discards the skip count and stores the complete blocks at the head of the pending requests,
  // from the receive buffer (or the decoded bytes of a chunked body); false when a block was
  // refused or the chunked framing is broken. Once the answer has `ended`, the start of the head
  // block that came is kept for the next answer.
  bool StoreBuffered(bool ended = false);
  // The file offset the next answer is to start at: the first wanted block, past the part of it
  // kept from an answer that ended.
  std::int64_t NextWantedOffset() const;
  // `n` bytes of the body asked for came in the current answer.
  void NotePayload(std::size_t n);
  // The size of the next body read within what the task's cap still allows this pump; 0 when
  // nothing is left.
  static std::int32_t ReadSize(std::int64_t allowance);
  // Closes the socket and holds the source off (`hold`) or removes it, for `seconds`, telling the
  // task why.
  bool FailSource(bool hold, std::int32_t seconds, WebFailure why);
  // Closes the socket; the source is asked again after its retry delay (at most `cap` seconds).
  bool RetryLater(std::int32_t cap, std::optional<std::int64_t> retry_after, WebFailure why);
  // The response ended before the blocks it was to bring: with some of them brought, a new request
  // for the rest at once; with none, a failure that may pass.
  bool EndShortAnswer();
  void CloseSocket();

  WebSourceTask* web_source_task_;
  bool header_received_ = false;
  std::int64_t skip_ = 0;
  std::int64_t position_ = 0;
  THttpHeader header_;
  bool no_length_ = false;
  // The start the current request asked for (0: no Range line).
  std::int64_t asked_start_ = 0;
  // Bytes of the body asked for that the current response brought.
  std::int64_t answer_payload_ = 0;
  // The start of a block from an answer that ended before the block was whole.
  BlockPart carry_;
  bool chunked_ = false;
  ChunkedDecoder chunks_;
  // Decoded body bytes of a chunked response not yet stored.
  std::string decoded_;
  // The memory body while it arrives; the source takes it once complete.
  std::string body_;
};

}  // namespace engine::peers
