// SPDX-License-Identifier: MIT
#include "engine/peers/source_url.hpp"

#include <cstring>

#include "engine/peers/peer_id.hpp"

namespace engine::peers {
namespace {

// Turns the text of a source URL into its parts without any lookup. ParseSourceUrl evens out the
// slashes, picks the form by its prefix and hands the rest to that form's parser, which cuts the
// text at its delimiters, uses SplitHostPort or ParsePort for the port and ends with CheckParts.
// Errors travel inside the returned parts, with positions counted from the start of the text a
// parser was given; ParseSourceUrl then adds the prefix length. The order of cutting and
// percent-decoding decides whether an escaped delimiter can split a part, so it must be kept in
// each parser.
constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kFtpPrefix = "ftp://";
constexpr std::string_view kTrackerPrefix = "tracker://";
constexpr std::string_view kBtNodePrefix = "btnode://";
constexpr std::string_view kSchemeMark = "://";

// The value 0 to 15 of a hex digit in either case, or -1, which PercentDecodeText uses to leave a
// '%' alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes A to Z alone and ignores the locale, so bytes of UTF-8 sequences compare as they are.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Starts from fresh parts, so a failure reported this way carries no type, host or path from the
// parse that was under way.
SourceUrlParts Fail(UrlError error, std::size_t position) {
  SourceUrlParts parts;
  parts.error = error;
  parts.error_position = position;
  return parts;
}

// Decimal port text: 1 to 5 digits, at most 65535.
bool ParsePort(std::string_view text, std::int32_t* port) {
  // The length limit also keeps the sum below from overflowing: five digits reach 99999 at most.
  // Leading zeros count as digits, so "00080" is 80 and "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  std::int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Five digits can still be too large: "65535" passes and "65536" stops here. The caller's port
  // is written after this test, so a refused text leaves it unchanged.
  if (value > 65535) return false;
  *port = value;
  return true;
}

// Splits "host[:port]"; `offset` is the part's position in the parsed text, for the error.
bool SplitHostPort(std::string_view host_part, std::int32_t default_port, std::size_t offset, SourceUrlParts* parts) {
  // The first colon ends the host. Whatever follows must be a port as a whole, so "host:" and
  // "host:80:1" are both refused.
  const std::size_t colon = host_part.find(':');
  if (colon == std::string_view::npos) {
    parts->host.assign(host_part);
    parts->port = default_port;
    return true;
  }
  parts->host.assign(host_part.substr(0, colon));
  if (!ParsePort(host_part.substr(colon + 1), &parts->port)) {
    parts->error = UrlError::kBadPort;
    parts->error_position = offset + colon + 1;
    return false;
  }
  parts->port_given = true;
  return true;
}

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// A part that would end a request line or an FTP command early is refused.
bool CheckParts(SourceUrlParts* parts) {
  // Must run after decoding, because "%0d%0a" becomes CR LF only then. The position is left as it
  // was, since a decoded part no longer maps to an offset in the URL. file_name is not listed:
  // FileNameOf does its own filtering.
  for (const std::string* s : {&parts->host, &parts->http_path, &parts->path, &parts->ftp_user, &parts->ftp_password,
                               &parts->tracker_scheme, &parts->tracker_query, &parts->tracker_query_raw}) {
    if (HasControlByte(*s)) {
      parts->error = UrlError::kControlByte;
      return false;
    }
  }
  return true;
}

// The decoded last segment, or "" when it is not one plain name (it may become a file name).
std::string FileNameOf(std::string_view url, std::size_t prefix_length) {
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 <= prefix_length) return {};
  std::string name = PercentDecodeText(url.substr(slash + 1));
  // The test follows decoding, so "%2e%2e" and "a%2Fb" are caught too. The explicit length 5 keeps
  // the NUL in the set; a plain literal would end before it.
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string::npos)
    return {};
  return name;
}

}  // namespace

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

std::uint32_t ParseIpv4Text(std::string_view text) {
  // Empty text is 0 rather than kNoAddress, so callers can tell "nothing given" from "malformed".
  if (text.empty()) return 0;
  std::uint32_t host_order = 0;
  int index = 0;
  std::size_t pos = 0;
  while (true) {
    // Reached with four numbers stored and another dot behind them, as in "1.2.3.4.5" or
    // "1.2.3.4.".
    if (index == 4) return kNoAddress;
    std::uint32_t number = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      number = number * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
      // Checked at each digit, so the number stays small whatever the length of the text; "0001"
      // fails on its fourth digit.
      if (++digits > 3 || number > 255) return kNoAddress;
    }
    if (digits == 0) return kNoAddress;
    // The shift goes 24, 16, 8, 0. For "1.2.3" the value is 0x01020300, and the byte never set
    // stays 0.
    host_order |= number << (24 - 8 * index);
    ++index;
    if (pos == text.size()) break;
    if (text[pos] != '.') return kNoAddress;
    ++pos;
  }
  if (host_order == 0) return kNoAddress;
  // Writing the bytes out from the top one down and copying them gives network order in memory on
  // hosts of either endianness.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(host_order >> 24),
                                 static_cast<std::uint8_t>(host_order >> 16),
                                 static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)};
  std::uint32_t network = 0;
  std::memcpy(&network, bytes, 4);
  return network;
}

std::string UrlEscapeUtf8(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed; without the cast, bytes from 128 up could be negative, pass as
    // "<= 32" and index the digit table out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c >= 128) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string PercentDecodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a closing "%4" is copied as it stands. Decoded
    // output is not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::int64_t UrlUnescapeText(char* buffer, std::size_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return -1;
  const std::string decoded = PercentDecodeText(text);
  // One byte is kept for the closing NUL: "a%20b" decodes to 3 bytes and needs a size of 4. As
  // "%00" may put a NUL in the middle, the returned length is what counts, not strlen.
  if (decoded.size() + 1 > size) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, decoded.data(), decoded.size());
  buffer[decoded.size()] = '\0';
  return static_cast<std::int64_t>(decoded.size());
}

std::int64_t UrlUnescapeUtf8(char* buffer, std::size_t size, std::string_view text) {
  return UrlUnescapeText(buffer, size, text);
}

std::string NormalizeSlashes(std::string_view url) {
  std::string out(url);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

SourceUrlParts ParseHttpUrl(std::string_view rest) {
  SourceUrlParts parts;
  parts.type = kPeerHttp;
  const std::size_t slash = rest.find('/');
  const std::string_view host_part = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  // The path is kept as written, without decoding, because it is already in the escaped form a
  // request line needs.
  parts.http_path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (!SplitHostPort(host_part, kHttpDefaultPort, 0, &parts)) return parts;
  CheckParts(&parts);
  return parts;
}

SourceUrlParts ParseFtpUrl(std::string_view rest, std::string_view anonymous_password) {
  SourceUrlParts parts;
  parts.type = kPeerFtp;
  // The user part ends at the last '@' before the path, so an '@' in a file name or in an
  // unescaped e-mail user name does not move the host.
  const std::size_t first_slash = rest.find('/');
  const std::size_t at = rest.substr(0, first_slash).rfind('@');
  std::size_t host_start = 0;
  if (at == std::string_view::npos) {
    parts.ftp_user = "anonymous";
    parts.ftp_password.assign(anonymous_password);
  } else {
    const std::string_view user_part = rest.substr(0, at);
    const std::size_t colon = user_part.find(':');
    // Cut first, decode second: "%3A" in a user name or "%40" in a password stays in its part. A
    // user without a colon leaves the password empty; the anonymous one is not used.
    parts.ftp_user = PercentDecodeText(user_part.substr(0, colon));
    if (colon != std::string_view::npos) parts.ftp_password = PercentDecodeText(user_part.substr(colon + 1));
    host_start = at + 1;
  }
  const std::string_view after = rest.substr(host_start);
  const std::size_t slash = after.find('/');
  const std::string_view host_part = slash == std::string_view::npos ? after : after.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string("/") : PercentDecodeText(after.substr(slash));
  if (!SplitHostPort(host_part, kFtpDefaultPort, host_start, &parts)) return parts;
  // Decoded after the port has been cut off, so an escaped colon in the host cannot start a port.
  parts.host = PercentDecodeText(parts.host);
  CheckParts(&parts);
  return parts;
}

SourceUrlParts ParseTrackerUrl(std::string_view rest) {
  const std::size_t mark = rest.find(kSchemeMark);
  if (mark == std::string_view::npos) return Fail(UrlError::kNoScheme, 0);
  SourceUrlParts parts;
  parts.type = kPeerTracker;
  parts.tracker_scheme.assign(rest.substr(0, mark));
  // Prefix tests, so "https" counts as "http" here and gets transport 1 as well; the scheme text
  // itself is kept in tracker_scheme.
  if (HasPrefixNoCase(parts.tracker_scheme, "http") || HasPrefixNoCase(parts.tracker_scheme, "tcp")) {
    parts.tracker_transport = 1;
  } else if (HasPrefixNoCase(parts.tracker_scheme, "udp")) {
    parts.tracker_transport = 0;
  } else {
    return Fail(UrlError::kUnknownScheme, 0);
  }
  const std::size_t start = mark + kSchemeMark.size();
  const std::string_view after = rest.substr(start);
  const std::size_t slash = after.find('/');
  if (slash == std::string_view::npos) {
    parts.path.assign(1, '/');  // not = "/": GCC 12 at -O3 takes that copy for an overlapping one
    if (!SplitHostPort(after, kTrackerDefaultPort, start, &parts)) return parts;
  } else {
    if (!SplitHostPort(after.substr(0, slash), kTrackerDefaultPort, start, &parts)) return parts;
    const std::string_view path_query = after.substr(slash);
    const std::size_t question = path_query.find('?');
    parts.path = PercentDecodeText(path_query.substr(0, question));
    if (question != std::string_view::npos) {
      // Both forms are kept: decoding "a%26b=1" gives "a&b=1", from which the original fields can
      // no longer be told.
      parts.tracker_query = PercentDecodeText(path_query.substr(question + 1));
      parts.tracker_query_raw.assign(path_query.substr(question + 1));
    }
  }
  parts.host = PercentDecodeText(parts.host);
  CheckParts(&parts);
  return parts;
}

SourceUrlParts ParseBtNodeUrl(std::string_view rest) {
  SourceUrlParts parts;
  parts.type = kPeerBitTorrent;
  // Unlike the other forms, the whole text is decoded before the colon is looked for, so the error
  // position counts in the decoded text.
  const std::string decoded = PercentDecodeText(rest);
  const std::size_t colon = decoded.find(':');
  if (colon != std::string::npos) {
    if (!ParsePort(std::string_view(decoded).substr(colon + 1), &parts.port))
      return Fail(UrlError::kBadPort, colon + 1);
    parts.port_given = true;
  }
  parts.host = decoded.substr(0, colon);
  // A host that is no dotted address is not an error here: ipv4 becomes kNoAddress while ok()
  // stays true, so the caller has to look at both.
  parts.ipv4 = ParseIpv4Text(parts.host);
  CheckParts(&parts);
  return parts;
}

SourceUrlParts ParseSourceUrl(std::string_view url, std::string_view anonymous_password) {
  const std::string normal = NormalizeSlashes(url);
  if (HasPrefixNoCase(normal, kHttpPrefix)) {
    // Escaping leaves the prefix as it is, since its characters are all within 33..127, so its
    // length still fits. CR, LF and NUL become "%0d", "%0a" and "%00" here, before the split.
    const std::string escaped = UrlEscapeUtf8(normal);
    SourceUrlParts parts = ParseHttpUrl(std::string_view(escaped).substr(kHttpPrefix.size()));
    if (parts.ok()) {
      parts.file_name = FileNameOf(escaped, kHttpPrefix.size());
    } else {
      parts.error_position += kHttpPrefix.size();
    }
    return parts;
  }
  // The other forms were decoded as a whole into a fixed work buffer; keep its bound.
  if (PercentDecodeText(normal).size() + 1 > kUrlWorkBufferSize) return Fail(UrlError::kTooLong, 0);
  SourceUrlParts parts;
  std::size_t prefix = 0;
  if (HasPrefixNoCase(normal, kFtpPrefix)) {
    prefix = kFtpPrefix.size();
    parts = ParseFtpUrl(std::string_view(normal).substr(prefix), anonymous_password);
    if (parts.ok()) parts.file_name = FileNameOf(normal, prefix);
  } else if (HasPrefixNoCase(normal, kTrackerPrefix)) {
    prefix = kTrackerPrefix.size();
    parts = ParseTrackerUrl(std::string_view(normal).substr(prefix));
  } else if (HasPrefixNoCase(normal, kBtNodePrefix)) {
    prefix = kBtNodePrefix.size();
    parts = ParseBtNodeUrl(std::string_view(normal).substr(prefix));
  } else {
    return Fail(UrlError::kUnknownPrefix, 0);
  }
  // The parsers count from the end of the prefix; adding its length makes the position one in the
  // whole URL.
  if (!parts.ok()) parts.error_position += prefix;
  return parts;
}

}  // namespace engine::peers
