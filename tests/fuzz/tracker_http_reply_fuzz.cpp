// SPDX-License-Identifier: MIT
// Reads any bytes as an HTTP tracker's reply, framed as the announce connection frames it (open and
// closed), and its body, and the bytes themselves, as an announce body. A complete reply must be
// complete on its own bytes with the same body, and the peers taken must write back, compact and
// as a list of dictionaries, to bodies that give the same peers. A crash, a sanitizer report or an
// abort is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/peers/tracker_wire.hpp"

namespace {

using engine::peers::AnnouncedPeer;
using engine::peers::FrameHttpReply;
using engine::peers::HttpReplyFrame;
using engine::peers::HttpReplyState;
using engine::peers::ReadAnnounceBody;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Leaf(std::string_view bytes) { return std::to_string(bytes.size()) + ":" + std::string(bytes); }

std::string Dotted(std::uint32_t ipv4) {
  std::uint8_t b[4];
  std::memcpy(b, &ipv4, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string CompactBody(const std::vector<AnnouncedPeer>& peers) {
  std::string six;
  for (const AnnouncedPeer& p : peers) {
    six.append(reinterpret_cast<const char*>(&p.ipv4), 4);
    six.push_back(static_cast<char>(p.port >> 8));
    six.push_back(static_cast<char>(p.port & 0xFF));
  }
  return "d5:peers" + Leaf(six) + "e";
}

std::string DictionaryBody(const std::vector<AnnouncedPeer>& peers) {
  std::string body = "d5:peersl";
  for (const AnnouncedPeer& p : peers) {
    body += "d2:ip" + Leaf(Dotted(p.ipv4));
    body += "7:peer id" + Leaf(std::string_view(reinterpret_cast<const char*>(p.peer_id.data()), 20));
    body += "4:porti" + std::to_string(p.port) + "ee";
  }
  return body + "ee";
}

void CheckPeers(std::string_view body) {
  std::vector<AnnouncedPeer> peers;
  if (!ReadAnnounceBody(body, &peers)) {
    Check(peers.empty());
    return;
  }
  Check(peers.size() <= engine::peers::kMaxTrackerPeers && peers.size() <= body.size() / 6);
  for (const AnnouncedPeer& p : peers) {
    Check(p.ipv4 != 0 && p.ipv4 != 0xFFFFFFFFu && p.port >= 1 && p.port <= 65535);
  }
  std::vector<AnnouncedPeer> again;
  Check(ReadAnnounceBody(CompactBody(peers), &again) && again.size() == peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i)
    Check(again[i].ipv4 == peers[i].ipv4 && again[i].port == peers[i].port);
  Check(ReadAnnounceBody(DictionaryBody(peers), &again) && again.size() == peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Check(again[i].ipv4 == peers[i].ipv4 && again[i].port == peers[i].port && again[i].peer_id == peers[i].peer_id);
  }
}

void CheckFrame(std::string_view bytes, const HttpReplyFrame& frame, bool closed) {
  if (frame.state == HttpReplyState::kRefused) Check(!frame.error.empty());
  if (frame.state != HttpReplyState::kComplete) return;
  Check(frame.status >= 100 && frame.status <= 999);
  Check(frame.used > 0 && frame.used <= bytes.size());
  Check(frame.body.size() <= engine::peers::kMaxReplyBodyBytes);
  if (frame.status != 200) return;
  // A reply ends where it says: its own bytes frame to the same body. A header that ends in "\n\r"
  // is known to have ended only with the byte after it.
  const std::string_view own = bytes.substr(0, frame.used);
  HttpReplyFrame alone = FrameHttpReply(own, closed);
  if (alone.state != HttpReplyState::kComplete && own.ends_with("\n\r") && own.size() < bytes.size()) {
    alone = FrameHttpReply(bytes.substr(0, own.size() + 1), closed);
  }
  Check(alone.state == HttpReplyState::kComplete && alone.status == frame.status && alone.body == frame.body &&
        alone.used == frame.used);
  CheckPeers(frame.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HttpReplyFrame open = FrameHttpReply(bytes, false);
  CheckFrame(bytes, open, false);
  const HttpReplyFrame closed = FrameHttpReply(bytes, true);
  CheckFrame(bytes, closed, true);
  // Once the connection has closed no more bytes come: the reply is judged.
  Check(closed.state != HttpReplyState::kIncomplete);
  if (open.state == HttpReplyState::kComplete) {
    Check(closed.state == HttpReplyState::kComplete && closed.status == open.status && closed.body == open.body);
  }
  CheckPeers(bytes);
  return 0;
}
