// SPDX-License-Identifier: MIT
#include "engine/peers/ftp_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/recording_web_task.hpp"

namespace engine::peers {
namespace {

using engine::base::RefPtr;
using test_support::RecordingWebTask;
using test_support::WaitFor;

constexpr std::int32_t kBlock = 16384;
constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

std::string Content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port; -1 on failure.
int ListenLoopback(int* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = kLoopback;
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// An FTP server on loopback that answers from a script: every command gets the default reply of a
// well-behaved server unless the script gives its own ("" for none at all). PASV names `pasv_host`
// and a passive listener of its own; RETR sends the file from the last REST offset.
class ScriptedFtpServer {
 public:
  struct Script {
    std::string greeting = "220-Welcome\r\n220 ready\r\n";
    std::map<std::string, std::string> replies;  // by lower-case verb
    std::string pasv_host = "127,0,0,1";
    bool replies_together = false;                // 150 and 226 in one segment, before the data
    std::size_t stall_after = std::string::npos;  // data bytes sent before the transfer stalls
    // The control connection closed without a reply at this verb ("greeting": before it).
    std::string close_on;
    // Nothing listens on the port: a connect to it is refused.
    bool refuse = false;
    // The data bytes each transfer sends at most, in order (later ones send all), and the reply to
    // a transfer so cut.
    std::vector<std::size_t> cuts;
    std::string cut_reply = "226 Done.\r\n";  // a 421 closes the control connection too
  };

  ScriptedFtpServer(std::string file, Script script) : file_(std::move(file)), script_(std::move(script)) {
    listener_ = ListenLoopback(&port_);
    if (listener_ >= 0 && script_.refuse) {
      ::close(listener_);
      listener_ = -1;
    }
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedFtpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  int port() const { return port_; }
  // Every command line received, without its line end.
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::vector<std::string> CommandsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : Commands()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  int data_connections() const { return data_connections_; }

 private:
  // Control connections one after another, for as long as each ends with a 421 of the server's.
  void Serve() {
    while (!stop_) {
      int control = -1;
      while (!stop_ && control < 0) {
        if (Readable(listener_, 20)) control = ::accept(listener_, nullptr, nullptr);
      }
      if (control < 0 || !ServeControl(control)) return;
    }
  }

  // True when the server closed the connection with a 421.
  bool ServeControl(int control) {
    if (script_.close_on == "greeting") {
      ::close(control);
      return false;
    }
    SendAll(control, script_.greeting);
    std::string pending;
    int passive = -1;
    std::size_t offset = 0;
    while (!stop_) {
      const std::size_t end = pending.find("\r\n");
      if (end == std::string::npos) {
        if (!Readable(control, 20)) continue;
        char buf[1024];
        const ssize_t n = ::recv(control, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(line);
      }
      const std::string verb = line.substr(0, line.find(' '));
      const std::string argument = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
      if (verb == script_.close_on) break;
      const auto scripted = script_.replies.find(verb);
      if (scripted != script_.replies.end()) {
        SendAll(control, scripted->second);
        continue;
      }
      if (verb == "user") {
        SendAll(control, "331 Password please.\r\n");
      } else if (verb == "pass") {
        SendAll(control, "230 Logged in.\r\n");
      } else if (verb == "cwd") {
        SendAll(control, "250 Okay.\r\n");
      } else if (verb == "type") {
        SendAll(control, "200 Binary.\r\n");
      } else if (verb == "size") {
        SendAll(control, "213 " + std::to_string(file_.size()) + "\r\n");
      } else if (verb == "pasv") {
        if (passive >= 0) ::close(passive);
        int port = 0;
        passive = ListenLoopback(&port);
        SendAll(control, "227 Entering Passive Mode (" + script_.pasv_host + "," + std::to_string(port / 256) + "," +
                             std::to_string(port % 256) + ").\r\n");
      } else if (verb == "rest") {
        offset = std::stoull(argument);
        SendAll(control, "350 Restarting.\r\n");
      } else if (verb == "retr") {
        const bool closing = Transfer(control, passive, offset);
        ::close(passive);
        passive = -1;
        offset = 0;
        if (closing) {
          ::close(control);
          return true;
        }
      } else {
        SendAll(control, "502 Not here.\r\n");
      }
    }
    if (passive >= 0) ::close(passive);
    ::close(control);
    return false;
  }

  // True when the transfer was cut and answered with a 421.
  bool Transfer(int control, int passive, std::size_t offset) {
    if (script_.replies_together) {
      SendAll(control, "150 Opening.\r\n226 Done.\r\n");
    } else {
      SendAll(control, "150 Opening.\r\n");
    }
    int data = -1;
    if (passive >= 0 && Readable(passive, 5000)) data = ::accept(passive, nullptr, nullptr);
    if (data < 0) return false;
    ++data_connections_;
    const std::size_t index = transfers_++;
    const std::size_t cut = index < script_.cuts.size() ? script_.cuts[index] : std::string::npos;
    std::string part = offset < file_.size() ? file_.substr(offset) : "";
    const bool cut_short = cut < part.size();
    if (cut_short) part.resize(cut);
    bool aborted = false;
    std::size_t at = 0;
    while (at < part.size() && !stop_) {
      if (at >= script_.stall_after) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Readable(data, 0)) break;  // the peer closed its end
        continue;
      }
      const std::size_t chunk = std::min<std::size_t>({part.size() - at, 4096, script_.stall_after - at});
      const ssize_t n = ::send(data, part.data() + at, chunk, MSG_NOSIGNAL);
      if (n <= 0) {
        aborted = true;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    ::close(data);
    if (script_.replies_together) return false;
    SendAll(control, aborted ? "426 Aborted.\r\n" : cut_short ? script_.cut_reply : "226 Done.\r\n");
    return !aborted && cut_short && script_.cut_reply.rfind("421", 0) == 0;
  }

  std::string file_;
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> data_connections_{0};
  std::size_t transfers_ = 0;  // the server thread's own
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// A peer of a task over `content` (16 KiB pieces unless told) against a scripted server. Time is
// the manual clock's.
class FtpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.StartClockThread(); }

  void Start(std::string content, ScriptedFtpServer::Script script, std::int32_t piece_length = kBlock,
             const char* url_path = "/pub/f.bin") {
    content_ = content;
    task_ = std::make_unique<RecordingWebTask>(content, piece_length);
    server_ = std::make_unique<ScriptedFtpServer>(content, std::move(script));
    ASSERT_GT(server_->port(), 0);
    source_ = TPeerId::InitFromUrl("ftp://user:secret@127.0.0.1:" + std::to_string(server_->port()) + url_path);
    ASSERT_TRUE(source_->ParseUrl());
    source_->max_connections = 4;
    peer_ = RefPtr<TFtpPeer>::Adopt(new TFtpPeer(task_.get()));
  }

  void AdvanceSeconds(std::int64_t n) {
    const std::int64_t target = engine::base::EngineNowSeconds() + n;
    clock_.AdvanceMs(static_cast<std::uint32_t>(n * 1000));
    ASSERT_TRUE(WaitFor([&] { return engine::base::EngineNowSeconds() >= target; }));
  }

  // Pumps until the peer ends or `done` holds; true when the peer is still alive.
  bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
    bool alive = true;
    WaitFor(
        [&] {
          alive = peer_->ProcessDownload();
          return !alive || done();
        },
        timeout_ms);
    return alive;
  }
  bool PumpUntilState(std::int32_t state) {
    return PumpUntil([&] { return peer_->ControlState() == state && peer_->Phase() == kFtpAwaiting; });
  }

  bool Held(std::int32_t seconds) const {
    for (const auto& h : task_->hold_offs()) {
      if (h.source == source_.get() && h.hold && h.seconds == seconds) return true;
    }
    return false;
  }

  // What the task was told about the source: held `held` seconds (0: never), retried within
  // `retry_cap` seconds (0: never), and `why` (kNone: no failure at all), once each.
  void ExpectTold(std::int32_t held, std::int32_t retry_cap, WebFailure why) const {
    if (held != 0) {
      ASSERT_EQ(task_->hold_offs().size(), 1u);
      EXPECT_TRUE(Held(held));
    } else {
      EXPECT_TRUE(task_->hold_offs().empty());
    }
    if (retry_cap != 0) {
      ASSERT_EQ(task_->retries.size(), 1u);
      EXPECT_EQ(task_->retries[0].source, source_.get());
      EXPECT_EQ(task_->retries[0].cap_seconds, retry_cap);
      EXPECT_FALSE(task_->retries[0].retry_after.has_value());
    } else {
      EXPECT_TRUE(task_->retries.empty());
    }
    if (why != WebFailure::kNone) {
      EXPECT_EQ(task_->failures, std::vector<WebFailure>{why});
    } else {
      EXPECT_TRUE(task_->failures.empty());
    }
  }

  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_{&clock_};
  std::string content_;
  std::unique_ptr<RecordingWebTask> task_;
  std::unique_ptr<ScriptedFtpServer> server_;
  RefPtr<TPeerId> source_;
  RefPtr<TFtpPeer> peer_;  // goes before the task it reports to
};

TEST_F(FtpPeerTest, HappyPathLogsInAndStoresEveryPiece) {
  // Four 32 KiB pieces, the last one short; 150 and 226 arrive in one segment.
  ScriptedFtpServer::Script script;
  script.replies_together = true;
  Start(Content(4 * 32768 - 5000), script, 32768);
  ASSERT_TRUE(peer_->Connect(source_.get()));
  EXPECT_EQ(peer_->GetLinkState(), kLinkConnecting);
  EXPECT_FALSE(PumpUntil([] { return false; }));
  EXPECT_EQ(peer_->GetStep(), kStepFinished);
  for (std::int32_t p = 0; p < 4; ++p) {
    EXPECT_TRUE(task_->HasPiece(p)) << p;
    EXPECT_EQ(task_->StoredPiece(p), task_->ContentPiece(p)) << p;
  }
  const std::vector<std::string> expected = {"user user",  "pass secret", "cwd /pub", "type i",
                                             "size f.bin", "pasv",        "rest 0",   "retr /pub/f.bin"};
  EXPECT_EQ(server_->Commands(), expected);
  EXPECT_EQ(source_->FileSize(), static_cast<std::int64_t>(content_.size()));
  EXPECT_EQ(task_->payload_total, static_cast<std::int64_t>(content_.size()));
  // The pump counts what came on the data connection.
  EXPECT_EQ(peer_->TakeMovedBytes().received, static_cast<std::int64_t>(content_.size()));
  // The transfer's end at the end of the file is no cut.
  ExpectTold(0, 0, WebFailure::kNone);
  EXPECT_EQ(task_->deliveries, 1);
}

TEST_F(FtpPeerTest, LineBreakInACredentialIsNeverSent) {
  // Set behind the URL parser's back (which refuses such URLs): the command is not queued.
  Start(Content(kBlock), {});
  source_->Info().ftp_password.Assign("x\r\ndele f.bin");
  ASSERT_TRUE(peer_->Connect(source_.get()));
  EXPECT_FALSE(PumpUntil([] { return false; }));
  EXPECT_TRUE(server_->CommandsStarting("pass").empty());
  EXPECT_TRUE(server_->CommandsStarting("dele").empty());
}

TEST_F(FtpPeerTest, ControlReplies) {
  using enum WebFailure;
  constexpr std::int32_t kHold = kFtpRefusalHoldOff;
  constexpr std::int32_t kBusyCap = kFtpBusyRetryCap;
  const struct {
    const char* name;
    std::map<std::string, std::string> replies;
    std::string greeting;
    std::string close_on;
    bool refuse;
    std::int32_t max_connections;
    bool alive;              // still working once the transfer started
    std::int32_t held;       // fixed hold in seconds, 0 for none
    std::int32_t retry_cap;  // longest retry delay, 0 for no retry
    WebFailure why;
    std::int32_t max_after;
    const char* absent;  // a command that must not have been sent
  } cases[] = {
      {"230 after user skips pass",
       {{"user", "230 No password needed.\r\n"}},
       "",
       "",
       false,
       4,
       true,
       0,
       0,
       kNone,
       4,
       "pass"},
      {"332 after pass goes on", {{"pass", "332 Account?\r\n"}}, "", "", false, 4, true, 0, 0, kNone, 4, ""},
      // Refusals that asking again would only repeat: held, however long nothing downloads.
      {"530 after pass",
       {{"pass", "530 Login incorrect.\r\n"}},
       "",
       "",
       false,
       4,
       false,
       kHold,
       0,
       kFtpRefused,
       4,
       "cwd"},
      {"5xx to cwd", {{"cwd", "550 No such folder.\r\n"}}, "", "", false, 4, false, kHold, 0, kFtpRefused, 4, "type"},
      {"5xx to size",
       {{"size", "550 Could not get file size.\r\n"}},
       "",
       "",
       false,
       4,
       false,
       kHold,
       0,
       kFtpRefused,
       4,
       "pasv"},
      {"5xx to retr", {{"retr", "550 Permission denied.\r\n"}}, "", "", false, 4, false, kHold, 0, kFtpRefused, 4, ""},
      // Busy: retried soon, and one connection fewer while above two.
      {"421 greeting lowers the connections",
       {},
       "421 Too many users.\r\n",
       "",
       false,
       4,
       false,
       0,
       kBusyCap,
       kFtpBusy,
       3,
       "user"},
      {"421 greeting at two connections",
       {},
       "421 Too many users.\r\n",
       "",
       false,
       2,
       false,
       0,
       kBusyCap,
       kFtpBusy,
       2,
       "user"},
      {"421 to user",
       {{"user", "421 Service not available.\r\n"}},
       "",
       "",
       false,
       4,
       false,
       0,
       kBusyCap,
       kFtpBusy,
       3,
       "pass"},
      {"450 to size", {{"size", "450 File busy.\r\n"}}, "", "", false, 4, false, 0, kBusyCap, kFtpBusy, 3, "pasv"},
      {"425 to pasv",
       {{"pasv", "425 No passive port free.\r\n"}},
       "",
       "",
       false,
       4,
       false,
       0,
       kBusyCap,
       kFtpBusy,
       3,
       "rest"},
      {"451 to rest", {{"rest", "451 Local error.\r\n"}}, "", "", false, 4, false, 0, kBusyCap, kFtpBusy, 3, "retr"},
      // A 426 to a command, not to our own end of a transfer.
      {"426 to retr", {{"retr", "426 Connection closed.\r\n"}}, "", "", false, 4, false, 0, kBusyCap, kFtpBusy, 3, ""},
      {"452 to retr",
       {{"retr", "452 Insufficient storage.\r\n"}},
       "",
       "",
       false,
       2,
       false,
       0,
       kBusyCap,
       kFtpBusy,
       2,
       ""},
      // No answer at all: retried within the time-out's cap.
      {"refused connect", {}, "", "", true, 4, false, 0, kFtpTimeoutRetryCap, kNoAnswer, 4, ""},
      {"closed before the greeting", {}, "", "greeting", false, 4, false, 0, kFtpTimeoutRetryCap, kNoAnswer, 4, "user"},
      {"closed at pass", {}, "", "pass", false, 4, false, 0, kFtpTimeoutRetryCap, kNoAnswer, 4, "cwd"},
      // Answers of no use: held as a refusal is.
      {"unexpected code", {{"type", "202 Whatever.\r\n"}}, "", "", false, 4, false, kHold, 0, kBadAnswer, 4, "size"},
      {"malformed reply", {{"cwd", "okay\r\n"}}, "", "", false, 4, false, kHold, 0, kBadAnswer, 4, "type"},
      {"213 without a size", {{"size", "213 unknown\r\n"}}, "", "", false, 4, false, kHold, 0, kBadAnswer, 4, "pasv"},
      {"227 without its fields",
       {{"pasv", "227 Entering Passive Mode.\r\n"}},
       "",
       "",
       false,
       4,
       false,
       kHold,
       0,
       kBadAnswer,
       4,
       "rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer::Script script;
    script.replies = c.replies;
    if (!c.greeting.empty()) script.greeting = c.greeting;
    script.close_on = c.close_on;
    script.refuse = c.refuse;
    Start(Content(3 * kBlock), script);
    source_->max_connections = c.max_connections;
    if (peer_->Connect(source_.get())) {
      const bool alive = PumpUntil([&] { return peer_->ControlState() == kFtpData; });
      EXPECT_EQ(alive, c.alive);
      if (c.alive) {
        EXPECT_FALSE(PumpUntil([] { return false; }));
      }
    } else {
      // Loopback may refuse within the connect call itself.
      EXPECT_TRUE(c.refuse);
    }
    ExpectTold(c.held, c.retry_cap, c.why);
    EXPECT_EQ(source_->max_connections, c.max_after);
    if (*c.absent != '\0') {
      EXPECT_TRUE(server_->CommandsStarting(c.absent).empty());
    }
    peer_.reset();
  }
}

TEST_F(FtpPeerTest, DataGoesToTheControlAddressWhateverThePasvReplyNames) {
  ScriptedFtpServer::Script script;
  script.pasv_host = "10,9,8,7";
  Start(Content(2 * kBlock), script);
  ASSERT_TRUE(peer_->Connect(source_.get()));
  ASSERT_TRUE(PumpUntil([&] { return peer_->ControlState() == kFtpData; }));
  ASSERT_NE(peer_->DataSocket(), nullptr);
  EXPECT_EQ(peer_->DataSocket()->GetRemoteIp(), kLoopback);
  EXPECT_FALSE(PumpUntil([] { return false; }));
  EXPECT_TRUE(task_->HasPiece(0) && task_->HasPiece(1));
  EXPECT_EQ(server_->data_connections(), 1);
}

TEST_F(FtpPeerTest, GapAheadWithinTheWindowIsReadThroughBeyondItRestarts) {
  const struct {
    std::int32_t second_piece;  // 16 KiB pieces: the gap after piece 0 is (second - 1) × 16 KiB
    std::vector<std::string> rests;
  } cases[] = {
      {6, {"rest 0"}},                 // 80 KiB: read and dropped
      {7, {"rest 0", "rest 114688"}},  // 96 KiB: a new transfer from the block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_piece);
    Start(Content(8 * kBlock), {});
    task_->WantOnly({0, c.second_piece});
    ASSERT_TRUE(peer_->Connect(source_.get()));
    EXPECT_FALSE(PumpUntil([] { return false; }));
    EXPECT_EQ(peer_->GetStep(), kStepFinished);
    EXPECT_EQ(task_->StoredPiece(0), task_->ContentPiece(0));
    EXPECT_EQ(task_->StoredPiece(c.second_piece), task_->ContentPiece(c.second_piece));
    EXPECT_EQ(task_->stored_blocks, 2);
    EXPECT_EQ(server_->CommandsStarting("rest"), c.rests);
    // The server's 426 to our own end of the first transfer is no failure of the source.
    ExpectTold(0, 0, WebFailure::kNone);
    peer_.reset();
  }
}

TEST_F(FtpPeerTest, BlocksAfterARefillAreTakenFromWhereTheStreamIs) {
  // Piece 1 follows piece 0 on the same stream: measured from the stream, not from the file's
  // start, it is not skipped and not stored from the wrong bytes.
  Start(Content(4 * kBlock), {});
  task_->WantOnly({0, 1, 3});
  ASSERT_TRUE(peer_->Connect(source_.get()));
  EXPECT_FALSE(PumpUntil([] { return false; }));
  for (const std::int32_t p : {0, 1, 3}) EXPECT_EQ(task_->StoredPiece(p), task_->ContentPiece(p)) << p;
  EXPECT_EQ(server_->CommandsStarting("rest").size(), 1u);
}

TEST_F(FtpPeerTest, TimeOuts) {
  const struct {
    const char* name;
    std::map<std::string, std::string> replies;
    std::size_t stall_after;
    std::int32_t rate;      // download rate set before the wait
    std::int64_t quiet_ok;  // seconds without activity that are still fine
  } cases[] = {
      {"control: no reply to cwd", {{"cwd", ""}}, std::string::npos, 0, 30},
      {"data: the transfer stalls", {}, 1000, 0, 15},
      {"data, slow source: twice as long", {}, 1000, 1000, 30},
  };
  // The stalled transfers bring 1,000 bytes of block 0 before they stall.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer::Script script;
    script.replies = c.replies;
    script.stall_after = c.stall_after;
    Start(Content(2 * kBlock), script);
    ASSERT_TRUE(peer_->Connect(source_.get()));
    const bool stalls = c.stall_after != std::string::npos;
    ASSERT_TRUE(PumpUntilState(stalls ? kFtpData : kFtpCwd));
    if (stalls) {
      ASSERT_TRUE(PumpUntil([&] { return peer_->DataSocket()->GetReceivedLength() == 1000; }));
    }
    peer_->IoCounters().download_rate = c.rate;
    AdvanceSeconds(c.quiet_ok);
    EXPECT_TRUE(peer_->ProcessDownload());
    AdvanceSeconds(1);
    EXPECT_FALSE(PumpUntil([] { return false; }));
    EXPECT_EQ(peer_->GetStep(), kStepTimedOut);
    ExpectTold(0, kFtpTimeoutRetryCap, WebFailure::kTimedOut);
    // What a stalled transfer brought is kept for the source's next connection, as a cut's is.
    peer_->Reset();
    EXPECT_EQ(source_->Info().kept_part.View(), stalls ? content_.substr(0, 1000) : "");
    peer_.reset();
  }
}

TEST_F(FtpPeerTest, FileSizeOtherThanTheTasksHoldsTheSourceOff) {
  Start(Content(3 * kBlock), {});
  task_->total_size = 3 * kBlock + 1;
  ASSERT_TRUE(peer_->Connect(source_.get()));
  EXPECT_FALSE(PumpUntil([] { return false; }));
  ExpectTold(kFtpRefusalHoldOff, 0, WebFailure::kSizeMismatch);
  EXPECT_TRUE(server_->CommandsStarting("retr").empty());
  EXPECT_EQ(task_->stored_blocks, 0);
}

TEST_F(FtpPeerTest, MemoryFetchCollectsTheWholeBody) {
  const struct {
    const char* name;
    std::vector<std::size_t> cuts;
    std::vector<std::string> rests;
  } cases[] = {
      {"in one transfer", {}, {"rest 0"}},
      {"cut twice, each going on where the body ends", {kBlock + 100, 7}, {"rest 0", "rest 16484", "rest 16491"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer::Script script;
    script.cuts = c.cuts;
    Start(Content(3 * kBlock + 100), script);
    source_->SetMemoryFetch(true);
    ASSERT_TRUE(peer_->Connect(source_.get()));
    PumpUntil([&] { return source_->IsWebSourceWithInfo(); });
    ASSERT_TRUE(source_->IsWebSourceWithInfo());
    EXPECT_EQ(source_->GetMemoryBody()->View(), content_);
    EXPECT_EQ(task_->stored_blocks, 0);
    EXPECT_EQ(server_->CommandsStarting("rest"), c.rests);
    ExpectTold(0, 0, WebFailure::kNone);
    EXPECT_EQ(task_->deliveries, static_cast<std::int32_t>(c.rests.size()));
    peer_.reset();
  }
}

TEST_F(FtpPeerTest, TransferCutShortGoesOnFromTheFirstByteMissing) {
  // Three blocks of one 48 KiB piece: a block the cut splits must be stored whole and right.
  const struct {
    const char* name;
    std::vector<std::size_t> cuts;
    std::string cut_reply;
    std::vector<std::string> rests;
    std::size_t logins;  // control connections
  } cases[] = {
      {"cut inside a block", {kBlock + 5000}, "226 Done.\r\n", {"rest 0", "rest 21384"}, 1},
      {"cut at a block's edge", {kBlock}, "226 Done.\r\n", {"rest 0", "rest 16384"}, 1},
      {"cut twice inside one block", {kBlock + 100, 200}, "226 Done.\r\n", {"rest 0", "rest 16484", "rest 16684"}, 1},
      {"cut inside the first block", {1}, "226 Done.\r\n", {"rest 0", "rest 1"}, 1},
      {"the server says it aborted",
       {kBlock + 5000},
       "426 Connection closed; transfer aborted.\r\n",
       {"rest 0", "rest 21384"},
       1},
      {"the server names a local error",
       {kBlock + 5000},
       "451 Transfer aborted: local error.\r\n",
       {"rest 0", "rest 21384"},
       1},
      // The server closes the control connection as well: the next transfer goes on a new one.
      {"the server closes the service",
       {kBlock + 5000},
       "421 Service not available, closing control connection.\r\n",
       {"rest 0", "rest 21384"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer::Script script;
    script.cuts = c.cuts;
    script.cut_reply = c.cut_reply;
    Start(Content(3 * kBlock), script, 3 * kBlock);
    ASSERT_TRUE(peer_->Connect(source_.get()));
    EXPECT_FALSE(PumpUntil([] { return false; }));
    EXPECT_EQ(peer_->GetStep(), kStepFinished);
    EXPECT_EQ(task_->StoredPiece(0), task_->ContentPiece(0));
    EXPECT_EQ(task_->stored_blocks, 3);
    EXPECT_EQ(server_->CommandsStarting("rest"), c.rests);
    // At once, and no failure of the source: its connections stay as many as they were.
    EXPECT_EQ(server_->CommandsStarting("user").size(), c.logins);
    ExpectTold(0, 0, WebFailure::kNone);
    EXPECT_EQ(source_->max_connections, 4);
    EXPECT_EQ(task_->deliveries, static_cast<std::int32_t>(c.rests.size()));
    peer_.reset();
  }
}

TEST_F(FtpPeerTest, TransferWithoutPayloadEndsTheConnection) {
  const struct {
    const char* name;
    std::vector<std::size_t> cuts;
    std::int32_t deliveries;
    std::int64_t kept_block;  // the block begun on the source for its next connection, -1 none
    std::size_t kept_bytes;
  } cases[] = {
      {"the first transfer brings nothing", {0}, 0, -1, 0},
      {"the second brings nothing after a part of a block", {kBlock + 5000, 0}, 1, 1, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer::Script script;
    script.cuts = c.cuts;
    Start(Content(3 * kBlock), script, 3 * kBlock);
    ASSERT_TRUE(peer_->Connect(source_.get()));
    EXPECT_FALSE(PumpUntil([] { return false; }));
    EXPECT_NE(peer_->GetStep(), kStepFinished);
    // Not asked again on the same connection.
    EXPECT_EQ(server_->CommandsStarting("retr").size(), c.cuts.size());
    ExpectTold(0, kFtpTimeoutRetryCap, WebFailure::kNoPayload);
    EXPECT_EQ(task_->deliveries, c.deliveries);
    peer_->Reset();
    EXPECT_EQ(source_->Info().kept_part.Block(), c.kept_block);
    EXPECT_EQ(source_->Info().kept_part.View(), content_.substr(kBlock, c.kept_bytes));
    peer_.reset();
  }
}

TEST_F(FtpPeerTest, NextConnectionGoesOnWithThePartOfABlockTheLastOneBrought) {
  // The first connection ends at a transfer without payload after a part of block 1; a server
  // that serves whole transfers from then on.
  ScriptedFtpServer::Script script;
  script.cuts = {kBlock + 5000, 0};
  Start(Content(3 * kBlock), script, 3 * kBlock);
  ASSERT_TRUE(peer_->Connect(source_.get()));
  EXPECT_FALSE(PumpUntil([] { return false; }));
  peer_->Reset();
  ASSERT_EQ(source_->Info().kept_part.Block(), 1);

  server_ = std::make_unique<ScriptedFtpServer>(content_, ScriptedFtpServer::Script{});
  source_->port = server_->port();
  peer_ = RefPtr<TFtpPeer>::Adopt(new TFtpPeer(task_.get()));
  ASSERT_TRUE(peer_->Connect(source_.get()));
  EXPECT_FALSE(PumpUntil([] { return false; }));
  EXPECT_EQ(peer_->GetStep(), kStepFinished);
  EXPECT_EQ(server_->CommandsStarting("rest"), std::vector<std::string>{"rest 21384"});
  EXPECT_EQ(task_->StoredPiece(0), task_->ContentPiece(0));
  EXPECT_EQ(source_->Info().kept_part.Block(), -1);
  EXPECT_TRUE(source_->Info().kept_part.Empty());
}

}  // namespace
}  // namespace engine::peers
