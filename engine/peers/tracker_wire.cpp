// SPDX-License-Identifier: MIT
#include "engine/peers/tracker_wire.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/base/md5.hpp"
#include "engine/peers/http_header.hpp"
#include "engine/peers/source_url.hpp"

namespace engine::peers {
namespace {

using engine::base::QElement;

// Turns announce figures into HTTP and UDP request bytes, and reply bytes back into peer lists.
// Nothing is kept between calls: a caller hands over the whole HTTP reply received so far each
// time, and framing starts again from the first byte until it is complete or refused. A framed
// status 200 body then goes through the bencode reader, while a UDP datagram is decoded in one
// step. Compact peers from both transports share one decoder and one address check. Matching
// transaction ids and renewing connection ids is left to the caller.
void PutBig(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// Reads most significant byte first, so host byte order does not matter. The port bytes 1A E1 give
// 0x1A * 256 + 0xE1 = 6881. At most 8 bytes fit the result.
std::uint64_t GetBig(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// The address is in network order, but 0 and all ones read the same in either order, so no swap is
// needed before the comparison.
bool IsGoodAddress(std::uint32_t ipv4, std::int32_t port) {
  return ipv4 != 0 && ipv4 != 0xFFFFFFFFu && port >= 1 && port <= 65535;
}

// The 6-byte compact form: IPv4 in network order, then the port big-endian.
AnnouncedPeer CompactPeer(const std::uint8_t* six) {
  AnnouncedPeer peer;
  // The address is copied without a swap because `ipv4` stays in network order; only the port
  // becomes a host number. The caller must make sure that 6 bytes are readable.
  std::memcpy(&peer.ipv4, six, 4);
  peer.port = static_cast<std::int32_t>(GetBig(six + 4, 2));
  return peer;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The result is a view into the caller's text, which must outlive it. A carriage return is dropped
// only at the end, where a header line may leave one.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A decimal number of at most 18 digits (no sign, nothing else).
bool ParseDecimal(std::string_view text, std::uint64_t* value) {
  // The largest 18-digit number is below 2^64, so the loop below cannot overflow. On failure
  // `*value` is left untouched.
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string LowerText(std::string_view text) {
  std::string out;
  for (char c : TrimBlanks(text)) out.push_back(LowerAscii(c));
  return out;
}

// Builds a new frame, so a refused reply carries status 0 and no body even when its status line
// was already read.
HttpReplyFrame Refused(std::string error) {
  HttpReplyFrame frame;
  frame.state = HttpReplyState::kRefused;
  frame.error = std::move(error);
  return frame;
}

}  // namespace

// Writing the bytes in big-endian order and copying them back works on any host: on a
// little-endian one, 1 becomes 0x0100000000000000.
std::uint64_t HostToNetwork64(std::uint64_t value) {
  std::uint8_t bytes[8];
  PutBig(bytes, value, 8);
  std::uint64_t out = 0;
  std::memcpy(&out, bytes, 8);
  return out;
}

const char* EventName(std::int32_t code) {
  switch (code) {
    case 1:
      return "completed";
    case 2:
      return "started";
    default:
      return "stopped";
  }
}

// Works on raw binary, zero bytes included: 'A' stays as it is, 0x1F becomes "%1f", and '-' or '_'
// is escaped too. `bytes` must point to `n` readable bytes.
std::string EscapeAnnounceBytes(const std::uint8_t* bytes, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Three characters for each byte is the worst case, so the string does not grow again: 60 for a
  // 20-byte hash.
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = bytes[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// With 1000 bytes in total and 400 stored the result is 600. A total still unknown (0) with 400
// stored would give -400, which is raised to 0.
std::int64_t BytesLeft(std::int64_t total_size, std::int64_t stored) {
  return std::max<std::int64_t>(total_size - stored, 0);
}

// Path "/ann" with query "a=1" starts as "/ann?a=1&info_hash=". Both 20-byte ids are read
// unconditionally, so `info_hash` and `peer_id` must not be null here, unlike in
// `BuildUdpAnnounce`.
std::string BuildAnnounceUrl(std::string_view path, std::string_view raw_query, const AnnounceFigures& figures) {
  std::string url = UrlEscapeUtf8(path.empty() ? std::string_view("/") : path);
  url += '?';
  // The tracker's own query (a passkey) goes first, as written in its URL.
  if (!raw_query.empty()) {
    url += UrlEscapeUtf8(raw_query);
    url += '&';
  }
  url += "info_hash=";
  url += EscapeAnnounceBytes(figures.info_hash, 20);
  url += "&peer_id=";
  url += EscapeAnnounceBytes(figures.peer_id, 20);
  url += "&port=" + std::to_string(figures.port);
  // A negative counter is sent as 0, so no minus sign reaches the tracker.
  url += "&uploaded=" + std::to_string(std::max<std::int64_t>(figures.uploaded, 0));
  url += "&downloaded=" + std::to_string(std::max<std::int64_t>(figures.downloaded, 0));
  url += "&left=" + std::to_string(std::max<std::int64_t>(figures.left, 0));
  url += "&event=";
  url += EventName(figures.event);
  url += "&key=5926&compact=1&numwant=" + std::to_string(kTrackerNumWant);
  return url;
}

// `url` and `host` are inserted as given, so they must already be free of spaces and line breaks.
// The empty line at the end closes the header; without it the server would keep waiting for more
// header lines.
std::string BuildHttpAnnounceRequest(std::string_view url, std::string_view host, std::int32_t port) {
  std::string request = "GET ";
  request += url;
  request += " HTTP/1.0\r\nUser-Agent: BitTorrent/4.1.2\r\nHost: ";
  request += host;
  if (port != 80) {
    request += ':';
    request += std::to_string(port);
  }
  request += "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
  return request;
}

std::array<std::uint8_t, 20> MakeAnnouncePeerId(std::string_view announce_url, std::uint32_t thread_id,
                                                std::uint32_t task_number, std::uint32_t uptime,
                                                std::uint32_t local_ip) {
  std::string text(announce_url);
  text += std::to_string(thread_id);
  text += std::to_string(task_number);
  text += std::to_string(uptime);
  text += std::to_string(local_ip);
  std::array<std::uint8_t, 20> id{};
  // The zero byte is written as "%00" because a real one in the literal would end the text at
  // once. Decoding yields the four bytes that the next line copies.
  const std::string lead = PercentDecodeText("%00%01Tv");
  std::memcpy(id.data(), lead.data(), 4);
  // The 16-byte digest fills bytes 4 to 19, exactly the rest of the id. Since uptime is part of
  // the text, the id changes from one announce to a later one.
  engine::base::MD5Digest(id.data() + 4, text.data(), static_cast<std::int64_t>(text.size()));
  return id;
}

std::array<std::uint8_t, kUdpConnectSize> BuildUdpConnect(std::uint32_t transaction_id) {
  std::array<std::uint8_t, kUdpConnectSize> d{};
  PutBig(d.data(), kUdpProtocolId, 8);
  PutBig(d.data() + 8, kUdpConnect, 4);
  PutBig(d.data() + 12, transaction_id, 4);
  return d;
}

std::array<std::uint8_t, kUdpAnnounceSize> BuildUdpAnnounce(std::uint64_t connection_id, std::uint32_t transaction_id,
                                                            const AnnounceFigures& figures, std::uint32_t ip) {
  // The array starts zeroed, so a null hash or peer id leaves its field as zero bytes. The fixed
  // offsets end at 96 + 2 = 98, the size of the array.
  std::array<std::uint8_t, kUdpAnnounceSize> d{};
  PutBig(d.data(), connection_id, 8);
  PutBig(d.data() + 8, kUdpAnnounce, 4);
  PutBig(d.data() + 12, transaction_id, 4);
  if (figures.info_hash != nullptr) std::memcpy(d.data() + 16, figures.info_hash, 20);
  if (figures.peer_id != nullptr) std::memcpy(d.data() + 36, figures.peer_id, 20);
  PutBig(d.data() + 56, static_cast<std::uint64_t>(std::max<std::int64_t>(figures.downloaded, 0)), 8);
  PutBig(d.data() + 64, static_cast<std::uint64_t>(std::max<std::int64_t>(figures.left, 0)), 8);
  PutBig(d.data() + 72, static_cast<std::uint64_t>(std::max<std::int64_t>(figures.uploaded, 0)), 8);
  PutBig(d.data() + 80, static_cast<std::uint32_t>(figures.event), 4);
  // `ip` is already in network order and is copied as it is; `PutBig` would reverse its bytes on a
  // little-endian host.
  std::memcpy(d.data() + 84, &ip, 4);
  PutBig(d.data() + 88, 0, 4);
  PutBig(d.data() + 92, kTrackerNumWant, 4);
  // The port goes out as its low 16 bits, big-endian: 6881 becomes 1A E1.
  PutBig(d.data() + 96, static_cast<std::uint16_t>(figures.port), 2);
  return d;
}

std::vector<AnnouncedPeer> ReadAnnounceReply(const QElement* root, std::size_t max_peers) {
  std::vector<AnnouncedPeer> peers;
  if (root == nullptr || root->GetType() != engine::base::kBencodeDictionary) return peers;
  // The cast only allows the lookup to be called; nothing here changes the tree.
  QElement* list = const_cast<QElement*>(root)->FindValue("peers", 0);
  if (list == nullptr) return peers;
  if (list->GetType() == engine::base::kBencodeLeaf) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(list->GetBytes());
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(list->GetBytesLength(), 0));
    // A trailing fragment is ignored: 14 bytes give two records and leave 2 unread. Only accepted
    // peers count towards `max_peers`, so bad records do not use it up.
    for (std::size_t at = 0; at + 6 <= n && peers.size() < max_peers; at += 6) {
      AnnouncedPeer peer = CompactPeer(bytes + at);
      if (!IsGoodAddress(peer.ipv4, peer.port)) continue;
      // The six address bytes fill the end of the id, bytes 14 to 19, so peers at different
      // addresses get different ids.
      std::memcpy(peer.peer_id.data() + 14, bytes + at, 6);
      peers.push_back(peer);
    }
    return peers;
  }
  if (list->GetType() != engine::base::kBencodeList) return peers;
  const std::int64_t count = list->GetCount();
  for (std::int64_t i = 0; i < count && peers.size() < max_peers; ++i) {
    QElement* item = list->GetChild(i);
    if (item == nullptr || item->GetType() != engine::base::kBencodeDictionary) continue;
    AnnouncedPeer peer;
    const QElement* port = item->FindValue("port", 0);
    const QElement* ip = item->FindValue("ip", 0);
    if (port == nullptr || ip == nullptr || !port->HasInteger() || ip->GetType() != engine::base::kBencodeLeaf)
      continue;
    // The range is checked on the 64-bit number before it is narrowed; otherwise 4294967376 (2^32
    // + 80) would pass as port 80.
    const std::int64_t port_value = port->GetInteger();
    if (port_value < 1 || port_value > 65535) continue;
    peer.port = static_cast<std::int32_t>(port_value);
    peer.ipv4 = ParseIpv4Text(std::string_view(ip->GetBytes(), static_cast<std::size_t>(ip->GetBytesLength())));
    if (!IsGoodAddress(peer.ipv4, peer.port)) continue;
    const QElement* id = item->FindValue("peer id", 0);
    if (id != nullptr && id->GetType() == engine::base::kBencodeLeaf && id->GetBytesLength() >= 20) {
      std::memcpy(peer.peer_id.data(), id->GetBytes(), 20);
    } else {
      std::memcpy(peer.peer_id.data() + 12, &peer.ipv4, 4);
      const auto port_le = static_cast<std::uint32_t>(peer.port);
      // Port 6881 (0x1AE1) is stored as E1 1A 00 00 in bytes 16 to 19, right after the address in
      // bytes 12 to 15.
      for (int i = 0; i < 4; ++i) peer.peer_id[16 + i] = static_cast<std::uint8_t>(port_le >> (8 * i));
    }
    peers.push_back(peer);
  }
  return peers;
}

bool ReadAnnounceBody(std::string_view body, std::vector<AnnouncedPeer>* peers, std::size_t max_peers) {
  // Clearing first means a failed parse never leaves peers of an earlier reply. True says only
  // that the body was bencode; the list may still be empty.
  peers->clear();
  if (body.empty()) return false;
  const std::unique_ptr<QElement> root =
      engine::base::BencodeParse(body.data(), static_cast<std::int64_t>(body.size()));
  if (!root) return false;
  *peers = ReadAnnounceReply(root.get(), max_peers);
  return true;
}

bool GunzipBody(std::string_view data, std::size_t limit, std::string* out) {
  out->clear();
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper, so plain zlib or raw
  // deflate data fails.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    const std::size_t produced = sizeof chunk - stream.avail_out;
    // The limit is tested before appending, so `out` never grows past it and a small input cannot
    // inflate without bound. Output of exactly `limit` bytes is accepted.
    if (out->size() + produced > limit) {
      result = Z_BUF_ERROR;
      break;
    }
    out->append(chunk, produced);
    // No progress with input left means the data is cut.
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
      result = Z_BUF_ERROR;
      break;
    }
  }
  // Failures inside the loop leave it by `break` rather than `return`, so that zlib's state is
  // released here on every path.
  inflateEnd(&stream);
  // Only the end-of-stream mark counts as success. Partial output is discarded, so a caller never
  // sees half a body.
  if (result != Z_STREAM_END) {
    out->clear();
    return false;
  }
  return true;
}

HttpReplyFrame FrameHttpReply(std::string_view bytes, bool closed) {
  THttpHeader header;
  const std::int64_t header_length = header.Parse(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  // Without a full header the reply stays incomplete until more than 64 KiB have come or the
  // connection closes; either one refuses it, which bounds the wait.
  if (header_length <= 0) {
    if (bytes.size() > kMaxReplyHeaderBytes) return Refused("header too long");
    if (closed) return Refused("connection closed before the header ended");
    return {};
  }
  const auto body_start = static_cast<std::size_t>(header_length);
  if (body_start > kMaxReplyHeaderBytes) return Refused("header too long");
  if (header.StatusCode() < 100 || header.StatusCode() > 999) return Refused("no status line");

  HttpReplyFrame frame;
  frame.status = header.StatusCode();
  if (frame.status != 200) {
    // Only a 200 reply holds peers; the rest of the reply is not wanted.
    frame.state = HttpReplyState::kComplete;
    frame.used = bytes.size();
    return frame;
  }
  const std::string_view rest = bytes.substr(body_start);
  const std::string transfer = LowerText(header.GetValue("Transfer-Encoding"));
  const std::string length_text = header.GetValue("Content-Length");
  std::string raw;
  // Transfer-Encoding is looked at before Content-Length, so a chunked reply that also names a
  // length is framed by its chunks.
  if (!transfer.empty() && transfer != "identity") {
    if (!IsChunked(header)) return Refused("unsupported Transfer-Encoding");
    // The decoder is new on each call and `rest` starts at the first chunk, so the caller must
    // keep all received bytes until the reply is complete.
    ChunkedDecoder decoder;
    const std::size_t used = decoder.Feed(rest.data(), rest.size(), &raw);
    if (decoder.Failed()) return Refused("bad chunked body");
    // Checked before `Done()`, so an endless chunked body is refused as soon as it passes the cap
    // instead of being waited for.
    if (raw.size() > kMaxReplyBodyBytes) return Refused("body too long");
    if (!decoder.Done()) {
      if (closed) return Refused("connection closed inside the chunked body");
      return {};
    }
    frame.used = body_start + used;
  } else if (!TrimBlanks(length_text).empty()) {
    std::uint64_t length = 0;
    if (!ParseDecimal(TrimBlanks(length_text), &length)) return Refused("bad Content-Length");
    if (length > kMaxReplyBodyBytes) return Refused("body too long");
    if (rest.size() < length) {
      if (closed) return Refused("connection closed before the body ended");
      return {};
    }
    // Bytes beyond the stated length are left out: a 200-byte header with length 500 gives `used`
    // = 700, even if 750 bytes have arrived.
    raw.assign(rest.substr(0, length));
    frame.used = body_start + length;
  } else {
    // HTTP/1.0 without a length: the body ends with the connection.
    if (rest.size() > kMaxReplyBodyBytes) return Refused("body too long");
    if (!closed) return {};
    raw.assign(rest);
    frame.used = bytes.size();
  }
  // Content decoding comes last, because the gzip data is whole only once the chunks are joined or
  // the length is reached. The same cap applies again to the inflated size.
  const std::string encoding = LowerText(header.GetValue("Content-Encoding"));
  if (encoding == "gzip" || encoding == "x-gzip") {
    if (!GunzipBody(raw, kMaxReplyBodyBytes, &frame.body)) return Refused("bad gzip body");
  } else if (encoding.empty() || encoding == "identity") {
    frame.body = std::move(raw);
  } else {
    return Refused("unsupported Content-Encoding");
  }
  frame.state = HttpReplyState::kComplete;
  return frame;
}

// `kind` is set only after the length checks, so a datagram that is too short stays `kIgnored`
// even though its action and transaction id may be filled in. The transaction id is returned, not
// checked, so the caller must compare it before using the rest.
UdpReply ParseUdpDatagram(const std::uint8_t* bytes, std::size_t n, std::size_t max_peers) {
  UdpReply reply;
  if (bytes == nullptr || n < 8) return reply;
  reply.action = static_cast<std::uint32_t>(GetBig(bytes, 4));
  reply.transaction_id = static_cast<std::uint32_t>(GetBig(bytes + 4, 4));
  switch (reply.action) {
    case kUdpConnect:
      if (n < 16) return reply;
      reply.connection_id = GetBig(bytes + 8, 8);
      reply.kind = UdpReplyKind::kConnect;
      return reply;
    case kUdpAnnounce:
      if (n < 20) return reply;
      // Peers start after the 20 fixed bytes: a 32-byte datagram holds (32 - 20) / 6 = 2.
      for (std::size_t at = 20; at + 6 <= n && reply.peers.size() < max_peers; at += 6) {
        const AnnouncedPeer peer = CompactPeer(bytes + at);
        if (IsGoodAddress(peer.ipv4, peer.port)) reply.peers.push_back(peer);
      }
      reply.kind = UdpReplyKind::kAnnounce;
      return reply;
    case kUdpError:
      // The check for 8 bytes above keeps `n - 8` from wrapping; a datagram of exactly 8 bytes
      // gives an empty message.
      reply.message.assign(reinterpret_cast<const char*>(bytes + 8), n - 8);
      reply.kind = UdpReplyKind::kError;
      return reply;
    default:
      reply.kind = UdpReplyKind::kOther;
      return reply;
  }
}

}  // namespace engine::peers
