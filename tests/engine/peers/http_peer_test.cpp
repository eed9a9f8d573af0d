// SPDX-License-Identifier: MIT
// The HTTP web source against a scripted server on loopback: the request on the wire, what each
// status class does to the source, redirects, where the bytes of a response land (200 and 206,
// skipping ahead or asking anew, chunked bodies), the header cap, time-outs on the manual clock,
// and fetching into memory. The task's store checks every block against the file's content, so
// data at a wrong offset shows as a bad block.
#include "engine/peers/http_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/peers/piece_picker.hpp"
#include "tests/support/http_source_task.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;
using engine::base::RefPtr;
using test_support::WaitFor;

constexpr std::int32_t kPieceLength = 32768;  // two blocks
constexpr std::int32_t kPieceCount = 16;
// 524288 bytes. The answers below write this number, and 524287 as the last byte, as plain text,
// so a change to the piece length or count means changing those texts too.
constexpr std::int64_t kFileSize = std::int64_t{kPieceLength} * kPieceCount;  // 512 KiB
const std::uint32_t kServerIp = engine::base::MakeIPv4(127, 0, 0, 1);

using HoldOff = test_support::HoldOffCall;
using test_support::RetryCall;
using RecordingTask = test_support::HttpSourceTask;

// Each entry in lines must bring its own CRLF, because this adds just the empty line that ends the
// header. Without lines the result is the status line and that empty line.
std::string Header(const std::string& status, const std::string& lines = "") {
  return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
}

// An HTTP-date `seconds` after the engine's clock.
std::string HttpDateIn(std::int64_t seconds) {
  // The date is built from the engine's clock and not from the system's, so a date 30 seconds
  // ahead is read back as exactly 30 as long as the manual clock stands still.
  const auto at = static_cast<std::time_t>(engine::base::EngineNowSeconds() + seconds);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
  return text;
}

// Cuts the body into chunks with hexadecimal sizes, the last one possibly shorter, and ends it
// without a trailer. The chunk size must be above 0, or the loop would not move on.
std::string Chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    std::string size;
    // Digits come out lowest first, so each goes in at the front: 5000 becomes "1388". The piece
    // length n is at least 1 here, so the size text is not empty.
    for (std::size_t v = n; v > 0; v /= 16) size.insert(size.begin(), kHex[v % 16]);
    out += size + "\r\n" + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A peer under test, a listener on loopback, and the server's end of each connection the peer
// makes, which reads the raw request and answers raw bytes. Time is the manual clock's.
class HttpPeerTest : public ::testing::Test {
 protected:
  // The clock runs and the listener is bound before the peer exists. When no port is found the
  // setup stops early with peer_ still null, which is why TearDown checks it.
  void SetUp() override {
    clock_.StartClockThread();
    port_ = test_support::ListenOnFreePort(listener_, kServerIp);
    ASSERT_NE(port_, 0);
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task_));
  }
  void TearDown() override {
    if (peer_) peer_->Reset();
  }

  // Names the port in every URL, as the listener sits on whichever port was free.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Gives a parsed source with the score of one that has not answered yet, so a raised score shows
  // that an answer was accepted. With size_known false the size must come from the answer or from
  // the task.
  RefPtr<TPeerId> Source(const std::string& path = "/dir/file.bin", bool size_known = true) {
    RefPtr<TPeerId> s = TPeerId::InitFromUrl(Url(path));
    EXPECT_TRUE(s->ParseUrl());
    s->score = kScoreWebSource;
    if (size_known) s->Info().file_size = kFileSize;
    return s;
  }

  void AdvanceSeconds(std::int64_t n) {
    // The target is taken before the clock moves. The engine's seconds follow through the clock
    // thread, so without the wait below a pump could still see the old time.
    const std::int64_t target = engine::base::EngineNowSeconds() + n;
    clock_.AdvanceMs(static_cast<std::uint32_t>(n * 1000));
    ASSERT_TRUE(WaitFor([&] { return engine::base::EngineNowSeconds() >= target; }));
  }

  // Runs one step of the peer on the test's own thread. False means that the peer has ended.
  bool Pump() { return peer_->ProcessDownload(); }

  // Pumps until the peer ends; false when it is still going after the wait.
  bool PumpUntilEnded() {
    return WaitFor([&] { return !Pump(); });
  }

  // Pumps until a new connection has brought a whole request; the request text, "" when none came.
  std::string NextRequest() {
    std::unique_ptr<QStreamSocket> next;
    std::string request;
    WaitFor([&] {
      // The peer is pumped first, since it has to finish its connection and send before the
      // listener side has anything to read. A peer that ends also ends the wait.
      const bool alive = Pump();
      if (!next) next.reset(listener_.Accept());
      if (next) {
        next->Receive(0);
        // The received data piles up in the socket, so the request is copied afresh in full each
        // round. The max keeps a negative length from turning into a huge size.
        request.assign(next->GetReceivedData(), static_cast<std::size_t>(std::max(next->GetReceivedLength(), 0)));
      }
      return request.find("\r\n\r\n") != std::string::npos || !alive;
    });
    if (next) {
      next->Consume(-1, false);
      // The new connection replaces the one before, whose socket is destroyed here. Answer writes
      // to this one.
      remote_ = std::move(next);
    }
    // A request that was cut off is reported as "", the same as none at all.
    return request.find("\r\n\r\n") != std::string::npos ? request : std::string();
  }

  // Sends `bytes` to the peer while pumping it, then closes when asked. False when the peer ended.
  bool Answer(const std::string& bytes, bool close = false) {
    bool alive = true;
    EXPECT_GE(remote_->Send(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    // Both ends run on this one thread. A large answer may not fit the socket buffers, so the peer
    // has to read while the rest is still being sent. An error on the server's side or the end of
    // the peer stops the wait.
    WaitFor([&] {
      alive = Pump();
      return remote_->Send(nullptr, 0) < 0 || remote_->GetSendPendingLength() == 0 || !alive;
    });
    // The close comes after the wait for pending bytes, so that a body ended by the close arrives
    // whole in the usual case.
    if (close) remote_->Close();
    // Let the peer take what is on the way.
    for (int i = 0; alive && i < 50; ++i) alive = Pump();
    // True says that the peer was still going after these pumps. It may end a little later, so
    // tests that expect an end after a close go on with PumpUntilEnded.
    return alive;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the peer
  // goes before the task it points to, and the scoped clock source before the clock it refers to.
  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_{&clock_};
  RecordingTask task_{test_support::SourceContent(kFileSize), kPieceLength};
  QStreamSocket listener_;
  std::int32_t port_ = 0;
  RefPtr<THttpPeer> peer_;
  std::unique_ptr<QStreamSocket> remote_;
};

TEST_F(HttpPeerTest, sends_the_request_byte_exact) {
  // The first wanted byte is 0, so the request expected below carries no Range line.
  task_.WantOnly({0, 1});
  RefPtr<TPeerId> source = Source("/dir/file.bin");
  ASSERT_TRUE(peer_->Connect(source.get()));
  const std::string first = NextRequest();
  EXPECT_EQ(first, BuildHttpRequest("127.0.0.1", port_, "/dir/file.bin", Url("/dir"), 0));
  EXPECT_NE(first.find("\r\nHost:127.0.0.1:" + std::to_string(port_) + "\r\n"), std::string::npos) << first;

  // Later blocks: a Range from the first wanted one.
  task_.had.clear();
  // WantOnly marks the blocks of all other pieces as present, so piece 5 counted as had after the
  // call above. The marks have to go before another piece can be wanted.
  task_.blocks.clear();
  task_.WantOnly({5});
  peer_->Reset();
  peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task_));
  ASSERT_TRUE(peer_->Connect(source.get()));
  const std::string request = NextRequest();
  EXPECT_NE(request.find("\r\nRange: bytes=163840-\r\nPragma: no-cache\r\n"), std::string::npos) << request;
}

TEST_F(HttpPeerTest, never_sends_a_request_with_control_bytes) {
  RefPtr<TPeerId> source = Source();
  // Written straight into the parsed fields, after ParseUrl has run, so that the refusal has to
  // come from the connecting peer and not from the URL parser.
  source->Info().http_path.Assign("/a\r\nX-Injected: 1");
  EXPECT_FALSE(peer_->Connect(source.get()));
  // Connect fails before any connection is opened, so the listener has nobody waiting.
  EXPECT_EQ(listener_.Accept(), nullptr);

  RefPtr<TPeerId> other = Source();
  other->Info().host_name.Assign("h\nX: y");
  peer_->Reset();
  EXPECT_FALSE(peer_->Connect(other.get()));
  EXPECT_EQ(listener_.Accept(), nullptr);
}

TEST_F(HttpPeerTest, status_classes_decide_what_happens_to_the_source) {
  // A followed redirect holds its source off while the target is tried; that is no failure.
  const std::vector<HoldOff> held = {{true, 60}};
  struct Case {
    std::string name;
    std::string response;
    bool alive;
    // {true, 60} holds the source off for 60 seconds and {false, 60} removes it. An empty list
    // means that the source was not held off or removed.
    std::vector<HoldOff> hold_offs;
    std::string added_path;  // the redirect target added to the task, "" for none
    WebFailure why = WebFailure::kNone;
    // When false the task's total size is 0, which stands for unknown. A chunked 200 then leaves
    // nobody who knows the size, and the source is held off with kNoSize.
    bool task_knows_size = true;
    // Failures that may pass are retried later instead of held off.
    std::vector<RetryCall> retries = {};
  } cases[] = {
      {"200 gives the size", Header("200 OK", "Content-Length: 524288\r\n"), true, {}, ""},
      {"206 from the start", Header("206 Partial", "Content-Range: bytes 0-524287/524288\r\n"), true, {}, ""},
      {"200 chunked, the task's size", Header("200 OK", "Transfer-Encoding: chunked\r\n"), true, {}, ""},
      {"200 to the close, the task's size", Header("200 OK", "Connection: close\r\n"), true, {}, ""},
      {"301 relative", Header("301 Moved", "Location: /x/y.bin\r\n"), false, held, "/x/y.bin"},
      {"302 relative path", Header("302 Found", "Location: y.bin\r\n"), false, held, "/dir/y.bin"},
      {"302 with dot segments", Header("302 Found", "Location: ../real/./y.bin\r\n"), false, held, "/real/y.bin"},
      {"301 to https", Header("301 Moved", "Location: https://127.0.0.1/x\r\n"), false, held, "",
       WebFailure::kRedirectRefused},
      {"301 scheme-relative from http", Header("301 Moved", "Location: " + Url("/z.bin").substr(5) + "\r\n"), false,
       held, "/z.bin"},
      {"302 empty location", Header("302 Found", "Location:\r\n"), false, held, "", WebFailure::kRedirectRefused},
      {"404 removes", Header("404 Not Found"), false, {{false, 60}}, "", WebFailure::kClientError},
      {"416 removes", Header("416 Range Not Satisfiable"), false, {{false, 60}}, "", WebFailure::kClientError},
      {"503 is retried", Header("503 Busy"), false, {}, "", WebFailure::kServerError, true, {{60, std::nullopt}}},
      {"500 is retried", Header("500 Oops"), false, {}, "", WebFailure::kServerError, true, {{60, std::nullopt}}},
      {"503 says when",
       Header("503 Busy", "Retry-After: 7\r\n"),
       false,
       {},
       "",
       WebFailure::kServerError,
       true,
       {{60, 7}}},
      {"503 names a date",
       Header("503 Busy", "Retry-After: " + HttpDateIn(30) + "\r\n"),
       false,
       {},
       "",
       WebFailure::kServerError,
       true,
       {{60, 30}}},
      {"503 says what is no delay",
       Header("503 Busy", "Retry-After: soon\r\n"),
       false,
       {},
       "",
       WebFailure::kServerError,
       true,
       {{60, std::nullopt}}},
      {"999 holds off", Header("999 What"), false, held, "", WebFailure::kBadAnswer},
      {"no status line", "Server: x\r\n\r\n", false, held, "", WebFailure::kBadAnswer},
      {"garbage status line", "XYZZY 200 OK\r\nContent-Length: 524288\r\n\r\n", false, held, "",
       WebFailure::kBadAnswer},
      {"200 chunked, no size known", Header("200 OK", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", false, held,
       "", WebFailure::kNoSize, false},
      {"200 gzip-encoded", Header("200 OK", "Content-Length: 524288\r\nContent-Encoding: gzip\r\n"), false, held, "",
       WebFailure::kEncodedBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The task object serves all cases, so its records are cleared first, or the exact comparisons
    // below would see the calls of earlier cases.
    task_.hold_offs.clear();
    task_.retries.clear();
    task_.failures.clear();
    task_.added.clear();
    task_.total_size = c.task_knows_size ? kFileSize : 0;
    peer_->Reset();
    // Created without a size, so the FileSize check below proves that the answer, or the task's
    // own size for a body that names none, was written into the source.
    RefPtr<TPeerId> source = Source("/dir/file.bin", false);
    ASSERT_TRUE(peer_->Connect(source.get()));
    ASSERT_FALSE(NextRequest().empty());
    EXPECT_EQ(Answer(c.response), c.alive);
    EXPECT_EQ(task_.hold_offs, c.hold_offs);
    EXPECT_EQ(task_.retries, c.retries);
    // A hold-off or a retry brings exactly one recorded reason. A followed redirect is held off
    // too, and its reason is kNone.
    if (!c.hold_offs.empty() || !c.retries.empty()) {
      EXPECT_EQ(task_.failures, std::vector<WebFailure>{c.why});
    }
    if (c.alive) {
      EXPECT_EQ(source->FileSize(), kFileSize);
      EXPECT_EQ(source->score, kScoreAnsweredWebSource);
      EXPECT_EQ(peer_->GetLinkState(), kLinkConnected);
    }
    if (c.added_path.empty()) {
      EXPECT_TRUE(task_.added.empty());
    } else {
      ASSERT_EQ(task_.added.size(), 1u);
      // The task receives an absolute URL even when the Location was relative. "y.bin" under
      // "/dir/file.bin" arrives as "/dir/y.bin" with the host and port in front.
      EXPECT_EQ(std::string(task_.added[0]->url.View()), Url(c.added_path));
      EXPECT_EQ(task_.added[0]->score, kScoreAnsweredWebSource);
      EXPECT_EQ(task_.added[0]->port, port_);
      EXPECT_EQ(peer_->GetStep(), kStepFinished);
      // The mark goes on the source that sent the redirect, while the target is a new source that
      // already has the score of one that answered.
      EXPECT_TRUE(source->Info().redirected);
    }
  }
}

TEST_F(HttpPeerTest, the_host_line_and_relative_redirects_name_the_port_unless_it_is_80) {
  // Fixed ports on an address of loopback no other test uses.
  const std::uint32_t ip = engine::base::MakeIPv4(127, 0, 0, 80);
  for (const std::int32_t port : {80, 8080}) {
    SCOPED_TRACE(port);
    // The fixture's listener sits on another address and port, so this test needs its own.
    // NextRequest accepts from the fixture's listener and cannot be used here either.
    QStreamSocket listener;
    ASSERT_TRUE(listener.Listen(port, ip, nullptr)) << "127.0.0.80:" << port << " is taken";
    task_.added.clear();
    peer_->Reset();
    const std::string base = port == 80 ? "http://127.0.0.80" : "http://127.0.0.80:8080";
    RefPtr<TPeerId> source = TPeerId::InitFromUrl(base + "/a/b.bin");
    ASSERT_TRUE(source->ParseUrl());
    ASSERT_TRUE(peer_->Connect(source.get()));
    std::unique_ptr<QStreamSocket> remote;
    ASSERT_TRUE(WaitFor([&] {
      Pump();
      if (!remote) remote.reset(listener.Accept());
      if (remote) remote->Receive(0);
      return remote && std::string(remote->GetReceivedData()).find("\r\n\r\n") != std::string::npos;
    }));
    // The Host line names the port the same way, so that a server that builds absolute URLs from
    // it leads back here.
    const std::string request = remote->GetReceivedData();
    EXPECT_NE(request.find("\r\nHost:" + base.substr(7) + "\r\n"), std::string::npos) << request;
    const std::string reply = Header("301 Moved", "Location: /x/y.bin\r\n");
    remote->Send(reply.data(), static_cast<std::int32_t>(reply.size()));
    ASSERT_TRUE(PumpUntilEnded());
    ASSERT_EQ(task_.added.size(), 1u);
    EXPECT_EQ(std::string(task_.added[0]->url.View()), base + "/x/y.bin");
  }
}

TEST_F(HttpPeerTest, the_same_redirect_target_three_times_removes_the_source) {
  RefPtr<TPeerId> source = Source("/dir/file.bin", false);
  const std::string reply = Header("301 Moved", "Location: /same.bin\r\n");
  // The same source object is used in all rounds, because the repeats are counted across
  // connections. The first two answers are followed and the third removes the source.
  for (int i = 0; i < 3; ++i) {
    peer_->Reset();
    ASSERT_TRUE(peer_->Connect(source.get()));
    ASSERT_FALSE(NextRequest().empty());
    EXPECT_FALSE(Answer(reply));
  }
  // The third answer adds no target, so there are two entries for three redirects.
  EXPECT_EQ(task_.added.size(), 2u);
  EXPECT_EQ(task_.hold_offs, (std::vector<HoldOff>{{true, 60}, {true, 60}, {false, 60}}));
  EXPECT_EQ(task_.failures.back(), WebFailure::kTooManyRedirects);
}

TEST_F(HttpPeerTest, a_chain_of_distinct_redirects_is_followed_up_to_its_cap) {
  RefPtr<TPeerId> source = Source("/hop0", false);
  int hops = 0;
  // A last hold-off with hold false means removal. Followed redirects also record a hold-off, but
  // with hold true.
  const auto removed = [&] { return !task_.hold_offs.empty() && !task_.hold_offs.back().hold; };
  // If the cap did not hold, the loop would stop one hop past it and the count below would be
  // wrong, so the test reports it and does not run on.
  while (!removed() && hops <= kMaxHttpRedirects) {
    peer_->Reset();
    ASSERT_TRUE(peer_->Connect(source.get()));
    ASSERT_FALSE(NextRequest().empty());
    // The number in the path makes each target new, so the rule against repeated targets cannot
    // end the chain before the cap does.
    EXPECT_FALSE(Answer(Header("302 Found", "Location: /hop" + std::to_string(hops + 1) + "\r\n")));
    if (!task_.added.empty()) {
      // The next request goes out from the added target. The count of hops therefore has to travel
      // from one source to the next, as no single source sees more than one redirect here.
      source = task_.added.back();
      task_.added.clear();
      ++hops;
    }
  }
  EXPECT_EQ(hops, kMaxHttpRedirects);
  ASSERT_TRUE(removed());
  EXPECT_EQ(task_.failures.back(), WebFailure::kTooManyRedirects);
}

// The request asks for the first wanted piece, but the answer decides where the bytes belong. A
// 206 that starts elsewhere is refused with a hold-off, and a 200 is taken as the file from byte
// 0.
TEST_F(HttpPeerTest, places_the_body_of_a_ranged_request_by_what_the_server_answered) {
  struct Case {
    std::string name;
    std::set<std::int32_t> wanted;
    bool full_file;            // a 200 with the whole file (the server ignores ranges)
    std::int64_t range_start;  // of a 206
    bool stored;               // the wanted pieces arrived
    std::vector<HoldOff> hold_offs;
  } cases[] = {
      {"206 at the asked start", {3}, false, 3 * kPieceLength, true, {}},
      {"206 at another start", {3}, false, 0, false, {{true, 60}}},
      {"200 within the skip window", {3}, true, 0, true, {}},
      // A new request would bring the file from its start again: read through to the block.
      {"200 beyond the skip window", {8, 15}, true, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTask task(test_support::SourceContent(kFileSize), kPieceLength);
    task.WantOnly(c.wanted);
    peer_->Reset();
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task));
    RefPtr<TPeerId> source = Source();
    ASSERT_TRUE(peer_->Connect(source.get()));
    const std::string request = NextRequest();
    // The set is sorted, so its first element is the lowest wanted piece: piece 3 gives 3 * 32768
    // = 98304.
    const std::int64_t asked = std::int64_t{*c.wanted.begin()} * kPieceLength;
    EXPECT_NE(request.find("Range: bytes=" + std::to_string(asked) + "-\r\n"), std::string::npos) << request;
    std::string reply;
    if (c.full_file) {
      reply = Header("200 OK", "Content-Length: 524288\r\n") + task.content;
    } else {
      reply = Header("206 Partial", "Content-Range: bytes " + std::to_string(c.range_start) + "-524287/524288\r\n" +
                                        "Content-Length: " + std::to_string(kFileSize - c.range_start) + "\r\n") +
              task.content.substr(static_cast<std::size_t>(c.range_start));
    }
    Answer(reply, true);
    PumpUntilEnded();
    EXPECT_TRUE(task.bad_blocks.empty());
    EXPECT_EQ(task.IsDownloadComplete(), c.stored);
    if (!c.stored) {
      // There are two blocks to a piece, and the unwanted ones were marked present at the start.
      // With one wanted piece that makes 2 * 15 = 30, and a larger number would mean that refused
      // data was stored.
      EXPECT_EQ(task.blocks.size(), static_cast<std::size_t>(2 * (kPieceCount - c.wanted.size())));
    }
    EXPECT_EQ(task.hold_offs, c.hold_offs);
    // The peer points to this case's task, which is destroyed at the end of the loop body. The
    // peer is reset and replaced by one on the fixture's task before that happens.
    peer_->Reset();
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task_));
  }
}

TEST_F(HttpPeerTest, skips_a_short_gap_and_asks_anew_past_a_long_one) {
  struct Case {
    std::set<std::int32_t> wanted;
    // An empty text stands for a request without a Range line, which asks for the file from its
    // start.
    std::vector<std::string> ranges;  // the Range lines of the requests made
  } cases[] = {
      {{0, 4}, {""}},                   // 96 KiB from the end of piece 0 to piece 4: read through
      {{0, 7}, {"", "bytes=229376-"}},  // 192 KiB: a new request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges.size());
    RecordingTask task(test_support::SourceContent(kFileSize), kPieceLength);
    task.WantOnly(c.wanted);
    peer_->Reset();
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task));
    RefPtr<TPeerId> source = Source();
    ASSERT_TRUE(peer_->Connect(source.get()));
    std::vector<std::string> ranges;
    // Allows one round more than expected, so that a request too many ends up in the list and
    // fails the comparison.
    for (std::size_t i = 0; i < c.ranges.size() + 1 && !task.IsDownloadComplete(); ++i) {
      const std::string request = NextRequest();
      if (request.empty()) break;
      const std::size_t at = request.find("Range: ");
      const std::string range = at == std::string::npos ? "" : request.substr(at + 7, request.find('\r', at) - at - 7);
      ranges.push_back(range);
      // Skips the 6 characters of "bytes=", and the number ends by itself at the '-':
      // "bytes=229376-" gives 229376.
      const std::int64_t start = range.empty() ? 0 : std::stoll(range.substr(6));
      const std::string body = task.content.substr(static_cast<std::size_t>(start));
      // The body runs to the end of the file and the server does not close. Whether to read on
      // through a gap or to leave for a new request is thus the peer's own decision.
      Answer((start == 0
                  ? Header("200 OK", "Content-Length: 524288\r\n")
                  : Header("206 Partial", "Content-Range: bytes " + std::to_string(start) + "-524287/524288\r\n")) +
             body);
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(task.IsDownloadComplete());
    EXPECT_TRUE(task.bad_blocks.empty());
    peer_->Reset();
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task_));
  }
}

TEST_F(HttpPeerTest, decodes_chunked_bodies_into_the_files_and_into_memory) {
  task_.WantOnly({0, 1, 2});
  RefPtr<TPeerId> source = Source();
  ASSERT_TRUE(peer_->Connect(source.get()));
  ASSERT_FALSE(NextRequest().empty());
  // Chunks of 5000 bytes do not line up with blocks of 16384, so block ends fall inside chunks and
  // the decoded bytes have to be joined again.
  Answer(Header("200 OK", "Transfer-Encoding: chunked\r\n") + Chunked(task_.content, 5000));
  EXPECT_TRUE(WaitFor([&] { return !Pump() || task_.IsDownloadComplete(); }));
  EXPECT_TRUE(task_.IsDownloadComplete());
  EXPECT_TRUE(task_.bad_blocks.empty());

  peer_->Reset();
  RefPtr<TPeerId> torrent = Source("/t.torrent", false);
  torrent->SetMemoryFetch(true);
  ASSERT_TRUE(peer_->Connect(torrent.get()));
  ASSERT_FALSE(NextRequest().empty());
  const std::string body = task_.content.substr(0, 70000);
  // The last chunk ends a fetch into memory without a close from the server, which is why the peer
  // is expected to have ended.
  EXPECT_FALSE(Answer(Header("200 OK", "Transfer-Encoding: chunked\r\n") + Chunked(body, 777)));
  EXPECT_TRUE(torrent->IsWebSourceWithInfo());
  EXPECT_EQ(std::string(torrent->GetMemoryBody()->View()), body);
}

TEST_F(HttpPeerTest, a_body_that_names_no_size_is_the_file_the_task_knows) {
  struct Case {
    std::string name;
    std::string lines;
    std::string body;  // of the whole file
    bool close;
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", Chunked(task_.content, 7000), false},
      {"ended by the close", "Connection: close\r\n", task_.content, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTask task(test_support::SourceContent(kFileSize), kPieceLength);
    // Pieces 2 and 4 are present already and leave gaps of 32 KiB, short enough to be read
    // through, so a single answer can bring all the wanted pieces.
    task.WantOnly({0, 1, 3, 5});
    peer_->Reset();
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task));
    // The source has no size and the answer names none. The peer can place the body only with the
    // size that the task knows.
    RefPtr<TPeerId> source = Source("/dir/file.bin", false);
    ASSERT_TRUE(peer_->Connect(source.get()));
    ASSERT_EQ(NextRequest().find("Range:"), std::string::npos);
    Answer(Header("200 OK", c.lines) + c.body, c.close);
    PumpUntilEnded();
    EXPECT_TRUE(task.IsDownloadComplete());
    EXPECT_TRUE(task.bad_blocks.empty());
    EXPECT_TRUE(task.hold_offs.empty());
    // One answer brought it all.
    EXPECT_EQ(listener_.Accept(), nullptr);
    // Done before the local task goes out of scope, as the peer still points to it.
    peer_->Reset();
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task_));
  }
}

TEST_F(HttpPeerTest, a_body_cut_short_keeps_what_it_brought_and_the_rest_is_asked_for_at_once) {
  task_.WantOnly({4, 5});
  RefPtr<TPeerId> source = Source();
  ASSERT_TRUE(peer_->Connect(source.get()));
  // Body bytes of each answer before the server closes: parts of a block, a block and a part, and
  // the rest. Each next request starts at the first byte missing, on a new connection the peer
  // opens itself.
  const std::int64_t end = 6 * kPieceLength;
  std::int64_t at = 4 * kPieceLength;
  // The starts asked for are 131072, 132072, 132073, 149457 and 179457. The last answer, after the
  // loop, brings the remaining 17151 bytes up to the end of piece 5 at 196608.
  for (const std::int64_t sent :
       {std::int64_t{1000}, std::int64_t{1}, std::int64_t{kBlockSize} + 1000, std::int64_t{30000}}) {
    SCOPED_TRACE(at);
    const std::string request = NextRequest();
    ASSERT_NE(request.find("Range: bytes=" + std::to_string(at) + "-\r\n"), std::string::npos) << request;
    // The server closes after this part, yet the peer has to be alive still: payload arrived, so
    // it connects again by itself and the next round finds its request.
    ASSERT_TRUE(Answer(Header("206 Partial", "Content-Range: bytes " + std::to_string(at) + "-524287/524288\r\n") +
                           task_.content.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(sent)),
                       true));
    at += sent;
  }
  const std::string request = NextRequest();
  ASSERT_NE(request.find("Range: bytes=" + std::to_string(at) + "-\r\n"), std::string::npos) << request;
  Answer(Header("206 Partial", "Content-Range: bytes " + std::to_string(at) + "-524287/524288\r\n") +
         task_.content.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at)));
  EXPECT_TRUE(task_.IsDownloadComplete());
  EXPECT_TRUE(task_.bad_blocks.empty());
  // A cut after some payload counts neither as a hold-off nor as a retry. The closing test further
  // down covers an answer that brings no payload.
  EXPECT_TRUE(task_.hold_offs.empty());
  EXPECT_TRUE(task_.retries.empty());
  // The source's run of failures ends with the first payload of each of the five answers.
  EXPECT_EQ(task_.deliveries, 5);
}

TEST_F(HttpPeerTest, an_answer_that_stalls_past_its_time_limit_keeps_the_part_of_a_block_it_brought) {
  task_.WantOnly({4});
  RefPtr<TPeerId> source = Source();
  ASSERT_TRUE(peer_->Connect(source.get()));
  const std::int64_t start = 4 * kPieceLength;
  ASSERT_NE(NextRequest().find("Range: bytes=131072-\r\n"), std::string::npos);
  // The piece's first block whole and 3,616 bytes of its second, then nothing.
  const std::int64_t sent = kBlockSize + 3616;
  ASSERT_TRUE(Answer(Header("206 Partial", "Content-Range: bytes 131072-524287/524288\r\n") +
                     task_.content.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(sent))));
  // One second past the limit, since the limit itself still counts as in time.
  AdvanceSeconds(kHttpBodyTimeout + 1);
  EXPECT_FALSE(Pump());
  EXPECT_EQ(peer_->GetStep(), kStepTimedOut);
  EXPECT_EQ(task_.retries, (std::vector<RetryCall>{{kHttpTimeoutRetryCap, std::nullopt}}));
  // The kept part is looked at after the reset because it belongs to the source. It has to outlive
  // the connection for the next request to build on it.
  peer_->Reset();
  // Piece 4 starts at block 131072 / 16384 = 8. Block 8 arrived whole, so the part belongs to
  // block 9.
  EXPECT_EQ(source->Info().kept_part.Block(), start / kBlockSize + 1);
  EXPECT_EQ(source->Info().kept_part.Size(), 3616u);

  // The next connection asks from the first byte missing, and the piece is whole and right.
  ASSERT_TRUE(peer_->Connect(source.get()));
  // 131072 + 16384 + 3616 = 151072, which is inside block 9. The 12768 bytes sent from here
  // complete that block together with the kept 3616.
  const std::int64_t at = start + sent;
  const std::string request = NextRequest();
  ASSERT_NE(request.find("Range: bytes=" + std::to_string(at) + "-\r\n"), std::string::npos) << request;
  Answer(Header("206 Partial", "Content-Range: bytes " + std::to_string(at) + "-524287/524288\r\n") +
         task_.content.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(start + kPieceLength - at)));
  EXPECT_TRUE(task_.IsDownloadComplete());
  EXPECT_TRUE(task_.bad_blocks.empty());
}

TEST_F(HttpPeerTest, an_answer_that_ends_before_any_byte_of_the_body_is_a_failure_that_may_pass) {
  task_.WantOnly({4});
  RefPtr<TPeerId> source = Source();
  struct Case {
    std::string name;
    std::string answer;  // before the server closes
    // What matters is whether the header was complete. An end before or inside it is kNoAnswer,
    // and an end after it without a body byte is kNoPayload.
    WebFailure why;
  } cases[] = {
      {"closed without a byte", "", WebFailure::kNoAnswer},
      {"closed inside the header", "HTTP/1.1 206 Partial\r\nContent-", WebFailure::kNoAnswer},
      {"closed after the header", Header("206 Partial", "Content-Range: bytes 131072-524287/524288\r\n"),
       WebFailure::kNoPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_.retries.clear();
    task_.failures.clear();
    peer_->Reset();
    ASSERT_TRUE(peer_->Connect(source.get()));
    ASSERT_FALSE(NextRequest().empty());
    // The result is not checked, as the peer may end during these pumps or shortly after. The line
    // below covers both.
    Answer(c.answer, true);
    EXPECT_TRUE(PumpUntilEnded());
    EXPECT_EQ(task_.retries, (std::vector<RetryCall>{{kHttpTimeoutRetryCap, std::nullopt}}));
    EXPECT_EQ(task_.failures, std::vector<WebFailure>{c.why});
    EXPECT_TRUE(task_.hold_offs.empty());
    // No new connection of its own: the task asks again after the delay.
    EXPECT_EQ(listener_.Accept(), nullptr);
  }
}

// With a length the fetch ends once that many bytes are in. Without one the close marks the end,
// so a body closed early can be told apart only when a length was given.
TEST_F(HttpPeerTest, fetches_into_memory_to_the_length_or_to_the_close) {
  struct Case {
    std::string name;
    std::string lines;
    bool close;
    bool complete;
    // What the source reports afterwards: the announced length even if the body fell short, 0 for
    // a refused length, and a special value when none was given. The refused length is 64 MiB plus
    // one byte.
    std::int64_t size;
    std::vector<HoldOff> hold_offs;
  } cases[] = {
      {"length given", "Content-Length: 3000\r\n", false, true, 3000, {}},
      {"no length, closed", "", true, true, kUnknownMemoryBodySize, {}},
      {"length beyond the cap", "Content-Length: 67108865\r\n", false, false, 0, {{true, 60}}},
      {"closed before the length", "Content-Length: 9000\r\n", true, false, 9000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_.hold_offs.clear();
    peer_->Reset();
    RefPtr<TPeerId> torrent = Source("/t.torrent", false);
    torrent->SetMemoryFetch(true);
    torrent->state = 1;
    const int started = task_.metainfo_started;
    ASSERT_TRUE(peer_->Connect(torrent.get()));
    // The task hears of the fetch during Connect, before any answer has come.
    EXPECT_EQ(task_.metainfo_started, started + 1);
    const std::string request = NextRequest();
    // A fetch into memory needs the whole body, so it asks without a range.
    EXPECT_EQ(request.find("Range:"), std::string::npos);
    // The server sends 3000 bytes in all cases. That completes the first two, while the case
    // announcing 9000 stays incomplete when the server closes.
    const std::string body = task_.content.substr(0, 3000);
    Answer(Header("200 OK", c.lines) + body, c.close);
    PumpUntilEnded();
    EXPECT_EQ(torrent->IsWebSourceWithInfo(), c.complete);
    EXPECT_EQ(torrent->FileSize(), c.size);
    if (c.complete) {
      EXPECT_EQ(std::string(torrent->GetMemoryBody()->View()), body);
    }
    EXPECT_EQ(task_.hold_offs, c.hold_offs);
  }
}

TEST_F(HttpPeerTest, reads_no_body_while_the_download_budget_is_used_up) {
  task_.WantOnly({0, 1, 2, 3});
  RefPtr<TPeerId> source = Source();
  ASSERT_TRUE(peer_->Connect(source.get()));
  ASSERT_FALSE(NextRequest().empty());
  // Set after the request has gone out, so that the budget holds back the reading of the answer
  // and not the connection itself.
  task_.budget = 0;
  const std::size_t had = task_.blocks.size();
  // Only what came with the header (one read) may be stored.
  EXPECT_TRUE(Answer(Header("200 OK", "Content-Length: 524288\r\n") + task_.content));
  EXPECT_LE(task_.blocks.size() - had, 2u);
  EXPECT_FALSE(task_.IsDownloadComplete());
  // Far above the size of the file. The same connection has to go on from where it paused, with no
  // byte lost or repeated, as the block checks below show.
  task_.budget = 1 << 30;
  EXPECT_TRUE(WaitFor([&] { return !Pump() || task_.IsDownloadComplete(); }));
  EXPECT_TRUE(task_.IsDownloadComplete());
  EXPECT_TRUE(task_.bad_blocks.empty());
}

TEST_F(HttpPeerTest, a_header_past_its_cap_fails_the_source) {
  RefPtr<TPeerId> source = Source();
  task_.WantOnly({0});
  ASSERT_TRUE(peer_->Connect(source.get()));
  ASSERT_FALSE(NextRequest().empty());
  // The lines added to this text are all well formed, but the empty line that ends a header does
  // not come, so the cap on its size is what has to stop the peer.
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() < kMaxHttpHeaderBytes + 4096) endless += "X-Filler: " + std::string(100, 'f') + "\r\n";
  Answer(endless);
  EXPECT_TRUE(PumpUntilEnded());
  EXPECT_EQ(task_.hold_offs, (std::vector<HoldOff>{{true, 60}}));
}

TEST_F(HttpPeerTest, a_size_other_than_the_tasks_holds_the_source_off) {
  RefPtr<TPeerId> source = Source("/dir/file.bin", false);
  task_.WantOnly({0});
  ASSERT_TRUE(peer_->Connect(source.get()));
  ASSERT_FALSE(NextRequest().empty());
  // One byte more than the task's 524288. A different size means a different file, so the source
  // is held off before any of its data is used.
  EXPECT_FALSE(Answer(Header("200 OK", "Content-Length: 524289\r\n")));
  EXPECT_EQ(task_.hold_offs, (std::vector<HoldOff>{{true, 60}}));
  EXPECT_EQ(task_.failures, std::vector<WebFailure>{WebFailure::kSizeMismatch});
  // 2 * 15 = 30 blocks were marked present at the start, and nothing has been added to them.
  EXPECT_TRUE(task_.blocks.size() == static_cast<std::size_t>(2 * (kPieceCount - 1)));
}

TEST_F(HttpPeerTest, times_out_by_the_header_the_body_and_the_rate) {
  struct Case {
    std::string name;
    bool header_sent;
    // A rate from 1 to 2047 bytes a second doubles the limit, before the header from 15 to 30
    // seconds and after it from 30 to 60. A rate of 0 does not count as slow, and 2048 is already
    // fast.
    std::int32_t rate;
    std::int64_t limit;
  } cases[] = {
      {"before the header", false, 0, 15},      {"after the header", true, 0, 30}, {"slow source", true, 2047, 60},
      {"slow before the header", false, 1, 30}, {"fast source", true, 2048, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_.hold_offs.clear();
    task_.retries.clear();
    // Without clearing these, pieces marked present in the round before would still count when
    // WantOnly runs again.
    task_.had.clear();
    task_.blocks.clear();
    task_.WantOnly({4});
    peer_->Reset();
    RefPtr<TPeerId> source = Source();
    ASSERT_TRUE(peer_->Connect(source.get()));
    ASSERT_FALSE(NextRequest().empty());
    if (c.header_sent) {
      ASSERT_TRUE(Answer(Header("206 Partial", "Content-Range: bytes 131072-524287/524288\r\n")));
    }
    // Set by hand after the pumps that took the answer, so that the time-out check sees exactly
    // this rate.
    peer_->IoCounters().download_rate = c.rate;
    AdvanceSeconds(c.limit);
    // Exactly at the limit the peer is still going, and the one second added below ends it. The
    // two checks together fix the limit to the second.
    EXPECT_TRUE(Pump());
    EXPECT_TRUE(task_.hold_offs.empty());
    AdvanceSeconds(1);
    EXPECT_FALSE(Pump());
    EXPECT_EQ(peer_->GetStep(), kStepTimedOut);
    EXPECT_TRUE(task_.hold_offs.empty());
    EXPECT_EQ(task_.retries, (std::vector<RetryCall>{{kHttpTimeoutRetryCap, std::nullopt}}));
    EXPECT_EQ(task_.failures.back(), WebFailure::kTimedOut);
    // The blocks asked of this connection are given up when it times out, so none stays assigned
    // to a peer that has ended.
    EXPECT_TRUE(peer_->Outstanding().empty());
  }
}

}  // namespace
}  // namespace engine::peers
