// SPDX-License-Identifier: MIT
#pragma once
// `TTrackerPeer`: one announce of a task to one BitTorrent tracker (a `TPeerId` of type 8), over
// HTTP (one GET on a TCP connection) or UDP (the connect and announce exchange). The peers of the
// reply become the task's candidates; then the peer ends itself (step 6) and the task removes it.
// Until a reply comes the announce is sent again every 11 seconds; a tracker that never answers
// stays until the task drops it.
//
// Trust: a UDP datagram counts only when it comes from the tracker's own address and port and
// carries the random transaction id of our last request; an HTTP reply gives peers only with
// status 200. A reply gives at most `kMaxTrackerPeers` peers and is read into a bounded buffer.
// The announce URL carries the tracker's own query (a passkey): it is never logged.
//
// Ownership: the task (`TrackerTask`) is not owned and must outlive the peer's use; the peer owns
// its TCP socket (through the base) and its datagram socket.
// Threads: only the owning task's thread.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/tracker_task.hpp"
#include "engine/peers/tracker_wire.hpp"

namespace engine::peers {

// The event codes an announce carries (see `EventName`).
inline constexpr std::int32_t kTrackerEventCompleted = 1;
inline constexpr std::int32_t kTrackerEventStarted = 2;
inline constexpr std::int32_t kTrackerEventStopped = 3;

// Seconds between two sends of an unanswered announce (or UDP connect request).
inline constexpr std::uint32_t kTrackerResendSeconds = 11;
// Seconds a UDP connection id is used for; an older one is renewed by a new connect.
inline constexpr std::uint32_t kUdpConnectionIdLifetime = 60;

class TTrackerPeer final : public TPeerObject {
 public:
  TTrackerPeer(TrackerTask* task, std::int32_t event);

  bool OnReceive() override;
  bool FlushSend() override;
  bool IssueRequests() override;
  void Reset() override;
  bool Connect(TPeerId* source) override;
  bool IsActive() const override;

  // Sends (UDP) or queues (HTTP) the announce; true without sending while the task has no torrent.
  bool SendAnnounce();
  // Builds the HTTP request (the URL once, the announce peer id anew) and queues it.
  bool BuildHttpAnnounce();
  // The receive buffer holds `n` bytes of an HTTP reply (`closed`: the tracker closed the
  // connection). The bytes used (the whole reply) once it is complete or refused, else 0.
  std::size_t ParseHttpReply(const char* text, std::size_t n, bool closed);
  // Hands the peers of a bencoded reply to the task; the number handed.
  std::int32_t ReadAnnounceReply(const engine::base::QElement* root);
  // Handles the datagram in the reply buffer (which it empties); false ends the announce.
  bool ParseUdpReply();

  std::int32_t EventCode() const { return event_; }
  // Read by tests.
  const std::string& AnnounceUrl() const { return announce_url_; }
  // The HTTP status of the reply read: 0 before one, `kReplyRefused` for bytes that are no reply
  // we take (too long, no status line, a broken body).
  static constexpr std::int32_t kReplyRefused = -1;
  std::int32_t ReplyStatus() const { return reply_status_; }

 private:
  bool IsUdp() const;
  bool SendUdpConnect();
  bool SendUdpAnnounce();
  // Opens (again) the TCP connection to the tracker.
  bool OpenHttpConnection();
  // The peers found, as candidates of the task.
  std::int32_t HandPeers(const std::vector<AnnouncedPeer>& peers);
  TrackerTask* Task() const { return tracker_task_; }

  TrackerTask* tracker_task_;
  engine::base::QDatagramSocket datagram_;
  std::string reply_;  // HTTP: the bytes received so far; UDP: the last datagram
  std::uint32_t last_activity_ = 0;
  std::int32_t event_;
  std::uint32_t last_announce_ = 0;
  std::string announce_url_;
  std::array<std::uint8_t, kUdpConnectSize> connect_request_{};
  std::array<std::uint8_t, kUdpAnnounceSize> announce_request_{};
  // UDP: the connection id of the last connect reply and when it came (uptime seconds).
  std::uint64_t connection_id_ = 0;
  std::uint32_t connection_time_ = 0;
  std::uint32_t connect_sent_ = 0;
  std::int32_t reply_status_ = 0;
};

}  // namespace engine::peers
