// SPDX-License-Identifier: MIT
#pragma once
// `THttpHeader`: the response header of one HTTP request of a web source, and the pure text work
// around it: the request text, the size, file name and range a response announces, where a
// redirect leads, and the decoder of chunked bodies. Nothing here touches a socket or a task.
//
// Parsers take a byte span and never read past it. A header is at most `kMaxHttpHeaderBytes`;
// callers stop waiting for its end beyond that.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/q_str.hpp"
#include "engine/base/q_str_list.hpp"

namespace engine::peers {

// A response header longer than this is refused (the source fails).
inline constexpr std::int64_t kMaxHttpHeaderBytes = 64 * 1024;

class THttpHeader {
 public:
  THttpHeader() = default;
  THttpHeader(const THttpHeader&) = delete;
  THttpHeader& operator=(const THttpHeader&) = delete;

  // Reads the header at the front of `bytes` (a negative length: up to the first NUL). Answers the
  // header length, 0 while the end is not buffered yet (a NUL before it counts as not yet).
  // The status line (the first line beginning "HTTP") gives version, code and reason; the other
  // lines stay as they are, without their line ends.
  std::int64_t Parse(const char* bytes, std::int64_t length);
  // The position after the header's blank line ("\n\r\n", "\n\n", or "\n\r" and one more byte),
  // else `fallback`.
  static std::int64_t FindHeaderEnd(const char* bytes, std::int64_t length, std::int64_t fallback);

  // The first line whose name is `name`, -1 for none.
  std::int32_t IndexOf(std::string_view name) const;
  // The line starts with the n characters of `name`, is longer than them and goes on with blanks
  // (bytes 1..32) to its end or to the separator.
  static bool MatchName(std::string_view line, std::string_view name, std::size_t n, bool case_sensitive,
                        char separator);
  // The text after the separator of the first matching line, leading blanks skipped; empty
  // without a match or without a separator.
  std::string GetValue(std::string_view name) const;
  bool RemoveLine(std::int32_t index);
  // No lines, status 0, reason empty (the version stays).
  void Clear();

  std::int32_t StatusCode() const { return status_code_; }
  const engine::base::QStr& Reason() const { return reason_; }
  const engine::base::QStr& Version() const { return version_; }
  const engine::base::QStrList& Lines() const { return lines_; }
  std::int32_t LineCount() const { return lines_.GetCount(); }
  bool case_sensitive = false;
  char separator = ':';

 private:
  engine::base::QStrList lines_;
  engine::base::QStr reason_;
  std::int32_t status_code_ = 0;
  engine::base::QStr version_ = engine::base::QStr::InitText("1.0");
};

// ---- what a response announces

// The file size: the number after the last '/' of "Content-Range" (-1 without a '/' or when it is
// not a number, as in ".../*"), else the value of "Content-Length"; -1 with `no_length` set when
// that is missing or empty, -1 alone when it is not a number.
std::int64_t ReadContentSize(const THttpHeader& header, bool* no_length);

// The start of a "Content-Range: bytes a-b/t" value, -1 when the header has none that parses.
std::int64_t ReadContentRangeStart(const THttpHeader& header);

// The file name of "Content-Disposition: ...filename=..." (double quotes dropped), reduced to the
// part after its last '/' or '\\'; empty without one, or when what is left is empty, "." or "..",
// or holds a control byte.
std::string ReadFileName(const THttpHeader& header);

// "Transfer-Encoding" names "chunked".
bool IsChunked(const THttpHeader& header);

// "Content-Encoding" is absent, empty or "identity": the body is the file's bytes.
bool IsIdentityEncoding(const THttpHeader& header);

// ---- the request

// The GET request for `path` on `host`:`port` (the Host line names the port unless it is 80) with
// the Referer `referer`; a "Range: bytes=<start>-" line only when `start` is above 0. Empty when a
// text holds a byte below 0x20 or 0x7f (it would split or end a request line), or when the path
// does not begin with '/'.
std::string BuildHttpRequest(std::string_view host, std::int32_t port, std::string_view path, std::string_view referer,
                             std::int64_t start);

// The URL up to (not including) its last '/', the URL itself without one.
std::string RefererOf(std::string_view url);

// ---- redirects

enum class LocationKind : std::uint8_t {
  kEmpty,        // no value: nothing to follow
  kFollow,       // `url` is an http:// or ftp:// URL to follow
  kUnsupported,  // another scheme (https://, ...) or a value that cannot be made a URL
};

struct ResolvedLocation {
  LocationKind kind = LocationKind::kEmpty;
  std::string url;
};

// Where a "Location" value leads from the source `current_url` on `host`:`port`, as RFC 3986
// section 5 resolves a reference: an http:// or ftp:// URL as it stands; "//host/path" with the
// current URL's scheme (unsupported unless that is http or ftp);
// "/path" on the same host and port (the port left out when 80); any other value without a scheme
// merged with the path of the current URL. The "." and ".." segments of the path are resolved in
// every case, and a fragment ("#...") is dropped.
ResolvedLocation ResolveLocation(std::string_view location, std::string_view current_url, std::string_view host,
                                 std::int32_t port);

// ---- chunked bodies

// Decodes a "Transfer-Encoding: chunked" body as it arrives, in pieces of any size: the framing
// (sizes, extensions, line ends, the trailer) is dropped and only data is appended. The chunk size
// line is capped in length, and sizes above 2^40 are refused.
class ChunkedDecoder {
 public:
  enum class State : std::uint8_t { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kDone, kError };

  // Appends the data of `bytes` to `out` and answers how many input bytes were used: all of them
  // unless the body ended (`Done`) or is malformed (`Failed`) within them.
  std::size_t Feed(const char* bytes, std::size_t n, std::string* out);
  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kError; }
  void Reset() { *this = ChunkedDecoder{}; }

 private:
  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  bool any_digit_ = false;
  std::size_t line_length_ = 0;
  bool trailer_line_empty_ = true;
};

}  // namespace engine::peers
