// SPDX-License-Identifier: MIT
#pragma once
// The wire forms of a tracker announce, as pure functions: the HTTP announce URL and request, the
// UDP connect and announce datagrams, the framing of an HTTP reply, and the peers of a bencoded or
// UDP reply. No sockets, no clock, no task: `TTrackerPeer` (tracker_peer.hpp) drives them.
//
// UDP datagrams (all integers big-endian):
//
//   connect request  [0,8) protocol id 0x41727101980  [8,12) action 0  [12,16) transaction id
//   connect reply    [0,4) action 0  [4,8) transaction id  [8,16) connection id
//   announce request [0,8) connection id  [8,12) action 1  [12,16) transaction id
//                    [16,36) info-hash  [36,56) peer id  [56,64) downloaded  [64,72) left
//                    [72,80) uploaded  [80,84) event  [84,88) IPv4  [88,92) key  [92,96) num_want
//                    [96,98) port
//   announce reply   [0,4) action 1  [4,8) transaction id  [8,20) interval, leechers, seeders
//                    [20,...) 6 bytes a peer: IPv4, port
//   error reply      [0,4) action 3  [4,8) transaction id  [8,...) message
//
// Limits: every parser is bounded by the length it is given; an HTTP reply's header and body and
// the peers taken from one reply are capped (below), and a longer peer list is cut.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bencode.hpp"

namespace engine::peers {

inline constexpr std::size_t kUdpConnectSize = 16;
inline constexpr std::size_t kUdpAnnounceSize = 98;
inline constexpr std::uint64_t kUdpProtocolId = 0x41727101980ULL;
// The largest UDP reply read.
inline constexpr std::size_t kUdpReplyLimit = 2048;
inline constexpr std::int32_t kTrackerNumWant = 200;
// The most peers taken from one reply.
inline constexpr std::size_t kMaxTrackerPeers = 1000;
// An HTTP reply's header and its body (before and after decoding) may not be longer.
inline constexpr std::size_t kMaxReplyHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxReplyBodyBytes = 1024 * 1024;

enum UdpAction : std::uint32_t { kUdpConnect = 0, kUdpAnnounce = 1, kUdpScrape = 2, kUdpError = 3 };

// The 64-bit value with its bytes in network order (big-endian) in memory.
std::uint64_t HostToNetwork64(std::uint64_t value);

// 1 "completed", 2 "started", any other code "stopped".
const char* EventName(std::int32_t code);

// A-Z, a-z and 0-9 stay; every other byte becomes "%" and two lower-case hexadecimal digits.
std::string EscapeAnnounceBytes(const std::uint8_t* bytes, std::size_t n);

// What one announce reports about the task.
struct AnnounceFigures {
  const std::uint8_t* info_hash = nullptr;  // 20 bytes
  const std::uint8_t* peer_id = nullptr;    // 20 bytes
  std::int32_t port = 0;                    // the engine's TCP listening port
  std::int64_t uploaded = 0;                // payload since the task started
  std::int64_t downloaded = 0;
  std::int64_t left = 0;
  std::int32_t event = 2;
};

// The total size less what is held, never below 0 (a size not known yet is 0).
std::int64_t BytesLeft(std::int64_t total_size, std::int64_t stored);

// path + "?" + [raw_query + "&"] + "info_hash=...&peer_id=...&port=..&uploaded=..&downloaded=..
// &left=..&event=..&key=5926&compact=1&numwant=200". `raw_query` is the tracker URL's own query as
// written (a passkey), not percent-decoded. Bytes of the path that may not stand in a request line
// are escaped.
std::string BuildAnnounceUrl(std::string_view path, std::string_view raw_query, const AnnounceFigures& figures);

// The GET request for `url`, with the Host line naming the port unless it is 80.
std::string BuildHttpAnnounceRequest(std::string_view url, std::string_view host, std::int32_t port);

// 00 01 'T' 'v' and the MD5 of the announce URL followed by the decimal forms of the four numbers.
std::array<std::uint8_t, 20> MakeAnnouncePeerId(std::string_view announce_url, std::uint32_t thread_id,
                                                std::uint32_t task_number, std::uint32_t uptime,
                                                std::uint32_t local_ip);

std::array<std::uint8_t, kUdpConnectSize> BuildUdpConnect(std::uint32_t transaction_id);
// `ip`: the listener's IPv4 in network order (0 for every address).
std::array<std::uint8_t, kUdpAnnounceSize> BuildUdpAnnounce(std::uint64_t connection_id, std::uint32_t transaction_id,
                                                            const AnnounceFigures& figures, std::uint32_t ip);

// One peer of a reply, with a valid address (neither 0 nor all ones) and a port from 1 to 65535.
struct AnnouncedPeer {
  std::uint32_t ipv4 = 0;  // network order
  std::int32_t port = 0;
  std::array<std::uint8_t, 20> peer_id{};
};

// The peers of a bencoded reply's "peers": a compact string (6 bytes a peer; the record's peer id
// is 14 zero bytes and those 6 bytes) or a list of dictionaries ("peer id" of 20 bytes or more,
// "port", dotted "ip"; without a peer id: 12 zero bytes, the IPv4 and the port as 4 bytes
// little-endian). Peers without a valid address are skipped; at most `max_peers` are taken.
std::vector<AnnouncedPeer> ReadAnnounceReply(const engine::base::QElement* root,
                                             std::size_t max_peers = kMaxTrackerPeers);
// The same over a bencoded body; false (no peers) when it is not bencode.
[[nodiscard]] bool ReadAnnounceBody(std::string_view body, std::vector<AnnouncedPeer>* peers,
                                    std::size_t max_peers = kMaxTrackerPeers);

// ---- HTTP replies

enum class HttpReplyState {
  kIncomplete,  // wait for more bytes
  kComplete,    // `status` is set; for status 200, `body` is the decoded body
  kRefused,     // not a reply we take: `error` says why
};

struct HttpReplyFrame {
  HttpReplyState state = HttpReplyState::kIncomplete;
  std::int32_t status = 0;
  std::string body;
  std::size_t used = 0;  // the bytes of the reply (header and body) once complete
  std::string error;
};

// Frames an HTTP reply from the bytes received so far; `closed`: the server closed the connection
// after them. The header is read by `THttpHeader` (http_header.hpp): names are matched without
// regard to case. A 200 reply is complete at header end + Content-Length, or, without
// one, when the connection closes; a chunked body at its last chunk. "Content-Encoding: gzip" is
// decoded. Any other status is complete with its header (its body is not wanted).
[[nodiscard]] HttpReplyFrame FrameHttpReply(std::string_view bytes, bool closed);

// gzip data inflated into `out`; false when it is not complete gzip or inflates past `limit`.
[[nodiscard]] bool GunzipBody(std::string_view data, std::size_t limit, std::string* out);

// ---- UDP replies

enum class UdpReplyKind {
  kIgnored,   // shorter than 8 bytes, or a connect reply shorter than 16, an announce shorter than 20
  kConnect,   // `connection_id`
  kAnnounce,  // `peers`
  kError,     // `message`
  kOther,     // another action
};

struct UdpReply {
  UdpReplyKind kind = UdpReplyKind::kIgnored;
  std::uint32_t action = 0;
  std::uint32_t transaction_id = 0;
  std::uint64_t connection_id = 0;
  std::vector<AnnouncedPeer> peers;  // peer id all zero
  std::string message;
};

[[nodiscard]] UdpReply ParseUdpDatagram(const std::uint8_t* bytes, std::size_t n,
                                        std::size_t max_peers = kMaxTrackerPeers);

}  // namespace engine::peers
