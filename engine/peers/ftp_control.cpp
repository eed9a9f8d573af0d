// SPDX-License-Identifier: MIT
#include "engine/peers/ftp_control.hpp"

#include <algorithm>
#include <charconv>

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;

// ReadPassReply compares the last code with this, to tell a rejected login from the other
// failures.
constexpr std::int32_t kCodeNotLoggedIn = 530;
// A 4xx reply takes one from a source's connection limit only while the limit is above this: 4
// goes to 3, then 2, and stays there. A limit already at or below 2 is left alone.
constexpr std::int32_t kMaxConnectionsFloor = 2;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The three-digit code at the front of a line, 0 when there is none.
std::int32_t LineCode(std::string_view line) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
  const std::int32_t code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // 0 can stand for no code because values outside 100 to 599 are turned into it: "099" and "600"
  // both give 0.
  return code >= 100 && code <= 599 ? code : 0;
}

// A line without its end (LF and a CR before it).
std::string_view StripLineEnd(std::string_view line) {
  // The LF goes first, since the CR is the last character only once the LF is gone. A line that
  // ends in a bare CR loses it too.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Keeps no state between calls: each scan starts again at the front of the buffer, so a caller can
// pass the same bytes with more behind them. The text in the result is a view into the buffer and
// lasts only as long as those bytes do.
FtpReplyScan ScanFtpReply(std::string_view buffered) {
  FtpReplyScan scan;
  const auto fail_if_over_limit = [&]() {
    // A reply that is unfinished at the limit could only end past it, so waiting for more is
    // pointless. Without this a server that never ends its reply would be waited on while the
    // buffer grows.
    scan.status = buffered.size() >= kFtpReplyLimit ? FtpScan::kMalformed : FtpScan::kIncomplete;
    return scan;
  };
  const std::size_t first_end = buffered.find('\n');
  if (first_end == std::string_view::npos) {
    // A code can be judged as soon as its four characters are in; a CR there may be the end of a
    // line that holds the code alone, whose LF has not come yet.
    const bool may_end = buffered.size() == 4 && buffered[3] == '\r';
    // Fewer than four characters always wait. "220x" fails at once, while "220-" and "220 " wait
    // for their line end.
    if (buffered.size() >= 4 && (LineCode(buffered) == 0 || (buffered[3] != ' ' && buffered[3] != '-' && !may_end))) {
      scan.status = FtpScan::kMalformed;
      return scan;
    }
    return fail_if_over_limit();
  }
  const std::string_view first = StripLineEnd(buffered.substr(0, first_end + 1));
  const std::int32_t code = LineCode(first);
  if (code == 0 || (first.size() > 3 && first[3] != ' ' && first[3] != '-')) {
    scan.status = FtpScan::kMalformed;
    return scan;
  }
  std::size_t end = first_end + 1;
  // Takes "220-Hi" and "220 ready", each ended by CR LF, as one reply: 8 + 11 = 19 bytes to
  // consume, with "Hi" as the text. Lines with another code, or with "220-" again, do not end it.
  if (first.size() > 3 && first[3] == '-') {
    // Lines up to the first one that starts with the same code and a blank.
    for (;;) {
      const std::size_t line_end = buffered.find('\n', end);
      if (line_end == std::string_view::npos) return fail_if_over_limit();
      const std::string_view line = StripLineEnd(buffered.substr(end, line_end + 1 - end));
      end = line_end + 1;
      if (line.size() >= 4 && LineCode(line) == code && line[3] == ' ') break;
      if (line.size() == 3 && LineCode(line) == code) break;
    }
  }
  // Holds the limit for whole replies as well, however much arrived in one read. A reply of
  // exactly the limit passes.
  if (end > kFtpReplyLimit) {
    scan.status = FtpScan::kMalformed;
    return scan;
  }
  scan.status = FtpScan::kComplete;
  scan.code = code;
  scan.text = first.size() > 4 ? first.substr(4) : std::string_view();
  scan.length = end;
  return scan;
}

// Reads six numbers between the first "(" and the next ")". Either output may be null, and neither
// is written unless the whole reply is valid.
bool ParsePasvReply(std::string_view text, std::string* address, std::int32_t* port) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  const std::size_t close = text.find(')', open + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view inner = text.substr(open + 1, close - open - 1);
  if (inner.size() > kPasvFieldsLimit) return false;

  std::int32_t fields[6] = {};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < inner.size()) {
    // Commas and blanks are skipped in runs, so "1, 2" gives two fields, and an empty field
    // between two commas is not counted.
    if (inner[i] == ',' || inner[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < inner.size() && inner[j] != ',' && inner[j] != ' ') ++j;
    const std::string_view field = inner.substr(i, j - i);
    std::int32_t value = -1;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The number must fill its whole field, so "12x" fails. The 0 to 255 range also keeps the port
    // computed below within 65535.
    if (ec != std::errc() || ptr != field.data() + field.size() || value < 0 || value > 255) return false;
    // Must come before the store: a seventh field would otherwise be written past the end of the
    // array.
    if (count == 6) return false;
    fields[count++] = value;
    i = j;
  }
  if (count != 6) return false;
  // The high byte comes first: "(10,0,0,5,19,137)" gives 19 * 256 + 137 = 5001.
  const std::int32_t p = fields[4] * 256 + fields[5];
  if (p == 0) return false;
  if (address != nullptr) {
    *address = std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." + std::to_string(fields[2]) + "." +
               std::to_string(fields[3]);
  }
  if (port != nullptr) *port = p;
  return true;
}

// "/a/b.zip" gives "/a". "/b.zip" and "b.zip" both give "/", so the result is never empty.
std::string FtpFolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The explicit length 3 puts the NUL in the searched set; a plain literal would end before it.
bool HasFtpLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// A line break inside a name would end the command early and make the server read the rest as
// another one, so such input gives no line at all. An empty argument leaves out the blank too, as
// "pasv" needs.
std::optional<std::string> FtpCommandLine(std::string_view verb, std::string_view argument) {
  if (HasFtpLineBreak(verb) || HasFtpLineBreak(argument)) return std::nullopt;
  std::string line(verb);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  return line;
}

std::string FtpRestLine(std::int64_t offset) { return "rest " + std::to_string(offset) + "\r\n"; }

// Skips leading blanks and ignores what follows the digits: "1024 bytes" gives 1024. Empty text, a
// negative number or one too large for 64 bits gives -1.
std::int64_t ParseFtpSizeText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::int64_t value = -1;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr == text.data() || value < 0) return -1;
  return value;
}

// ---- FtpControlChannel

FtpControlChannel::FtpControlChannel(QStreamSocket* socket, WebSourceTask* task, TPeerId* source)
    : socket_(socket), task_(task), source_(source) {}

bool FtpControlChannel::Connect(std::uint32_t ip, std::int32_t port) {
  if (socket_ == nullptr) return false;
  // An empty proxy record: FTP never goes through one.
  const engine::base::QProxyInfo no_proxy{};
  return socket_->Connect(ip, port, false, &no_proxy, 0, nullptr);
}

// Only queues the line; Flush pushes out what is still pending. False means no socket, a line
// break in the input, or a refusal by the socket.
bool FtpControlChannel::Queue(std::string_view verb, std::string_view argument) {
  if (socket_ == nullptr) return false;
  const std::optional<std::string> line = FtpCommandLine(verb, argument);
  if (!line) return false;
  return socket_->QueueSend(line->data(), static_cast<std::int32_t>(line->size()));
}

bool FtpControlChannel::SendUser(std::string_view user) { return Queue("user", user); }
bool FtpControlChannel::SendPass(std::string_view password) { return Queue("pass", password); }
bool FtpControlChannel::SendCwd(std::string_view folder) { return Queue("cwd", folder); }
bool FtpControlChannel::SendType() { return Queue("type", "i"); }
bool FtpControlChannel::SendSize(std::string_view file_name) { return Queue("size", file_name); }
bool FtpControlChannel::SendPasv() { return Queue("pasv", {}); }

// Bypasses Queue because a decimal number cannot hold a line break. Only a negative offset has to
// be kept out.
bool FtpControlChannel::SendRest(std::int64_t offset) {
  if (socket_ == nullptr || offset < 0) return false;
  const std::string line = FtpRestLine(offset);
  return socket_->QueueSend(line.data(), static_cast<std::int32_t>(line.size()));
}

bool FtpControlChannel::SendRetr(std::string_view path) { return Queue("retr", path); }

// Answers 1 when nothing is left to send, 0 when some output is still pending and the call must be
// repeated, -1 on failure.
std::int32_t FtpControlChannel::Flush() {
  if (socket_ == nullptr) return -1;
  if (socket_->GetSendPendingLength() > 0 && socket_->Send(nullptr, 0) < 0) return -1;
  return socket_->GetSendPendingLength() > 0 ? 0 : 1;
}

// Takes at most one reply per call: 1 with the reply consumed, 0 when more bytes are needed, -1
// when the socket is missing or fails, -2 when the bytes are no FTP reply. Replies behind the
// first stay buffered for the next call.
std::int32_t FtpControlChannel::ParseReplyCode(std::int32_t* code, std::string* text) {
  if (socket_ == nullptr) return -1;
  const auto buffered = [this]() {
    return std::string_view(socket_->GetReceivedData(), static_cast<std::size_t>(socket_->GetReceivedLength()));
  };
  FtpReplyScan scan = ScanFtpReply(buffered());
  if (scan.status == FtpScan::kIncomplete) {
    // A closed connection drops what it buffered, so the socket is read only when no whole reply
    // is waiting.
    if (socket_->Receive(0) < 0) return -1;
    scan = ScanFtpReply(buffered());
  }
  if (scan.status == FtpScan::kMalformed) return -2;
  if (scan.status == FtpScan::kIncomplete) return 0;
  if (code != nullptr) *code = scan.code;
  // The text is copied before Consume, since the scan's view points into the socket's receive
  // buffer.
  if (text != nullptr) text->assign(scan.text);
  last_code_ = scan.code;
  socket_->Consume(static_cast<std::int32_t>(scan.length), false);
  return 1;
}

// Always answers -1, so that callers can return it directly. Without a task or a source only the
// report is skipped.
std::int32_t FtpControlChannel::Refuse(WebFailure why) {
  if (task_ != nullptr && source_ != nullptr) task_->SetSourceBack(source_, true, kFtpRefusalHoldOff, why);
  return -1;
}

std::int32_t FtpControlChannel::RetryLater(std::int32_t cap_seconds, WebFailure why) {
  if (task_ != nullptr && source_ != nullptr) task_->RetrySourceLater(source_, cap_seconds, std::nullopt, why);
  return -1;
}

// Answers the 1-based position of the code in the accepted list, 0 while the reply is incomplete,
// or -1 once the task has been told of the failure. The order of the list is therefore part of
// each caller's result.
std::int32_t FtpControlChannel::ReadExpected(std::initializer_list<std::int32_t> accepted, std::string* text) {
  std::int32_t code = 0;
  const std::int32_t got = ParseReplyCode(&code, text);
  if (got == 0) return 0;
  // A server that closes or resets before it answers (a full one among them) may take us later.
  if (got == -1) return RetryLater(kFtpTimeoutRetryCap, WebFailure::kNoAnswer);
  if (got < 0) return Refuse(WebFailure::kBadAnswer);
  std::int32_t index = 1;
  for (const std::int32_t a : accepted) {
    if (a == code) return index;
    ++index;
  }
  // Accepted codes have returned by now, so a 4xx that a caller lists, such as 426 after an abort,
  // does not cost the source a connection.
  if (code >= 400 && code < 500) {
    if (source_ != nullptr && source_->max_connections > kMaxConnectionsFloor) source_->max_connections -= 1;
    // Transient by the protocol's own word: asked again soon, later with each refusal in a row.
    return RetryLater(kFtpBusyRetryCap, WebFailure::kFtpBusy);
  }
  // A permanent refusal, or a code that this state never takes, comes again when asked again.
  return Refuse(code >= 500 ? WebFailure::kFtpRefused : WebFailure::kBadAnswer);
}

std::int32_t FtpControlChannel::ReadGreeting() { return std::min(ReadExpected({220}, nullptr), 1); }

// 1 means the server wants a password (331), 2 that the user is already logged in (230).
std::int32_t FtpControlChannel::ReadUserReply() { return ReadExpected({331, 230}, nullptr); }

std::int32_t FtpControlChannel::ReadPassReply() {
  const std::int32_t got = ReadExpected({230, 332}, nullptr);
  // ReadExpected has already reported the refusal to the task; -2 only lets the caller tell a
  // rejected login from other failures.
  if (got < 0 && last_code_ == kCodeNotLoggedIn) return -2;
  // Folds 332, the second accepted code, into the same success as 230; 0 and -1 pass unchanged.
  return std::min(got, 1);
}

std::int32_t FtpControlChannel::ReadCwdReply() { return std::min(ReadExpected({250}, nullptr), 1); }

std::int32_t FtpControlChannel::ReadTypeReply() { return std::min(ReadExpected({200}, nullptr), 1); }

std::int32_t FtpControlChannel::ReadSizeReply(std::int64_t* size) {
  std::string text;
  const std::int32_t got = ReadExpected({213}, &text);
  // While waiting or after a failure the caller's size is left untouched.
  if (got <= 0) return got;
  const std::int64_t value = ParseFtpSizeText(text);
  if (value < 0) return Refuse(WebFailure::kBadAnswer);
  if (size != nullptr) *size = value;
  return 1;
}

std::int32_t FtpControlChannel::ReadPasvReply(std::int32_t* port) {
  std::string text;
  const std::int32_t got = ReadExpected({227}, &text);
  if (got <= 0) return got;
  std::int32_t p = 0;
  // The address in the reply is checked for form but not passed on; the caller gets the port
  // alone.
  if (!ParsePasvReply(text, nullptr, &p)) return Refuse(WebFailure::kBadAnswer);
  if (port != nullptr) *port = p;
  return 1;
}

std::int32_t FtpControlChannel::ReadRestReply() { return std::min(ReadExpected({350}, nullptr), 1); }

std::int32_t FtpControlChannel::ReadRetrReply() { return std::min(ReadExpected({125, 150}, nullptr), 1); }

// Answers 2 for 421, the fifth code in the list, and 1 for the other four, after which the control
// connection is not reported as closing.
std::int32_t FtpControlChannel::ReadAbortReply() {
  // 451 (aborted, a local error) answers a broken data connection as 426 does; 421 says the
  // server closes this control connection too.
  const std::int32_t got = ReadExpected({426, 451, 226, 250, 421}, nullptr);
  if (got == 5) return 2;
  return std::min(got, 1);
}

}  // namespace engine::peers
