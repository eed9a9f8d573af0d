// SPDX-License-Identifier: MIT
#pragma once
// The text forms of source URLs, as pure functions: no lookups, no records.
//
//   "http://"    host [":" port] [path]                                       HTTP,  port 80
//   "ftp://"     [user [":" password] "@"] host [":" port] [path]             FTP,   port 21
//   "tracker://" scheme "://" host [":" port] [path ["?" query]]              tracker, port 80
//   "btnode://"  dotted-IPv4 [":" port]                                       BitTorrent
//
// Prefixes compare without regard to case. Every parser takes the text after its prefix and answers
// the parts or an error with the offending position; none of them reads past the text it is given.
// Parts never hold CR, LF or NUL: a URL that would put one into a request line or an FTP command
// is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::peers {

// Addresses are in network order: the bytes of 1.2.3.4 are 01 02 03 04 in memory.
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

// Up to four decimal numbers separated by '.', each placed in its byte (the first is the top byte);
// missing trailing numbers are 0, so "1.2.3" is 1.2.3.0. Empty text gives 0; a result of 0.0.0.0
// and malformed text (a number above 255, more than four numbers, an empty number, any other
// character) give kNoAddress.
std::uint32_t ParseIpv4Text(std::string_view text);

// UTF-8 text (the program's own) with every byte 0..32 and 128..255 written as "%" and two
// lower-case hex digits; bytes 33..127 stay, so '%' and sequences already escaped are kept.
std::string UrlEscapeUtf8(std::string_view text);
// Percent-decoding: "%" and two hex digits become that byte; any other '%' stays as it is. Writes
// at most `size` bytes including a closing NUL and answers the decoded length, or -1 (buffer left
// holding an empty text when size > 0) when the result does not fit.
std::int64_t UrlUnescapeText(char* buffer, std::size_t size, std::string_view text);
// The same into UTF-8 text; the program's local code page is UTF-8, so no conversion follows.
std::int64_t UrlUnescapeUtf8(char* buffer, std::size_t size, std::string_view text);
// Decoding without a size limit.
std::string PercentDecodeText(std::string_view text);

enum class UrlError : std::int32_t {
  kNone = 0,
  kUnknownPrefix,  // none of the four forms
  kNoScheme,       // tracker URL without "://" after its prefix
  kUnknownScheme,  // tracker scheme other than http..., tcp..., udp...
  kBadPort,        // port text that is not a number from 0 to 65535
  kControlByte,    // CR, LF or NUL in a part (after decoding)
  kTooLong,        // decoded URL longer than the 4096-byte work buffer
};

// The result of one parse. Fields a form does not have stay empty.
struct SourceUrlParts {
  UrlError error = UrlError::kNone;
  std::size_t error_position = 0;  // offset in the parsed text

  std::int32_t type = 0;  // PeerType bits
  std::string host;
  std::int32_t port = 0;
  bool port_given = false;   // btnode: without a port the record keeps the one it had
  std::string http_path;     // HTTP: from the first '/' after the host, "/" when none
  std::string path;          // FTP and tracker: "/" when none
  std::string ftp_user;      // FTP: "anonymous" without a user part
  std::string ftp_password;  // FTP: the configured anonymous password without a user part
  std::string tracker_scheme;
  std::int32_t tracker_transport = 0;  // 1 TCP/HTTP, 0 UDP
  std::string tracker_query;
  std::string tracker_query_raw;    // the query as written, not decoded (a passkey is sent as it stands)
  std::uint32_t ipv4 = kNoAddress;  // btnode only
  std::string file_name;            // HTTP and FTP: the text after the last '/', decoded

  bool ok() const { return error == UrlError::kNone; }
};

inline constexpr std::int32_t kHttpDefaultPort = 80;
inline constexpr std::int32_t kFtpDefaultPort = 21;
inline constexpr std::int32_t kTrackerDefaultPort = 80;
inline constexpr std::size_t kUrlWorkBufferSize = 4096;

// Each takes the text after its own prefix.
[[nodiscard]] SourceUrlParts ParseHttpUrl(std::string_view rest);
[[nodiscard]] SourceUrlParts ParseFtpUrl(std::string_view rest, std::string_view anonymous_password);
[[nodiscard]] SourceUrlParts ParseTrackerUrl(std::string_view rest);
[[nodiscard]] SourceUrlParts ParseBtNodeUrl(std::string_view rest);

// The whole URL: backslashes become '/', an HTTP URL is escaped (`UrlEscapeUtf8`) and split; the
// other forms are split and their parts percent-decoded (so an escaped '@', ':' or '/' stays inside
// its part). Then the file name of HTTP and FTP URLs.
[[nodiscard]] SourceUrlParts ParseSourceUrl(std::string_view url, std::string_view anonymous_password);

// Every backslash becomes '/'.
std::string NormalizeSlashes(std::string_view url);

// ASCII case-insensitive prefix test.
bool HasPrefixNoCase(std::string_view text, std::string_view prefix);

}  // namespace engine::peers
