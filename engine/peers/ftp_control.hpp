// SPDX-License-Identifier: MIT
#pragma once
// `FtpControlChannel`: the control connection of an FTP web source — one command queued at a time
// and one reply read at a time — and the pure text rules under it: where a reply ends, the 227
// address, the folder of a path, the command lines.
//
// Replies are read one complete reply at a time and what follows stays buffered for the next read:
// a server may send two replies in one segment (150 and 226 for a short transfer).
//
// Secrets: the password goes onto the wire only; no command text is logged.
//
// Ownership: the channel uses the peer's own socket (not owned) and reports to the task and source
// it is given (not owned). Threads: the owning task's thread only.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/stream_socket.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/peers/web_source_task.hpp"

namespace engine::peers {

// A reply that grows past this without ending is refused (a server cannot make us buffer more).
inline constexpr std::size_t kFtpReplyLimit = 65536;
// The longest parenthesised part of a 227 reply.
inline constexpr std::size_t kPasvFieldsLimit = 1023;
// The hold of a source whose answer will not change on its own (a 5xx code, a malformed reply).
inline constexpr std::int32_t kFtpRefusalHoldOff = 60;
// The longest retry delays: of a 4xx code (the server may take the command later), and of a
// time-out or a connection that fails or ends before its reply.
inline constexpr std::int32_t kFtpBusyRetryCap = 60;
inline constexpr std::int32_t kFtpTimeoutRetryCap = 15;

enum class FtpScan : std::int32_t { kIncomplete = 0, kComplete = 1, kMalformed = -1 };

// The first reply in buffered control text.
struct FtpReplyScan {
  FtpScan status = FtpScan::kIncomplete;
  std::int32_t code = 0;
  std::string_view text;   // the first line from its fifth character, without the line end
  std::size_t length = 0;  // bytes of the whole reply, line end included
};

// A reply is one line "ddd text" or lines from "ddd-..." to the first later line that starts with
// the same code and a blank. Lines end with LF (a CR before it is dropped). A code is three digits
// from 100 to 599; a first line without one, or a reply that reaches kFtpReplyLimit unfinished, is
// malformed.
FtpReplyScan ScanFtpReply(std::string_view buffered);

// The host and port of a 227 reply: the part between the first '(' and the next ')' (at most
// kPasvFieldsLimit characters) split at runs of commas and blanks into exactly six numbers from 0
// to 255; the address is the first four joined with '.', the port fifth × 256 + sixth (not 0).
bool ParsePasvReply(std::string_view text, std::string* address, std::int32_t* port);

// The folder a path's file lies in: up to (not including) the last '/', "/" when that is the first
// character or there is none.
std::string FtpFolderOf(std::string_view path);

// True when `text` holds a CR, LF or NUL, which would end a command line early.
bool HasFtpLineBreak(std::string_view text);

// "verb argument\r\n" (just "verb\r\n" without an argument); nullopt when the argument holds a CR,
// LF or NUL.
std::optional<std::string> FtpCommandLine(std::string_view verb, std::string_view argument);

// "rest <offset>\r\n" with the whole 64-bit offset in decimal.
std::string FtpRestLine(std::int64_t offset);

// The decimal value of a 213 reply's text (leading blanks allowed); -1 when it holds none.
std::int64_t ParseFtpSizeText(std::string_view text);

class FtpControlChannel {
 public:
  // `socket` is the peer's; `task` and `source` take the 4xx and 5xx consequences.
  FtpControlChannel(engine::base::QStreamSocket* socket, WebSourceTask* task, TPeerId* source);
  FtpControlChannel(const FtpControlChannel&) = delete;
  FtpControlChannel& operator=(const FtpControlChannel&) = delete;

  // Starts the connect (IPv4 network order, port; no proxy): false when it cannot start.
  bool Connect(std::uint32_t ip, std::int32_t port);

  // Each queues one command line; false when it cannot be queued (or holds a line break).
  bool SendUser(std::string_view user);
  bool SendPass(std::string_view password);
  bool SendCwd(std::string_view folder);
  bool SendType();
  bool SendSize(std::string_view file_name);
  bool SendPasv();
  bool SendRest(std::int64_t offset);
  bool SendRetr(std::string_view path);
  // Sends what is queued: 1 when nothing is pending any more, 0 when some is, -1 on failure.
  std::int32_t Flush();

  // Takes the next complete reply off the buffer, reading the socket only when none is buffered
  // (so a reply that came with the previous one is never lost): 1 with its code and the text of
  // its first line, 0 while none is complete, -1 when the connection failed or closed first (a
  // refused connect too), -2 for a malformed reply.
  std::int32_t ParseReplyCode(std::int32_t* code, std::string* text);

  // One per expected reply: 1 accepted, 0 not complete yet, -2 for 530 after "pass", -1 otherwise.
  // Whatever ends the connection tells the task how to treat the source:
  // - a 4xx code (the server may take the command later) is retried after a delay that grows
  //   with the failures in a row, up to `kFtpBusyRetryCap`, and lowers the source's maximum
  //   parallel connections by one while above 2;
  // - a 5xx code (530 after "pass" among them) holds the source `kFtpRefusalHoldOff`, however
  //   long the task downloads nothing;
  // - a connection that fails or closes before its reply is retried, up to `kFtpTimeoutRetryCap`;
  // - a malformed reply, a code of no other class the state does not take, or a 213 or 227 whose
  //   text holds no size or address is held as a 5xx is.
  // (A 426, 451 or 421 that answers the end of a transfer is accepted and costs the source
  // nothing.)
  std::int32_t ReadGreeting();
  // 1 for 331 (a password follows), 2 for 230 (logged in already).
  std::int32_t ReadUserReply();
  std::int32_t ReadPassReply();
  std::int32_t ReadCwdReply();
  std::int32_t ReadTypeReply();
  // `size` gets the value of the 213 reply.
  std::int32_t ReadSizeReply(std::int64_t* size);
  // `port` gets the 227 reply's port; its address is not used (the data connection goes to the
  // control connection's peer).
  std::int32_t ReadPasvReply(std::int32_t* port);
  std::int32_t ReadRestReply();
  std::int32_t ReadRetrReply();
  // The reply to an ended transfer: 1 for 426, 451, 226 or 250, 2 for 421 (the server closes the
  // control connection). Either costs the source nothing.
  std::int32_t ReadAbortReply();

  engine::base::QStreamSocket* socket() const { return socket_; }
  // The code of the last reply read, 0 before one.
  std::int32_t LastCode() const { return last_code_; }

 private:
  bool Queue(std::string_view verb, std::string_view argument);
  // Reads one reply and checks its code against `accepted`: the index + 1 of the code in the list,
  // 0 or negative as the reads above.
  std::int32_t ReadExpected(std::initializer_list<std::int32_t> accepted, std::string* text);
  // A reply that cannot be used: the source is held, with `why`; -1.
  std::int32_t Refuse(WebFailure why);
  // A failure that may pass: the source is retried within `cap_seconds`, with `why`; -1.
  std::int32_t RetryLater(std::int32_t cap_seconds, WebFailure why);

  engine::base::QStreamSocket* socket_;
  WebSourceTask* task_;
  TPeerId* source_;
  std::int32_t last_code_ = 0;
};

}  // namespace engine::peers
