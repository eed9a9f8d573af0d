// SPDX-License-Identifier: MIT
#pragma once
// Why a web source was held off or removed: the reason a task publishes as the last failure of its
// web sources (`EngineTaskStatus::webFailure`), with a one-word name for logs and status lines.
// The numbers are part of the engine's interface and never change meaning.
#include <cstdint>
#include <string_view>

namespace engine::peers {

enum class WebFailure : std::int32_t {
  kNone = 0,
  kNoAnswer = 1,          // the connection failed or closed before a response header
  kTimedOut = 2,          // no header, or no data, within the time limit
  kClientError = 3,       // a 4xx status
  kServerError = 4,       // a 5xx status
  kBadAnswer = 5,         // no status line, a status of no class, a header past its cap, broken chunks
  kRedirectRefused = 6,   // a redirect without a target, or to https or another scheme
  kTooManyRedirects = 7,  // a chain past `kMaxHttpRedirects`, or one target again and again
  kEncodedBody = 8,       // a Content-Encoding: the body is not the file's bytes
  kNoSize = 9,            // an answer that names no size while the task knows none
  kSizeMismatch = 10,     // the file's size differs from the task's
  kWrongRange = 11,       // a partial answer at another start than the one asked for
  kNoPayload = 12,        // an answer or transfer that ended before it brought a byte of what was asked
  kBadPiece = 13,         // a piece the source sent whole failed its check
  kFtpBusy = 14,          // an FTP reply of the 4xx class: the server may take the command later
  kFtpRefused = 15,       // an FTP reply of the 5xx class, 530 after the password among them
};

constexpr std::string_view WebFailureName(WebFailure failure) {
  switch (failure) {
    case WebFailure::kNone:
      return "none";
    case WebFailure::kNoAnswer:
      return "no-answer";
    case WebFailure::kTimedOut:
      return "timed-out";
    case WebFailure::kClientError:
      return "http-4xx";
    case WebFailure::kServerError:
      return "http-5xx";
    case WebFailure::kBadAnswer:
      return "bad-answer";
    case WebFailure::kRedirectRefused:
      return "redirect-refused";
    case WebFailure::kTooManyRedirects:
      return "too-many-redirects";
    case WebFailure::kEncodedBody:
      return "encoded-body";
    case WebFailure::kNoSize:
      return "no-size";
    case WebFailure::kSizeMismatch:
      return "size-mismatch";
    case WebFailure::kWrongRange:
      return "wrong-range";
    case WebFailure::kNoPayload:
      return "no-payload";
    case WebFailure::kBadPiece:
      return "bad-piece";
    case WebFailure::kFtpBusy:
      return "ftp-4xx";
    case WebFailure::kFtpRefused:
      return "ftp-5xx";
  }
  return "unknown";
}

}  // namespace engine::peers
