// SPDX-License-Identifier: MIT
// An HTTP web source against real servers on loopback. nginx: a file of many pieces fetched
// range by range (read through short gaps, asked anew past long ones), absolute and relative
// redirects followed to the file, 404/500/503 and what they do to the source, and a source that
// slows to a trickle timing out. python3 http.server, which ignores Range and answers 200 with
// the whole file: the wanted pieces arrive, read through from the file's start, and nothing is
// ever stored at a wrong offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/http_peer.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/http_source_task.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using engine::base::RefPtr;
using engine::peers::THttpPeer;
using engine::peers::TPeerId;
using test_support::HoldOffCall;
using test_support::HttpSourceTask;
using test_support::WaitFor;

constexpr std::int32_t kPieceLength = 65536;
constexpr std::int32_t kPieceCount = 24;
// The last piece is short.
constexpr std::int64_t kFileSize = std::int64_t{kPieceLength} * (kPieceCount - 1) + 12345;

class HttpSourceTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    clock_.StartClockThread();
    root_ = sandbox_ / "www";
    std::filesystem::create_directories(root_ + "/files");
    content_ = test_support::SourceContent(kFileSize);
    test_support::WriteFile(root_ + "/files/data.bin", content_);
  }

  void StartNginx(const std::string& extra = "") {
    test_support::NginxOptions options;
    options.root = root_;
    options.extra = extra;
    nginx_ = std::make_unique<test_support::NginxServer>(sandbox_.path(), options);
    ASSERT_TRUE(nginx_->WaitReady());
  }

  RefPtr<TPeerId> Source(const std::string& url) {
    RefPtr<TPeerId> s = TPeerId::InitFromUrl(url);
    EXPECT_TRUE(s->ParseUrl()) << url;
    s->score = engine::peers::kScoreWebSource;
    s->max_connections = 4;
    return s;
  }

  // Connects a fresh peer to `source` and pumps it until it ends or the task has every piece.
  // True when the peer is still going.
  bool Fetch(HttpSourceTask& task, TPeerId* source, int timeout_ms = 20000) {
    peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task));
    if (!peer_->Connect(source)) return false;
    bool alive = true;
    WaitFor(
        [&] {
          alive = peer_->ProcessDownload();
          return !alive || task.IsDownloadComplete();
        },
        timeout_ms);
    return alive;
  }

  void TearDown() override {
    if (peer_) peer_->Reset();
  }

  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_{&clock_};
  std::string root_;
  std::string content_;
  std::unique_ptr<test_support::NginxServer> nginx_;
  RefPtr<THttpPeer> peer_;
};

TEST_F(HttpSourceTest, fetches_a_file_range_by_range_from_nginx) {
  StartNginx();
  // Runs of pieces with short gaps (read through) and long ones (a new ranged request), up to the
  // short last piece.
  const std::set<std::int32_t> wanted = {0, 1, 3, 9, 10, 11, 12, 18, 23};
  HttpSourceTask task(content_, kPieceLength);
  task.WantOnly(wanted);
  RefPtr<TPeerId> source = Source(nginx_->Url("/files/data.bin"));
  Fetch(task, source.get());
  EXPECT_TRUE(task.IsDownloadComplete());
  EXPECT_TRUE(task.bad_blocks.empty());
  EXPECT_TRUE(task.hold_offs.empty());
  EXPECT_EQ(source->FileSize(), kFileSize);
  EXPECT_EQ(std::string(source->GetFileName()), "data.bin");

  // The first request reads through the gap before piece 3; each long gap after that makes a new
  // request for the range its first block starts.
  std::vector<std::string> ranged;
  for (const std::string& line : nginx_->AccessLog()) {
    if (line.find("GET /files/data.bin") == std::string::npos) continue;
    if (line.find("range=\"-\"") == std::string::npos) ranged.push_back(line);
  }
  const std::vector<std::int64_t> starts = {9LL * kPieceLength, 18LL * kPieceLength, 23LL * kPieceLength};
  ASSERT_EQ(ranged.size(), starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_NE(ranged[i].find(" 206 "), std::string::npos) << ranged[i];
    EXPECT_NE(ranged[i].find("range=\"bytes=" + std::to_string(starts[i]) + "-\""), std::string::npos) << ranged[i];
  }
}

TEST_F(HttpSourceTest, follows_absolute_and_relative_redirects_to_the_file) {
  StartNginx(
      "    location = /moved.bin { return 301 /files/data.bin; }\n"
      "    location = /relative.bin { absolute_redirect off; return 302 /files/data.bin; }\n");
  struct Case {
    std::string path;
    std::string target;
  } cases[] = {
      {"/moved.bin", nginx_->Url("/files/data.bin")},  // nginx names host and port itself
      {"/relative.bin", nginx_->Url("/files/data.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpSourceTask task(content_, kPieceLength);
    task.WantOnly({0, 5});
    RefPtr<TPeerId> source = Source(nginx_->Url(c.path));
    EXPECT_FALSE(Fetch(task, source.get()));
    ASSERT_EQ(task.added.size(), 1u);
    EXPECT_EQ(std::string(task.added[0]->url.View()), c.target);
    // The source that redirected waits while its target is tried.
    EXPECT_EQ(task.hold_offs, (std::vector<HoldOffCall>{{true, 60}}));
    EXPECT_EQ(task.failures, std::vector<engine::peers::WebFailure>{engine::peers::WebFailure::kNone});

    Fetch(task, task.added[0].get());
    EXPECT_TRUE(task.IsDownloadComplete());
    EXPECT_TRUE(task.bad_blocks.empty());
    peer_->Reset();
  }
}

TEST_F(HttpSourceTest, server_errors_remove_or_hold_off_the_source) {
  StartNginx(
      "    location = /e500 { return 500; }\n"
      "    location = /e503 { return 503; }\n");
  // A 404 will not change: removed. A 5xx may pass: asked again after a delay of at most 60 s.
  struct Case {
    std::string path;
    std::vector<HoldOffCall> hold_offs;
    std::vector<test_support::RetryCall> retries;
  } cases[] = {
      {"/files/missing.bin", {{false, 60}}, {}},
      {"/e500", {}, {{60, std::nullopt}}},
      {"/e503", {}, {{60, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpSourceTask task(content_, kPieceLength);
    RefPtr<TPeerId> source = Source(nginx_->Url(c.path));
    EXPECT_FALSE(Fetch(task, source.get()));
    EXPECT_EQ(task.hold_offs, c.hold_offs);
    EXPECT_EQ(task.retries, c.retries);
    EXPECT_TRUE(task.blocks.empty());
    peer_->Reset();
  }
}

TEST_F(HttpSourceTest, a_source_that_slows_to_a_trickle_times_out) {
  // The first 100 KiB at full speed, then 50 B/s: no further block arrives.
  StartNginx("    location /slow/ { alias " + root_ + "/files/; limit_rate_after 100k; limit_rate 50; }\n");
  HttpSourceTask task(content_, kPieceLength);
  task.WantOnly({0, 1, 2});
  RefPtr<TPeerId> source = Source(nginx_->Url("/slow/data.bin"));
  peer_ = RefPtr<THttpPeer>::Adopt(new THttpPeer(&task));
  ASSERT_TRUE(peer_->Connect(source.get()));
  // 100 KiB hold six whole blocks.
  const std::size_t had = task.blocks.size();
  ASSERT_TRUE(WaitFor([&] { return !peer_->ProcessDownload() || task.blocks.size() - had >= 6; }));
  ASSERT_EQ(task.blocks.size() - had, 6u);
  EXPECT_TRUE(peer_->ProcessDownload());
  const std::int64_t target = engine::base::EngineNowSeconds() + engine::peers::kHttpBodyTimeout + 1;
  clock_.AdvanceMs(static_cast<std::uint32_t>((engine::peers::kHttpBodyTimeout + 1) * 1000));
  ASSERT_TRUE(WaitFor([&] { return engine::base::EngineNowSeconds() >= target; }));
  EXPECT_FALSE(peer_->ProcessDownload());
  EXPECT_TRUE(task.hold_offs.empty());
  EXPECT_EQ(task.retries, (std::vector<test_support::RetryCall>{{engine::peers::kHttpTimeoutRetryCap, std::nullopt}}));
  EXPECT_EQ(task.failures, std::vector<engine::peers::WebFailure>{engine::peers::WebFailure::kTimedOut});
  EXPECT_TRUE(task.bad_blocks.empty());
}

TEST_F(HttpSourceTest, a_server_that_ignores_ranges_never_puts_data_at_a_wrong_offset) {
  test_support::PythonHttpServer server(root_, sandbox_.path());
  ASSERT_TRUE(server.WaitReady());
  struct Case {
    std::string name;
    std::set<std::int32_t> wanted;
    std::set<std::int32_t> arrived;
    std::vector<HoldOffCall> hold_offs;
  } cases[] = {
      // From the start, and asked at 64 KiB: the 200 is read through to the wanted block.
      {"within the skip window", {0, 2, 3}, {0, 2, 3}, {}},
      {"asked at 64 KiB", {1, 2}, {1, 2}, {}},
      // Past piece 3 a new request asks for a Range; the 200 that comes back is read from its
      // start to piece 12.
      {"deep in the file", {1, 12}, {1, 12}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSourceTask task(content_, kPieceLength);
    task.WantOnly(c.wanted);
    RefPtr<TPeerId> source = Source(server.Url("/files/data.bin"));
    source->Info().file_size = kFileSize;  // so that the first request asks for a Range
    Fetch(task, source.get());
    EXPECT_TRUE(task.bad_blocks.empty());
    std::set<std::int32_t> arrived;
    for (const std::int32_t p : c.wanted) {
      if (task.had.count(p)) arrived.insert(p);
    }
    EXPECT_EQ(arrived, c.arrived);
    EXPECT_EQ(task.hold_offs, c.hold_offs);
    peer_->Reset();
  }
}

}  // namespace
