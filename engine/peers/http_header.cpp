// SPDX-License-Identifier: MIT
#include "engine/peers/http_header.hpp"

#include <algorithm>
#include <cstring>

#include "engine/peers/source_url.hpp"

namespace engine::peers {
namespace {

// Turns response bytes into header lines and answers, composes the GET request, resolves redirect
// targets and strips chunked framing, all without I/O. Parse fills the line list and status
// fields; the Read functions and the two encoding checks look lines up by name through IndexOf and
// GetValue, then apply the strict text helpers defined first. Malformed input comes back as -1, an
// empty string, a LocationKind or the decoder's error state. Many helpers return views into their
// argument, so the string behind a view has to outlive it. ChunkedDecoder is separate from the
// header and keeps its own state between calls.
bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so the result doesn't depend on a locale and bytes above 0x7f have to
// be identical.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::size_t FindNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Adding the needle's length to i, rather than subtracting it from the text's, keeps the
  // unsigned arithmetic from wrapping. An empty needle matches at 0.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualNoCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal of digits only, at most 18 of them (no overflow); -1 otherwise.
std::int64_t ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes, so UTF-8 text would be refused.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// An RFC 3986 scheme followed by ':' at the front of `text`.
bool HasScheme(std::string_view text) {
  // Only the first ':' counts, and everything before it must be a scheme character. "mailto:x" has
  // a scheme, while "a/b:c" has none because of the '/', so it is resolved as a relative path.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

constexpr std::size_t kMaxChunkLine = 4096;
// 2^40. The limit is tested after each digit, so the value before the next multiplication is at
// most 2^40 and times 16 it stays far inside 64 bits.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 40;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- THttpHeader

std::int64_t THttpHeader::FindHeaderEnd(const char* bytes, std::int64_t length, std::int64_t fallback) {
  if (bytes == nullptr) return fallback;
  for (std::int64_t i = 0; i < length && bytes[i] != '\0'; ++i) {
    // A line feed that is the last byte here proves nothing yet, so the scan runs out and gives
    // the fallback. In "A: b\r\n\r\n" the line feed at 5 is followed by '\r' and then '\n' at 7,
    // which gives 8, the first body byte.
    if (bytes[i] != '\n' || i + 1 >= length) continue;
    const char next = bytes[i + 1];
    if (next == '\n') return i + 2;
    if (next == '\r') {
      // "\n\r" ends the header only once the byte after it is here too.
      if (i + 2 >= length || bytes[i + 2] == '\0') return fallback;
      return bytes[i + 2] == '\n' ? i + 3 : i + 2;
    }
  }
  return fallback;
}

std::int64_t THttpHeader::Parse(const char* bytes, std::int64_t length) {
  // Cleared before any early return, so a header that is still incomplete leaves no lines or
  // status from an earlier answer. The caller passes the whole buffer again when more has arrived.
  Clear();
  if (bytes == nullptr) return 0;
  if (length < 0) length = static_cast<std::int64_t>(std::strlen(bytes));
  if (length == 0) return 0;
  const std::int64_t end = FindHeaderEnd(bytes, length, 0);
  if (end <= 0) return 0;

  // A copy gives AddLines the terminating NUL it is handed through c_str(). The scan for the
  // header end stops at a NUL, so none can cut this text short.
  std::string text(bytes, static_cast<std::size_t>(end));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  lines_.AddLines(text.c_str());
  if (lines_.GetCount() == 0) return end;

  const std::string_view first = lines_.GetAt(0).View();
  if (first.substr(0, 4) == "HTTP") {
    // "HTTP/1.1 206 Partial Content" gives version "1.1", code 206 and reason "Partial Content".
    // Without the '/', as in "HTTP 200 OK", the version keeps its earlier value.
    std::size_t at = 4;
    if (first.size() > 4 && first[4] == '/') {
      std::size_t stop = 5;
      while (stop < first.size() && static_cast<unsigned char>(first[stop]) >= '!') ++stop;
      version_.AssignBytes(first.data() + 5, static_cast<std::int64_t>(stop - 5));
      at = stop;
    } else {
      while (at < first.size() && static_cast<unsigned char>(first[at]) >= '!') ++at;
    }
    while (at < first.size() && IsBlank(first[at])) ++at;
    std::int64_t code = 0;
    while (at < first.size() && first[at] >= '0' && first[at] <= '9') {
      // Further digits are skipped once the code has nine of them, so it is at most 999999999 and
      // fits the 32-bit field. The position still moves past every digit, which keeps them out of
      // the reason.
      if (code < 100000000) code = code * 10 + (first[at] - '0');
      ++at;
    }
    status_code_ = static_cast<std::int32_t>(code);
    while (at < first.size() && IsBlank(first[at])) ++at;
    reason_.AssignBytes(first.data() + at, static_cast<std::int64_t>(first.size() - at));
    RemoveLine(0);
  } else if (first.find(separator) == std::string_view::npos) {
    RemoveLine(0);
  }
  return end;
}

bool THttpHeader::MatchName(std::string_view line, std::string_view name, std::size_t n, bool case_sensitive,
                            char separator) {
  // The line must be longer than the name, so a bare "Location" doesn't match, while "Location "
  // does through the end-of-line case below.
  if (line.empty() || name.empty() || n > name.size() || line.size() <= n) return false;
  const std::string_view head = line.substr(0, n);
  const std::string_view want = name.substr(0, n);
  if (case_sensitive ? head != want : !EqualNoCase(head, want)) return false;
  std::size_t at = n;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at == line.size()) return true;
  // The whole name has to match: "Content-Lengthy: 5" fails for "Content-Length", because the 'y'
  // is neither a blank nor the separator.
  return line[at] == separator;
}

std::int32_t THttpHeader::IndexOf(std::string_view name) const {
  for (std::int32_t i = 0; i < lines_.GetCount(); ++i) {
    if (MatchName(lines_.GetAt(i).View(), name, name.size(), case_sensitive, separator)) return i;
  }
  return -1;
}

std::string THttpHeader::GetValue(std::string_view name) const {
  const std::int32_t i = IndexOf(name);
  if (i < 0) return {};
  const std::string_view line = lines_.GetAt(i).View();
  const std::size_t sep = line.find(separator);
  // A name followed only by blanks matches in IndexOf but has no separator, so its value is empty,
  // just as for an absent line.
  if (sep == std::string_view::npos) return {};
  std::size_t at = sep + 1;
  while (at < line.size() && IsBlank(line[at])) ++at;
  return std::string(line.substr(at));
}

bool THttpHeader::RemoveLine(std::int32_t index) {
  if (index < 0 || index >= lines_.GetCount()) return false;
  // The list has no erase of one entry: rebuild it without that line.
  engine::base::QStrList kept;
  for (std::int32_t i = 0; i < lines_.GetCount(); ++i) {
    if (i != index) kept.Add(lines_.GetAt(i).GetText(), lines_.GetAt(i).Length());
  }
  lines_.DeleteAll();
  for (std::int32_t i = 0; i < kept.GetCount(); ++i) lines_.Add(kept.GetAt(i).GetText(), kept.GetAt(i).Length());
  return true;
}

void THttpHeader::Clear() {
  lines_.DeleteAll();
  status_code_ = 0;
  reason_.Clear();
}

// ---- what a response announces

std::int64_t ReadContentSize(const THttpHeader& header, bool* no_length) {
  // Content-Range goes first because the Content-Length of a partial answer counts only the part
  // sent. "bytes 100-199/1000" gives 1000, not 100. A Content-Range that doesn't parse gives -1
  // without falling back to Content-Length.
  if (header.IndexOf("Content-Range") >= 0) {
    const std::string value = header.GetValue("Content-Range");
    const std::string_view range = TrimBlanks(value);
    const std::size_t slash = range.rfind('/');
    if (slash == std::string_view::npos) return -1;
    return ParseDecimal(TrimBlanks(range.substr(slash + 1)));
  }
  const std::string value = header.GetValue("Content-Length");
  const std::string_view length = TrimBlanks(value);
  if (length.empty()) {
    // The flag is only ever set, never cleared, so the caller has to start it at false.
    if (no_length != nullptr) *no_length = true;
    return -1;
  }
  return ParseDecimal(length);
}

std::int64_t ReadContentRangeStart(const THttpHeader& header) {
  const std::string value = header.GetValue("Content-Range");
  std::string_view range = TrimBlanks(value);
  if (range.size() < 5 || !EqualNoCase(range.substr(0, 5), "bytes")) return -1;
  range.remove_prefix(5);
  // At least one blank must follow the unit, so "bytes=0-9/10" is refused.
  if (range.empty() || !IsBlank(range.front())) return -1;
  range = TrimBlanks(range);
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return -1;
  // For "500-999/1000" this reads 500 and 999. An empty side, as in "-999/1000", parses as -1 and
  // is refused, and so is a last byte before the first.
  const std::int64_t first = ParseDecimal(range.substr(0, dash));
  const std::int64_t last = ParseDecimal(range.substr(dash + 1, slash - dash - 1));
  if (first < 0 || last < first) return -1;
  return first;
}

std::string ReadFileName(const THttpHeader& header) {
  const std::string value = header.GetValue("Content-Disposition");
  const std::size_t at = FindNoCase(value, "filename=");
  if (at == std::string::npos) return {};
  // 9 is the length of "filename=". The view points into `value`, which therefore has to stay a
  // named local until the copy at the end.
  std::string_view name = std::string_view(value).substr(at + 9);
  const bool quoted = !name.empty() && name.front() == '"';
  if (quoted) name.remove_prefix(1);
  const std::size_t semicolon = name.find(';');
  if (semicolon != std::string_view::npos) name = name.substr(0, semicolon);
  // The closing quote is dropped after the cut at ';', so that "a.zip"; size=5 in quotes with a
  // parameter behind it still ends in the quote and gives a.zip.
  if (quoted && !name.empty() && name.back() == '"') name.remove_suffix(1);
  // Only a plain name: a server does not choose folders.
  const std::size_t slash = name.find_last_of("/\\");
  // "../../a.zip" and "C:\dir\a.zip" both become "a.zip", and "dir/" becomes empty, which the next
  // check turns into no name.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || HasControlByte(name)) return {};
  return std::string(name);
}

bool IsChunked(const THttpHeader& header) {
  // Found anywhere in the value, so a list such as "gzip, chunked" counts as well.
  return FindNoCase(header.GetValue("Transfer-Encoding"), "chunked") != std::string::npos;
}

bool IsIdentityEncoding(const THttpHeader& header) {
  const std::string value = header.GetValue("Content-Encoding");
  const std::string_view coding = TrimBlanks(value);
  return coding.empty() || EqualNoCase(coding, "identity");
}

// ---- the request

std::string BuildHttpRequest(std::string_view host, std::int32_t port, std::string_view path, std::string_view referer,
                             std::int64_t start) {
  if (host.empty() || path.empty() || path.front() != '/') return {};
  // Tested before any text is built. A line feed inside the path or referer would otherwise start
  // a header line of its own. The caller takes the empty result as a sign not to connect.
  if (HasControlByte(host) || HasControlByte(path) || HasControlByte(referer)) return {};
  std::string text;
  text.reserve(320 + host.size() + path.size() + referer.size());
  text.append("GET ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host:").append(host);
  // HTTP/1.1 names the port unless it is the default one; a server builds absolute URLs from it.
  if (port != kHttpDefaultPort) text.append(":").append(std::to_string(port));
  text.append("\r\n");
  text.append("Accept:*/*\r\n");
  text.append("Referer: ").append(referer).append("\r\n");
  text.append("User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98) Tolvane/1.0.3\r\n");
  text.append("Connection:Keep-Alive\r\n");
  // A start of 1000 gives "Range: bytes=1000-", from there to the end of the file. At 0 the whole
  // file is asked for without a range.
  if (start > 0) text.append("Range: bytes=").append(std::to_string(start)).append("-\r\n");
  text.append("Pragma: no-cache\r\n");
  text.append("Cache-Control: no-cache\r\n");
  text.append("\r\n");
  return text;
}

std::string RefererOf(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  // The '/' of "://" is no folder: a URL without a path is its own referer.
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && slash <= scheme + 2) return std::string(url);
  return std::string(url.substr(0, slash));
}

// ---- redirects

namespace {

// The path with its "." and ".." segments resolved (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  // Segments move from the front of `path` to `out`. For "/a/b/../c", `out` grows to "/a/b", the
  // ".." takes "/b" off again, and "/c" makes it "/a/c".
  std::string out;
  // The last segment of the output goes, with the '/' before it.
  const auto drop_last = [&out] {
    const std::size_t slash = out.rfind('/');
    // With nothing left to drop, the output just stays empty, so "/../a" gives "/a" and a path
    // can't climb above its root.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      // Two of the three characters go: the second '/' stays to begin the next segment.
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../")) {
      path.remove_prefix(3);
      drop_last();
    } else if (path == "/..") {
      // A trailing ".." leaves a '/', so "/a/b/.." becomes "/a/" and still names a folder.
      path = "/";
      drop_last();
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading '/'. At least one character
      // is therefore taken on each pass, and the loop ends.
      const std::size_t end = path.find('/', 1);
      const std::size_t n = end == std::string_view::npos ? path.size() : end;
      out.append(path.substr(0, n));
      path.remove_prefix(n);
    }
  }
  return out;
}

// "scheme://authority" of a URL, and what follows it (the path from its '/', then the query).
struct UrlHead {
  std::string_view prefix;
  std::string_view rest;
};

UrlHead SplitUrlHead(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?", authority), url.size());
  return {url.substr(0, end), url.substr(end)};
}

// The path of `rest` without dot segments, and its query as it stands.
std::string WithoutDotSegments(std::string_view rest) {
  // The query is set aside first, because dots in it are data: "/a/../b?x=/../y" becomes
  // "/b?x=/../y".
  const std::size_t query = std::min(rest.find('?'), rest.size());
  return RemoveDotSegments(rest.substr(0, query)) + std::string(rest.substr(query));
}

}  // namespace

ResolvedLocation ResolveLocation(std::string_view location, std::string_view current_url, std::string_view host,
                                 std::int32_t port) {
  std::string_view value = TrimBlanks(location);
  // A value that is only a fragment, such as "#top", becomes empty here and is reported as kEmpty.
  if (const std::size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
  ResolvedLocation out;
  if (value.empty()) return out;
  if (HasControlByte(value)) {
    out.kind = LocationKind::kUnsupported;
    return out;
  }
  if (HasPrefixNoCase(value, "http://") || HasPrefixNoCase(value, "ftp://")) {
    const UrlHead head = SplitUrlHead(value);
    out.kind = head.prefix.size() > (HasPrefixNoCase(value, "http://") ? 7u : 6u) ? LocationKind::kFollow
                                                                                  : LocationKind::kUnsupported;
    out.url = std::string(head.prefix) + WithoutDotSegments(head.rest);
    return out;
  }
  if (HasScheme(value)) {
    out.kind = LocationKind::kUnsupported;
    out.url = std::string(value);
    return out;
  }
  out.kind = LocationKind::kFollow;
  // Has to be tested before the single '/', which would otherwise take "//host/path" for a path on
  // the current host.
  if (value.substr(0, 2) == "//") {
    // A network-path reference keeps the scheme of the URL it came from.
    const std::size_t scheme_end = current_url.find("://");
    const std::string_view scheme = scheme_end == std::string_view::npos ? "http" : current_url.substr(0, scheme_end);
    const UrlHead head = SplitUrlHead(value.substr(2));
    out.url = std::string(scheme) + "://" + std::string(head.prefix) + WithoutDotSegments(head.rest);
    const bool followed = EqualNoCase(scheme, "http") || EqualNoCase(scheme, "ftp");
    if (head.prefix.empty() || !followed) out.kind = LocationKind::kUnsupported;
    return out;
  }
  if (value.front() == '/') {
    out.url = "http://" + std::string(host);
    if (port != kHttpDefaultPort) {
      out.url += ':';
      out.url += std::to_string(port);
    }
    out.url += WithoutDotSegments(value);
    return out;
  }
  // A relative reference, merged with the path of the current URL (RFC 3986 section 5.2).
  const UrlHead base = SplitUrlHead(current_url);
  // The base query is cut off first, since a '/' inside it would mislead the search for the last
  // folder.
  const std::string_view base_path = base.rest.substr(0, std::min(base.rest.find('?'), base.rest.size()));
  std::string merged;
  if (value.front() == '?') {
    merged = std::string(base_path.empty() ? "/" : base_path) + std::string(value);
  } else {
    const std::size_t slash = base_path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1))) +
             std::string(value);
  }
  out.url = std::string(base.prefix) + WithoutDotSegments(merged);
  return out;
}

// ---- chunked bodies

std::size_t ChunkedDecoder::Feed(const char* bytes, std::size_t n, std::string* out) {
  std::size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::kDone:
      case State::kError:
        // Bytes after the end of the body are left uncounted, so a later call in this state
        // returns 0.
        return i;
      case State::kData: {
        // Data is copied in bulk, limited by both the chunk and the input. `remaining_` is above 0
        // here, since a size of 0 leads to the trailer instead, and it is back at 0 when the next
        // size line begins.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
        if (out != nullptr) out->append(bytes + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataCr;
        continue;
      }
      default:
        break;
    }
    const char c = bytes[i++];
    switch (state_) {
      case State::kSize: {
        const int digit = HexValue(c);
        if (digit >= 0) {
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          any_digit_ = true;
          if (remaining_ > kMaxChunkSize) state_ = State::kError;
        } else if (!any_digit_) {
          state_ = State::kError;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          // A size of 0 marks the last chunk. A bare line feed is accepted as a line end here, as
          // it is after the data.
          state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        } else {
          state_ = State::kError;
        }
        break;
      }
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        }
        break;
      case State::kSizeLf:
        state_ = c != '\n' ? State::kError : remaining_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kDataCr:
        state_ = c == '\r' ? State::kDataLf : c == '\n' ? State::kSize : State::kError;
        break;
      case State::kDataLf:
        state_ = c == '\n' ? State::kSize : State::kError;
        break;
      case State::kTrailer:
        if (c == '\n') {
          // The flag starts true, so a line feed straight after the "0" line ends the body. Any
          // byte but '\r' makes the line non-empty, and its line feed then only sets the flag
          // again for the next line.
          if (trailer_line_empty_) state_ = State::kDone;
          trailer_line_empty_ = true;
          line_length_ = 0;
          continue;
        }
        if (c != '\r') trailer_line_empty_ = false;
        break;
      default:
        break;
    }
    if (state_ == State::kData) {
      // Prepares the next size line, which must have a digit of its own. Without this, an empty
      // size line after the first chunk would pass.
      any_digit_ = false;
      line_length_ = 0;
    } else if (state_ == State::kSize || state_ == State::kExtension || state_ == State::kSizeLf ||
               state_ == State::kTrailer) {
      // Counts across calls, so a line that arrives a byte at a time is held to the same cap.
      if (++line_length_ > kMaxChunkLine) state_ = State::kError;
    }
  }
  return i;
}

}  // namespace engine::peers
