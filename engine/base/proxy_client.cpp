// SPDX-License-Identifier: MIT
#include "engine/base/proxy_client.hpp"

#include <cstring>
#include <limits>

#include "engine/base/helpers.hpp"
#include "engine/base/stream_socket.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {
namespace {

// Stands in for a negative timeout in the record; a SOCKS step then gets half of it, 6 seconds.
constexpr int kDefaultProxyTimeoutSeconds = 12;
constexpr std::uint8_t kSocks4Version = 4;
constexpr std::uint8_t kSocks5Version = 5;
constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kSocks4Granted = 90;
constexpr std::uint8_t kSocks5NoAuth = 0;
constexpr std::uint8_t kSocks5Login = 2;
constexpr std::uint8_t kSocks5NoAcceptableMethod = 0xFF;
// The login message has a version byte of its own, separate from the SOCKS version 5 that starts
// the greeting and the connect request.
constexpr std::uint8_t kLoginVersion = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypName = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

bool IsLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Blanks pass here, unlike in `HasControlOrBlank`: a password may hold a space, but a line break
// would start a new header.
bool HasLineBreakOrNul(std::string_view text) {
  for (const char c : text) {
    if (IsLineBreakOrNul(c)) return true;
  }
  return false;
}

// Bytes that would end or split a request line or a header, or a SOCKS text.
bool HasControlOrBlank(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes; with it, UTF-8 text passes.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

// The record's own texts: user, password and domain go into headers or SOCKS fields, the method
// starts the request line.
ProxyError CheckRecordTexts(const QProxyInfo& proxy) {
  // The method gets the stricter test because a blank in it would end it early in the request
  // line. The request text is not looked at here; the SOCKS name forms check it through
  // `CheckProxyHost`.
  if (HasLineBreakOrNul(proxy.user.View()) || HasLineBreakOrNul(proxy.password.View()) ||
      HasLineBreakOrNul(proxy.domain.View()) || HasControlOrBlank(proxy.method.View())) {
    return ProxyError::kUnsafeText;
  }
  return ProxyError::kNone;
}

// High byte first, as SOCKS wants it whatever the machine's byte order: 8080 (0x1F90) goes out as
// 0x1F, 0x90.
void AppendPort(std::string* out, std::int32_t port) {
  out->push_back(static_cast<char>((port >> 8) & 0xFF));
  out->push_back(static_cast<char>(port & 0xFF));
}

// The address in network order is already the wire order: its bytes go out as they lie.
void AppendIPv4(std::string* out, std::uint32_t ip) {
  char bytes[4];
  std::memcpy(bytes, &ip, 4);
  out->append(bytes, 4);
}

// Sets the reason and gives the parsers' failure value in one expression. -1 is final, while a
// parser's -2 means that the reply is still incomplete and leaves the error at kNone.
std::int32_t Fail(ProxyError* error, ProxyError why) {
  *error = why;
  return -1;
}

// The end of the header of an HTTP reply (the offset just past its blank line), or -1. The
// earlier of the two forms wins: a bare-LF reply must not run on into tunnel bytes that hold a
// CR LF CR LF.
std::int64_t FindHeaderEnd(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  std::int64_t end = -1;
  if (crlf != std::string_view::npos) end = static_cast<std::int64_t>(crlf + 4);
  // The forms cannot be mistaken for each other, since CR LF CR LF holds no two adjacent LFs. With
  // "\n\n" at offset 30 and "\r\n\r\n" at 80, the end is 32, and the bytes from 32 on belong to
  // the tunnel.
  if (lf != std::string_view::npos && (end < 0 || static_cast<std::int64_t>(lf + 2) < end)) {
    end = static_cast<std::int64_t>(lf + 2);
  }
  return end;
}

// Only `text` is folded to lower case, so `prefix` must already be lower case or it never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The Content-Length of a header (lower-case `name` matched case-insensitively at a line start):
// -1 when absent, -2 when its value is not a number that fits.
std::int64_t ContentLength(std::string_view header) {
  constexpr std::string_view kName = "content-length:";
  // The search begins behind the first line feed, so the status line is never taken for a header.
  // The first matching line decides; later ones are not read.
  for (std::size_t at = header.find('\n'); at != std::string_view::npos; at = header.find('\n', at + 1)) {
    // The view runs on to the end of the header, not just to the end of the line. The blank and
    // digit loops below still stay within the line, because both stop at CR or LF.
    const std::string_view line = header.substr(at + 1);
    if (!StartsWithNoCase(line, kName)) continue;
    std::size_t i = kName.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
      value = value * 10 + (line[i] - '0');
      // Tested after each digit, so the 64-bit value cannot overflow however long the run of
      // digits is.
      if (value > std::numeric_limits<std::int32_t>::max()) return -2;
    }
    // A field without digits is an error (-2), not a length of 0, so the reply is refused rather
    // than cut at the wrong place.
    return digits == 0 ? -2 : value;
  }
  return -1;
}

// Gives the number of bytes that belong to the proxy's reply, -2 while the header's blank line has
// not arrived, or -1 with the reason in `error`.
std::int32_t ParseHttpReply(const QProxyInfo& proxy, std::string_view bytes, ProxyError* error) {
  const std::int64_t header_end = FindHeaderEnd(bytes);
  if (header_end < 0) {
    // Without this bound, a proxy that never sends a blank line would be answered with -2 for ever
    // while the buffered reply grows.
    if (static_cast<std::int64_t>(bytes.size()) >= kProxyReplyHeaderLimit)
      return Fail(error, ProxyError::kHeaderTooLong);
    return -2;
  }
  // The end may arrive in the same read that crosses the limit, so a complete header is measured
  // as well.
  if (header_end > kProxyReplyHeaderLimit) return Fail(error, ProxyError::kHeaderTooLong);
  const std::string_view header = bytes.substr(0, static_cast<std::size_t>(header_end));
  // A complete header holds at least one line feed, so this cuts off the status line; the CR
  // before it, if there is one, goes next.
  std::string_view line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // "HTTP/1.1 200 Connection established": version, status, reason.
  const std::size_t blank = line.find(' ');
  const std::string_view version = line.substr(0, blank);
  // Without a blank, `version` is the whole line, so the missing blank is tested here, before
  // `blank + 1` is used as an offset.
  if (version.substr(0, 5) != "HTTP/" || blank == std::string_view::npos) return Fail(error, ProxyError::kBadReply);
  std::string_view status = line.substr(blank + 1);
  status = status.substr(0, status.find(' '));
  // Success is decided by the first two characters, "20", so 200 and 204 both pass, while a
  // shorter status is malformed rather than refused.
  if (status.size() < 2) return Fail(error, ProxyError::kBadReply);
  if (status.substr(0, 2) != "20") {
    // 407 asks for credentials; some proxies answer wrong ones with 401.
    const bool auth = status == "407" || status == "401";
    return Fail(error, auth ? ProxyError::kAuthFailed : ProxyError::kRefused);
  }
  // A successful CONNECT has no body: whatever follows its header is the tunnel's first bytes,
  // whatever a Content-Length line claims.
  if (!ProxyReplyStaysForOwner(proxy)) return static_cast<std::int32_t>(header_end);
  // For a method other than CONNECT the body is part of the reply: a header of 120 bytes with
  // "Content-Length: 30" gives 150. An absent length (-1) adds nothing. The body need not have
  // arrived yet, so the result can be larger than the bytes given.
  const std::int64_t body = ContentLength(header);
  // The sum is taken in 64 bits and compared before the cast, as two values that fit 32 bits can
  // add up to one that does not.
  if (body == -2 || header_end + body > std::numeric_limits<std::int32_t>::max()) {
    return Fail(error, ProxyError::kBadReply);
  }
  return static_cast<std::int32_t>(header_end + (body > 0 ? body : 0));
}

// A whole SOCKS4 reply is 8 bytes: a zero, the code, then a port and an address that are not used.
// A wrong first byte is refused at once instead of waiting for the other seven.
std::int32_t ParseSocks4Reply(std::string_view bytes, ProxyError* error) {
  if (!bytes.empty() && bytes[0] != 0) return Fail(error, ProxyError::kBadReply);
  if (bytes.size() < 8) return -2;
  const auto code = static_cast<std::uint8_t>(bytes[1]);
  if (code == kSocks4Granted) return 8;
  // 91 to 93 are the protocol's own refusals; another code means that the peer does not speak
  // SOCKS4.
  return Fail(error, code >= 91 && code <= 93 ? ProxyError::kRefused : ProxyError::kBadReply);
}

// Parses the answer to the connect request, the last message of the SOCKS5 exchange. Its length
// depends on the address type in byte 3, and the result covers the whole reply, so that tunnel
// bytes behind it are not counted.
std::int32_t ParseSocks5Reply(std::string_view bytes, ProxyError* error) {
  if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) != kSocks5Version) {
    return Fail(error, ProxyError::kBadReply);
  }
  // A failure code is reported as soon as two bytes are there. A proxy that closes after a short
  // refusal is then still reported as refusing, not as incomplete.
  if (bytes.size() >= 2 && bytes[1] != 0) {
    const auto code = static_cast<std::uint8_t>(bytes[1]);
    return Fail(error, code <= 8 ? ProxyError::kRefused : ProxyError::kBadReply);
  }
  // Five bytes are needed before the switch, since byte 4 is the name's length in the name form.
  if (bytes.size() < 5) return -2;
  std::int32_t length = 0;
  switch (static_cast<std::uint8_t>(bytes[3])) {
    case kAtypIPv4:
      // Four bytes of head, four of address and two of port.
      length = 10;
      break;
    case kAtypName:
      // Four bytes of head, the length byte, the name and two bytes of port: a 9-byte name makes
      // 16. The cast keeps lengths above 127 from turning negative.
      length = 7 + static_cast<std::uint8_t>(bytes[4]);
      break;
    case kAtypIPv6:
      // A dual-stack proxy may report its bound address as IPv6.
      length = 22;
      break;
    default:
      return Fail(error, ProxyError::kBadReply);
  }
  if (static_cast<std::int32_t>(bytes.size()) < length) return -2;
  return length;
}

// The name the SOCKS messages carry in place of the IPv4 form: the request text.
ProxyError CheckSocksHost(const QProxyInfo& proxy) { return CheckProxyHost(proxy.request.View()); }

}  // namespace

const char* ProxyErrorText(ProxyError error) {
  switch (error) {
    case ProxyError::kNone:
      return "no error";
    case ProxyError::kNotConfigured:
      return "no proxy is configured";
    case ProxyError::kNoTarget:
      return "no target for the proxy";
    case ProxyError::kUnsafeText:
      return "a proxy text holds a line break, NUL or other control byte";
    case ProxyError::kTextTooLong:
      return "a proxy text is too long for its protocol";
    case ProxyError::kUnreachable:
      return "the proxy cannot be reached";
    case ProxyError::kTimedOut:
      return "the proxy did not answer in time";
    case ProxyError::kShortSend:
      return "a proxy request did not go out whole";
    case ProxyError::kClosed:
      return "the proxy closed the connection";
    case ProxyError::kBadReply:
      return "the proxy's reply is malformed";
    case ProxyError::kHeaderTooLong:
      return "the proxy's reply header is too long";
    case ProxyError::kRefused:
      return "the proxy refused the connection";
    case ProxyError::kAuthFailed:
      return "the proxy refused the credentials";
    case ProxyError::kNoMethod:
      return "the proxy accepts none of the offered methods";
  }
  // Reached for a value outside the enumeration; the named ones all return from the switch.
  return "unknown proxy error";
}

// Several reasons share one socket error: an unreachable proxy, a refused connection and refused
// credentials all give kWsaEconnrefused. Code that must tell them apart needs the `ProxyError`
// itself.
int ProxyErrorToSocketError(ProxyError error) {
  switch (error) {
    case ProxyError::kNone:
      return 0;
    case ProxyError::kNotConfigured:
    case ProxyError::kNoTarget:
    case ProxyError::kUnsafeText:
      return platform::kWsaEinval;
    case ProxyError::kTextTooLong:
      return platform::kWsaEmsgsize;
    case ProxyError::kUnreachable:
      return platform::kWsaEconnrefused;
    case ProxyError::kTimedOut:
      return platform::kWsaEtimedout;
    case ProxyError::kShortSend:
      return platform::kWsaEnobufs;
    case ProxyError::kClosed:
      return platform::kWsaEconnreset;
    case ProxyError::kBadReply:
    case ProxyError::kHeaderTooLong:
    case ProxyError::kNoMethod:
      return platform::kWsaEconnaborted;
    case ProxyError::kRefused:
    case ProxyError::kAuthFailed:
      return platform::kWsaEconnrefused;
  }
  return platform::kWsaEinval;
}

// A negative timeout means the default, while 0 is taken as it stands. The HTTP handshake waits
// this long for its connection; the SOCKS handshakes use `ProxyStepSeconds`.
int ProxyTimeoutSeconds(const QProxyInfo& proxy) {
  return proxy.timeout < 0 ? kDefaultProxyTimeoutSeconds : proxy.timeout;
}

int ProxyStepSeconds(const QProxyInfo& proxy) {
  const int half = ProxyTimeoutSeconds(proxy) / 2;
  // The half is rounded down, so timeouts of 0 and 1 would leave a step no time at all; they get
  // one second.
  return half < 1 ? 1 : half;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The encoded size with padding: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become a 24-bit group, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19,
    // 22, 5 and 46, or "TWFu". The casts to unsigned bytes keep a byte from 0x80 up from spreading
    // its sign over the group.
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left. The missing ones count as zero bits and '=' fills the text up to
  // four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

QStr Base64Encode(const QStr& text) {
  const std::string encoded = Base64Encode(text.View());
  return QStr::InitBytes(encoded.data(), static_cast<std::int64_t>(encoded.size()));
}

ProxyError CheckProxyHost(std::string_view host) {
  if (host.empty()) return ProxyError::kNoTarget;
  if (HasControlOrBlank(host)) return ProxyError::kUnsafeText;
  // In a SOCKS5 request the name's length travels in a single byte, so a longer name must be
  // refused rather than have its length cut.
  if (host.size() > static_cast<std::size_t>(kSocksTextLimit)) return ProxyError::kTextTooLong;
  return ProxyError::kNone;
}

// `out` is cleared first and filled only at the end, so after an error it is empty and never holds
// half a request.
ProxyError BuildConnectRequest(const QProxyInfo& proxy, QStr* out) {
  out->Clear();
  if (!proxy.IsConfigured()) return ProxyError::kNotConfigured;
  if (proxy.request.IsEmpty()) return ProxyError::kNoTarget;
  const ProxyError texts = CheckRecordTexts(proxy);
  if (texts != ProxyError::kNone) return texts;
  QStr request;
  request.AppendText(proxy.method.IsEmpty() ? "CONNECT" : proxy.method.GetText());
  request.AppendText(" ");
  request.AppendStr(proxy.request);
  // Basic credentials are "user:password" in Base64: "a" and "b" give "a:b", sent as "YTpi".
  // Without a user no header is written, even if a password is set.
  if (!proxy.user.IsEmpty()) {
    QStr credentials;
    credentials.AppendStr(proxy.user);
    credentials.AppendText(":");
    credentials.AppendStr(proxy.password);
    request.AppendText("Proxy-Authorization: Basic ");
    request.AppendStr(Base64Encode(credentials));
    request.AppendText("\r\n");
  }
  if (!proxy.domain.IsEmpty()) {
    request.AppendText("Domain: ");
    request.AppendStr(proxy.domain);
    request.AppendText("\r\n");
  }
  request.AppendText("\r\n");
  *out = std::move(request);
  return ProxyError::kNone;
}

// Drops the reason: an empty text stands for a failure of whatever kind.
QStr BuildConnectRequest(const QProxyInfo& proxy) {
  QStr request;
  if (BuildConnectRequest(proxy, &request) != ProxyError::kNone) request.Clear();
  return request;
}

ProxyError BuildSocks4Request(const QProxyInfo& proxy, std::uint32_t ip, std::int32_t port, bool use_host_name,
                              std::string* out) {
  out->clear();
  if (proxy.request.IsEmpty() || !IsValidPort(port)) return ProxyError::kNoTarget;
  const ProxyError texts = CheckRecordTexts(proxy);
  if (texts != ProxyError::kNone) return texts;
  // The name form needs all three: the caller's wish, the record's `remote_dns` and the 4a type,
  // as plain SOCKS4 has no field for a name. Otherwise `ip` goes out, so it must already be
  // resolved.
  const bool name_form = use_host_name && proxy.remote_dns && proxy.type == kProxySocks4a;
  if (name_form) {
    // Checked before the first byte is appended, so `out` stays empty on failure. A NUL inside the
    // name would end the field early.
    const ProxyError host = CheckSocksHost(proxy);
    if (host != ProxyError::kNone) return host;
  }
  out->push_back(static_cast<char>(kSocks4Version));
  out->push_back(static_cast<char>(kSocksConnect));
  AppendPort(out, port);
  if (name_form) {
    out->append({0, 0, 0, 1});
  } else {
    AppendIPv4(out, ip);
  }
  // The user id is always empty: the record's user is for the other protocols.
  out->push_back('\0');
  if (name_form) {
    out->append(proxy.request.View());
    out->push_back('\0');
  }
  return ProxyError::kNone;
}

// Offers exactly one method, so the proxy can choose just that one or none. `method` tells the
// caller whether a login must follow and what `CheckSocks5GreetingReply` has to expect; it is left
// unset on failure.
ProxyError BuildSocks5Greeting(const QProxyInfo& proxy, std::string* out, std::uint8_t* method) {
  out->clear();
  const ProxyError texts = CheckRecordTexts(proxy);
  if (texts != ProxyError::kNone) return texts;
  *method = proxy.user.IsEmpty() && proxy.password.IsEmpty() ? kSocks5NoAuth : kSocks5Login;
  out->push_back(static_cast<char>(kSocks5Version));
  out->push_back(1);
  out->push_back(static_cast<char>(*method));
  return ProxyError::kNone;
}

ProxyError BuildSocks5Login(const QProxyInfo& proxy, std::string* out) {
  out->clear();
  const ProxyError texts = CheckRecordTexts(proxy);
  if (texts != ProxyError::kNone) return texts;
  // Both lengths go out as single bytes ahead of their texts. A length cut to its low byte would
  // make the proxy read the rest of the text as other fields.
  if (proxy.user.Length() > kSocksTextLimit || proxy.password.Length() > kSocksTextLimit) {
    return ProxyError::kTextTooLong;
  }
  out->push_back(static_cast<char>(kLoginVersion));
  out->push_back(static_cast<char>(proxy.user.Length()));
  out->append(proxy.user.View());
  out->push_back(static_cast<char>(proxy.password.Length()));
  out->append(proxy.password.View());
  return ProxyError::kNone;
}

ProxyError BuildSocks5Connect(const QProxyInfo& proxy, std::uint32_t ip, std::int32_t port, bool use_host_name,
                              std::string* out) {
  out->clear();
  if (proxy.request.IsEmpty() || !IsValidPort(port)) return ProxyError::kNoTarget;
  // As in SOCKS4, the name goes out only when the caller and the record both ask for it; otherwise
  // the proxy gets the IPv4 address.
  const bool name_form = use_host_name && proxy.remote_dns && proxy.type == kProxySocks5;
  if (name_form) {
    const ProxyError host = CheckSocksHost(proxy);
    if (host != ProxyError::kNone) return host;
  }
  out->push_back(static_cast<char>(kSocks5Version));
  out->push_back(static_cast<char>(kSocksConnect));
  out->push_back(0);
  if (name_form) {
    // Unlike SOCKS4a, the name has a length byte in front and no NUL behind, and the port comes
    // after the address instead of before it.
    out->push_back(static_cast<char>(kAtypName));
    out->push_back(static_cast<char>(proxy.request.Length()));
    out->append(proxy.request.View());
  } else {
    out->push_back(static_cast<char>(kAtypIPv4));
    AppendIPv4(out, ip);
  }
  AppendPort(out, port);
  return ProxyError::kNone;
}

ProxyError CheckSocks5GreetingReply(const std::uint8_t reply[2], std::uint8_t method) {
  if (reply[0] != kSocks5Version) return ProxyError::kBadReply;
  // The choice must be the method that was offered. If the proxy picks a login that was not
  // offered, no login message has been built to answer it.
  if (reply[1] == method) return ProxyError::kNone;
  return reply[1] == kSocks5NoAcceptableMethod ? ProxyError::kNoMethod : ProxyError::kBadReply;
}

ProxyError CheckSocks5LoginReply(const std::uint8_t reply[2]) {
  // Only the status counts: some proxies answer the login with version 5 instead of 1.
  return reply[1] == 0 ? ProxyError::kNone : ProxyError::kAuthFailed;
}

// True for an HTTP request of the record's own, such as "GET"; an empty method means CONNECT and
// gives false. The comparison is case-sensitive, so "connect" counts as another method.
bool ProxyReplyStaysForOwner(const QProxyInfo& proxy) {
  return proxy.type == kProxyHttp && !proxy.method.IsEmpty() && proxy.method.View() != "CONNECT";
}

// A positive result is the length of the proxy's reply at the start of `bytes`; what lies behind
// it is not the proxy's. 0 means that no proxy is configured, -2 that the reply is incomplete, and
// -1 a failure with its reason in `error`.
std::int32_t ParseProxyReplyBytes(const QProxyInfo& proxy, const char* bytes, std::int32_t n, ProxyError* error) {
  *error = ProxyError::kNone;
  if (bytes == nullptr || n <= 0) return Fail(error, ProxyError::kBadReply);
  if (!proxy.IsConfigured()) return 0;
  const std::string_view view(bytes, static_cast<std::size_t>(n));
  switch (proxy.type) {
    case kProxyHttp:
      return ParseHttpReply(proxy, view, error);
    case kProxySocks4:
    case kProxySocks4a:
      return ParseSocks4Reply(view, error);
    case kProxySocks5:
      return ParseSocks5Reply(view, error);
    default:
      return Fail(error, ProxyError::kNotConfigured);
  }
}

// The socket side. These run inside `QStreamSocket::Connect` and `QStreamSocket::Receive`, on the
// socket's thread, and reach the socket's proxy state through this one friend.
struct ProxyClientAccess {
  static const QProxyInfo& Proxy(const QStreamSocket& s) { return s.proxy_; }
  static std::uint32_t TargetIp(const QStreamSocket& s) { return s.remote_ip_; }
  static std::int32_t TargetPort(const QStreamSocket& s) { return s.remote_port_; }
  static bool OnUdpTransport(const QStreamSocket& s) { return s.udp_transport_; }
  static void MarkHandshakeDone(QStreamSocket& s) { s.handshake_done_ = true; }
  static void MarkConnected(QStreamSocket& s) {
    // A connection already marked is left alone, so `CompleteConnect` does not run a second time
    // for it.
    if (!s.connected_) s.CompleteConnect();
  }
  static std::int32_t ReceiveDirect(QStreamSocket& s, std::uint8_t* out, std::int32_t n) {
    return s.ReceiveDirect(out, n);
  }
  // Unlike `Fail` below, this leaves the socket's last error as it is.
  static void SetProxyError(QStreamSocket& s, ProxyError error) { s.proxy_error_ = error; }
  // Keeps the reason and its socket error (the connect's own error when the proxy was not
  // reached); always false.
  static bool Fail(QStreamSocket& s, ProxyError error) {
    s.proxy_error_ = error;
    // An unreachable proxy leaves an earlier socket error in place, because the connect's own
    // error says more than the general one. The other reasons overwrite it.
    if (error != ProxyError::kUnreachable || s.last_error_ == 0) s.last_error_ = ProxyErrorToSocketError(error);
    return false;
  }
};

namespace {

// Waits until the connection to the proxy is made.
bool WaitProxyConnected(QStreamSocket& socket, int seconds) {
  // A failed wait has two causes, told apart by the socket: still open means that time ran out,
  // closed means that the connect failed.
  if (!socket.WaitWritable(seconds)) {
    return ProxyClientAccess::Fail(socket, socket.IsOpen() ? ProxyError::kTimedOut : ProxyError::kUnreachable);
  }
  ProxyClientAccess::MarkConnected(socket);
  return true;
}

// One request, taken whole by one send.
bool SendWhole(QStreamSocket& socket, const char* bytes, std::int32_t n) {
  // A partial send fails the handshake; the rest is not sent later, as half a request is of no use
  // to the proxy.
  const std::int32_t sent = socket.Send(bytes, n);
  if (sent == n) return true;
  return ProxyClientAccess::Fail(socket, socket.IsOpen() ? ProxyError::kShortSend : ProxyError::kClosed);
}

// The two-byte answer to a SOCKS5 greeting or login, read past the receive buffer: the connect
// reply behind it is parsed from the buffer later. A reply split in two is read in two parts.
bool ReceiveTwo(QStreamSocket& socket, int seconds, std::uint8_t reply[2]) {
  std::int32_t got = 0;
  // A read may give one byte or none, so up to four rounds are made. Each has its own wait, so the
  // whole can take up to four times `seconds`.
  for (int attempt = 0; attempt < 4 && got < 2; ++attempt) {
    if (!socket.WaitReadable(seconds)) {
      return ProxyClientAccess::Fail(socket, socket.IsOpen() ? ProxyError::kTimedOut : ProxyError::kClosed);
    }
    // Asks for just the missing bytes. Reading more could swallow the start of the proxy's next
    // message.
    const std::int32_t r = ProxyClientAccess::ReceiveDirect(socket, reply + got, 2 - got);
    if (r < 0) return ProxyClientAccess::Fail(socket, ProxyError::kClosed);
    got += r;
  }
  return got == 2 || ProxyClientAccess::Fail(socket, ProxyError::kTimedOut);
}

bool HttpHandshake(QStreamSocket& socket) {
  const QProxyInfo& proxy = ProxyClientAccess::Proxy(socket);
  // The tunnel already stands, so no request goes out and there is no reply to wait for.
  if (proxy.tunnel_open) {
    ProxyClientAccess::MarkHandshakeDone(socket);
    return true;
  }
  QStr request;
  const ProxyError built = BuildConnectRequest(proxy, &request);
  if (built != ProxyError::kNone) return ProxyClientAccess::Fail(socket, built);
  // The request is built before the wait, so a refused text fails at once. True means that the
  // request went out; the proxy's answer is left to `ParseProxyReply`.
  return WaitProxyConnected(socket, ProxyTimeoutSeconds(proxy)) &&
         SendWhole(socket, request.GetText(), request.Length());
}

bool Socks4Handshake(QStreamSocket& socket, bool use_host_name) {
  std::string request;
  const ProxyError built = BuildSocks4Request(ProxyClientAccess::Proxy(socket), ProxyClientAccess::TargetIp(socket),
                                              ProxyClientAccess::TargetPort(socket), use_host_name, &request);
  if (built != ProxyError::kNone) return ProxyClientAccess::Fail(socket, built);
  // SOCKS4 is a single request and a single reply. This sends the request, and `ParseSocks4Reply`
  // judges the answer when it arrives.
  return WaitProxyConnected(socket, ProxyStepSeconds(ProxyClientAccess::Proxy(socket))) &&
         SendWhole(socket, request.data(), static_cast<std::int32_t>(request.size()));
}

bool Socks5Handshake(QStreamSocket& socket, bool use_host_name) {
  const QProxyInfo& proxy = ProxyClientAccess::Proxy(socket);
  // Every message is built before the first goes out, so a refused text sends nothing.
  std::string greeting;
  std::string login;
  std::string connect;
  std::uint8_t method = 0;
  ProxyError built = BuildSocks5Greeting(proxy, &greeting, &method);
  // The login is built only when the greeting offers it. Without credentials the second exchange
  // below is skipped as well.
  if (built == ProxyError::kNone && method == kSocks5Login) built = BuildSocks5Login(proxy, &login);
  if (built == ProxyError::kNone) {
    built = BuildSocks5Connect(proxy, ProxyClientAccess::TargetIp(socket), ProxyClientAccess::TargetPort(socket),
                               use_host_name, &connect);
  }
  if (built != ProxyError::kNone) return ProxyClientAccess::Fail(socket, built);

  // The connection wait and the reads of the greeting and login answers get this time separately;
  // it is not one budget for the whole handshake.
  const int step = ProxyStepSeconds(proxy);
  if (!WaitProxyConnected(socket, step)) return false;
  std::uint8_t reply[2] = {};
  if (!SendWhole(socket, greeting.data(), static_cast<std::int32_t>(greeting.size())) ||
      !ReceiveTwo(socket, step, reply)) {
    return false;
  }
  // The answer must be checked before the login goes out: the password is sent only to a proxy
  // that chose the login method.
  ProxyError answer = CheckSocks5GreetingReply(reply, method);
  if (answer != ProxyError::kNone) return ProxyClientAccess::Fail(socket, answer);
  if (method == kSocks5Login) {
    if (!SendWhole(socket, login.data(), static_cast<std::int32_t>(login.size())) || !ReceiveTwo(socket, step, reply)) {
      return false;
    }
    answer = CheckSocks5LoginReply(reply);
    if (answer != ProxyError::kNone) return ProxyClientAccess::Fail(socket, answer);
  }
  // The answer to this message is not read here. It comes in through the receive path, where
  // `ParseSocks5Reply` finds its end.
  return SendWhole(socket, connect.data(), static_cast<std::int32_t>(connect.size()));
}

}  // namespace

// True means that the socket may go on: either the last request is out and its reply is still to
// come, or no handshake is needed. False leaves the reason in the socket, except for a null
// socket.
bool ProxyHandshake(QStreamSocket* socket, bool use_host_name) {
  if (socket == nullptr) return false;
  const QProxyInfo& proxy = ProxyClientAccess::Proxy(*socket);
  // A socket without a proxy, or one on the UDP transport, sends nothing to a proxy and keeps its
  // state unchanged.
  if (!proxy.IsConfigured() || ProxyClientAccess::OnUdpTransport(*socket)) return true;
  switch (proxy.type) {
    case kProxyHttp:
      return HttpHandshake(*socket);
    case kProxySocks4:
    case kProxySocks4a:
      return Socks4Handshake(*socket, use_host_name);
    case kProxySocks5:
      return Socks5Handshake(*socket, use_host_name);
    default:
      return ProxyClientAccess::Fail(*socket, ProxyError::kNotConfigured);
  }
}

// Judges the bytes received after `ProxyHandshake`, with the results of `ParseProxyReplyBytes`. A
// socket that is no longer open fails with kClosed without a look at the bytes.
std::int32_t ParseProxyReply(QStreamSocket* socket, const char* bytes, std::int32_t n) {
  if (socket == nullptr) return -1;
  if (!socket->IsOpen()) {
    ProxyClientAccess::SetProxyError(*socket, ProxyError::kClosed);
    return -1;
  }
  ProxyError error = ProxyError::kNone;
  const std::int32_t r = ParseProxyReplyBytes(ProxyClientAccess::Proxy(*socket), bytes, n, &error);
  // An incomplete reply (-2) is no failure, so the error kept in the socket changes only on -1.
  if (r == -1) ProxyClientAccess::SetProxyError(*socket, error);
  return r;
}

}  // namespace engine::base
