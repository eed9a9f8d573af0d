// SPDX-License-Identifier: MIT
#include "telemetry/data_upload.hpp"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/machine_id.hpp"
#include "telemetry/report.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/telemetry/recording_client.hpp"

namespace telemetry {
namespace {

// Tests the way of a report from its formatted body through the process-wide queue to the upload
// thread, which adds records to a client and submits them. The formatting and counter tests need
// no thread. The fixture tests run one against a recording client, and ShutdownDataUpload gives
// them a fixed point: it returns after the queued records were posted, so counts read afterwards
// are final. A hook can hold one pass of the thread to test reports made during shutdown.
DataUploadTexts EventTexts(const std::string& errormsg) {
  StatisticsReport r;
  r.errormsg = errormsg;
  return RecordTexts(r, DeltaCounters::Deltas{});
}

// The fields are game id, app version, g version and channel, in that order. The DVersion in the
// expected body does not come from here.
const DataUploadIdentity kIdentity{"100002600", "1.0.0.1", "d2015.01.06.10", "1"};

TEST(FormatDataUploadBody, writes_the_twenty_three_members_of_an_event) {
  // Compared as text, so member order counts too. Numbers go out as quoted strings, with "0" for
  // zero, while an unset text such as Progress is empty.
  EXPECT_EQ(FormatDataUploadBody(kIdentity, EventTexts("x")),
            ",\"DVersion\":\"1.8\",\"GameID\":\"100002600\",\"AppVersion\":\"1.0.0.1\",\"GVersion\":\"d2015.01.06.10\","
            "\"Dchannel\":\"1\",\"Serverip\":\"\",\"Httpresult\":\"\",\"Totaltime\":\"0\",\"Intime\":\"0\","
            "\"Totalbytes\":\"0\",\"Intotalbytes\":\"0\",\"Averagespeed\":\"0\",\"Progress\":\"\","
            "\"Httptotalbytes\":\"0\",\"Inhttptotalbytes\":\"0\",\"Httpaveragespeed\":\"0\",\"P2ptotalbytes\":\"0\","
            "\"Inp2ptotalbytes\":\"0\",\"P2paveragespeed\":\"0\",\"Corruptpakid\":\"0\",\"Filename\":\"\",\"Url\":\"\","
            "\"Errormsg\":\"x\"");
}

TEST(FormatDataUploadBody, keeps_hostile_texts_inside_their_members) {
  StatisticsReport r;
  // Without escaping, the first quote would end Filename and the rest would be read as a separate
  // MachId member.
  r.filename = "a\",\"MachId\":\"forged";
  r.url = "http://h/p\\q";
  r.errormsg = "修复次数：2\n";
  // The largest 64-bit and 32-bit values: a detour through a signed type or a double would change
  // their digits.
  r.totalbytes = 18446744073709551615ull;
  r.corruptpakid = 4294967295u;
  // The body starts with a comma because it is meant to follow other members; substr(1) drops it
  // so that the braces make a valid object.
  const std::string object = "{" + FormatDataUploadBody(kIdentity, RecordTexts(r, {})).substr(1) + "}";
  Json::Value parsed;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(object.data(), object.data() + object.size(), &parsed, &errors)) << errors;
  EXPECT_EQ(parsed.size(), 23u);
  EXPECT_FALSE(parsed.isMember("MachId"));
  EXPECT_EQ(parsed["Filename"].asString(), r.filename);
  EXPECT_EQ(parsed["Url"].asString(), r.url);
  EXPECT_EQ(parsed["Errormsg"].asString(), r.errormsg);
  EXPECT_EQ(parsed["Totalbytes"].asString(), "18446744073709551615");
  EXPECT_EQ(parsed["Corruptpakid"].asString(), "4294967295");
}

TEST(DeltaCounters, give_the_rise_since_the_last_non_zero_total) {
  struct Step {
    std::uint64_t total;
    std::uint64_t delta;
  };
  // A total of 0 is not remembered: after 250 and 0, the total 50 is still compared with 250 and
  // gives 0 instead of 50. The lower total is then the new base, so 80 gives 30, and a repeated 80
  // gives 0.
  const Step steps[] = {{100, 100}, {250, 150}, {0, 0}, {50, 0}, {80, 30}, {80, 0}};
  DeltaCounters counters;
  for (const Step& s : steps) {
    const auto d = counters.Apply(static_cast<std::uint32_t>(s.total), s.total, s.total, s.total);
    EXPECT_EQ(d.time, s.delta) << s.total;
    EXPECT_EQ(d.bytes, s.delta) << s.total;
    EXPECT_EQ(d.http_bytes, s.delta) << s.total;
    EXPECT_EQ(d.p2p_bytes, s.delta) << s.total;
  }
  // The four totals are remembered apart.
  const auto d = counters.Apply(0, 0, 90, 0);
  // The HTTP total rises from 80 to 90, while the zero totals passed beside it give no rise.
  EXPECT_EQ(d.http_bytes, 10u);
  EXPECT_EQ(d.bytes, 0u);
}

// Holds the upload thread once, in the next pass after `Arm`, between its checks until a stop is
// requested; then runs `during_stop` there and lets the pass go on.
class PauseBetweenChecks final : public UploadPassHook {
 public:
  void BetweenChecks(DataUpload& thread) override {
    {
      // The lock ends with this block, before the wait for a stop. WaitPaused needs the mutex to
      // see paused_, and the test requests the stop only after WaitPaused has returned, so keeping
      // the lock would stall both sides until a timeout.
      std::lock_guard lock(mutex_);
      if (!armed_) return;
      armed_ = false;
      paused_ = true;
      cv_.notify_all();
    }
    // Bounded: a stop that never comes fails the test rather than hanging it.
    (void)test_support::WaitFor([&] { return thread.ShouldStop(); }, 10000);
    if (during_stop) during_stop();
  }
  // Does not reset paused_, so one object serves one pause: after that, WaitPaused would return
  // true at once.
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // The predicate also covers a pass that paused before this call. False means that no armed pass
  // came by within ten seconds.
  bool WaitPaused() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return paused_; });
  }

  // Called on the upload thread without the mutex, so it must be set before the hook is armed.
  std::function<void()> during_stop;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool paused_ = false;
};

class UploadThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The client is released first: a post that is still held would keep the upload thread from
    // ending, and the shutdown waits for that thread.
    client_.Hold(false);
    ShutdownDataUpload();
    // A record left behind would be posted with a later session's batch.
    std::size_t left = 0;
    while (DataUploadQueue().Pop()) ++left;
    EXPECT_EQ(left, 0u) << "records were left in the queue after shutdown";
  }
  bool Collect(const char* app_version = "1.0.0.1", UploadPassHook* hook = nullptr) {
    return CollectDataUpload("/nonexistent/dataupload.tvconf", "100002600", app_version, "d2015.01.06.10", "1",
                             &client_, hook);
  }
  std::vector<std::string> AddedCodes() {
    std::vector<std::string> codes;
    for (const auto& r : client_.added()) codes.push_back(r.code);
    return codes;
  }

  test_support::ManualClockSource clock_;
  // Holds the address of clock_, so it must be declared after it: members are destroyed in reverse
  // order, and the scope has to end before its clock does.
  test_support::ScopedClockSource scoped_clock_{&clock_};
  test::RecordingClient client_;
};

TEST_F(UploadThreadTest, hands_reports_over_and_posts_them_as_a_batch) {
  ReportEvent("11010000", "before start", 7);  // no thread yet: dropped
  ASSERT_TRUE(Collect());
  EXPECT_FALSE(Collect());  // one upload thread per process
  EXPECT_EQ(ProcessMachineIdCache().Get(), "0x34113400, 0x4489CDAB");
  ReportEvent("11010000", "", 7);
  ReportFileEvent("11080000", "part1.bin", "");
  // The two records may go out in one post or in two, so the wait is for the record count and not
  // for an exact number of submits.
  ASSERT_TRUE(test_support::WaitFor([&] { return client_.submits() > 0 && client_.submitted_records() == 2; }));
  const auto added = client_.added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].code, "11010000");
  EXPECT_EQ(added[0].value, 7);
  EXPECT_EQ(added[1].code, "11080000");
  EXPECT_NE(added[1].body.find("\"Filename\":\"part1.bin\""), std::string::npos);
  ShutdownDataUpload();
  ReportEvent("11010000", "after stop", 0);  // dropped again
  EXPECT_EQ(client_.added().size(), 2u);
}

TEST_F(UploadThreadTest, drops_every_report_while_the_identity_is_incomplete) {
  // The thread starts even with an empty app version; it is the reports that are dropped.
  ASSERT_TRUE(Collect(""));
  EXPECT_EQ(UploadThreadMachineId(), std::string());  // boxes then show no parentheses
  for (int i = 0; i < 5; ++i) ReportEvent("11030000", "", 0);
  ShutdownDataUpload();
  EXPECT_TRUE(client_.added().empty());
  EXPECT_EQ(client_.submits(), 0);
}

TEST_F(UploadThreadTest, shutdown_returns_after_every_queued_record_was_posted) {
  ASSERT_TRUE(Collect());
  for (int i = 0; i < 5; ++i) ReportEvent("11050000", std::to_string(i), 0);
  ShutdownDataUpload();
  EXPECT_EQ(client_.added().size(), 5u);
  // The passes may split the five records in different ways, so only a lower bound holds for the
  // submits, while the record count is exact.
  EXPECT_GE(client_.submits(), 1);
  EXPECT_EQ(client_.submitted_records(), 5u);
}

// The last reports come right before the program ends: one made while a pass stands between its
// look at the stop request and its look at the queue, and one made while the shutdown waits for
// the thread, are both posted before the thread ends.
TEST_F(UploadThreadTest, shutdown_posts_the_reports_made_while_a_pass_is_between_its_checks) {
  PauseBetweenChecks pause;
  pause.during_stop = [] { ReportEvent("11990501", "during shutdown", 0); };
  ASSERT_TRUE(Collect("1.0.0.1", &pause));
  pause.Arm();
  ASSERT_TRUE(pause.WaitPaused());
  ReportEvent("11040000", "before shutdown", 0);
  // Requests the stop that the hook is waiting for. The hook then makes its own report while this
  // call waits for the thread.
  ShutdownDataUpload();
  // The order is fixed: the first record was queued before the stop was requested, the second
  // after it.
  EXPECT_EQ(AddedCodes(), (std::vector<std::string>{"11040000", "11990501"}));
  EXPECT_EQ(client_.submitted_records(), 2u);
}

// A record handed to a thread that has ended would wait in the process-wide queue for a later
// session's batch.
TEST_F(UploadThreadTest, a_thread_that_has_ended_refuses_records) {
  // The test drives its own thread object, so that it can call AddRecord directly on one that was
  // stopped.
  DataUpload upload(&client_);
  upload.SetConfigPath("/nonexistent/dataupload.tvconf");
  upload.SetIdentity(kIdentity.game_id.c_str(), kIdentity.app_version.c_str(), kIdentity.g_version.c_str(),
                     kIdentity.channel.c_str());
  ASSERT_TRUE(upload.Start("CollectDataUpload"));
  ASSERT_TRUE(upload.Stop());
  upload.AddRecord("11040000", EventTexts("after the end"), 0);
  EXPECT_EQ(DataUploadQueue().Pop(), nullptr);
}

// A post in progress (a slow or dead server) holds up no reporter.
TEST_F(UploadThreadTest, reporters_do_not_wait_for_a_post_in_progress) {
  // Set before the thread starts, so that the very first post is held.
  client_.Hold(true);
  ASSERT_TRUE(Collect());
  ReportEvent("11050000", "first", 0);
  ASSERT_TRUE(client_.WaitSubmitting());
  std::atomic<int> done{0};
  std::thread reporter([&] {
    for (int i = 0; i < 10; ++i) {
      ReportEvent("11050000", "while posting", 0);
      ++done;
    }
  });
  // This must not be an ASSERT: returning early would destroy a joinable std::thread, which
  // terminates the program. The client is released before the join, so a blocked reporter could
  // still finish.
  EXPECT_TRUE(test_support::WaitFor([&] { return done.load() == 10; }));
  client_.Hold(false);
  reporter.join();
  ShutdownDataUpload();
  EXPECT_EQ(client_.added().size(), 11u);
}

TEST_F(UploadThreadTest, reports_from_many_threads_all_arrive_once) {
  ASSERT_TRUE(Collect());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        StatisticsReport r;
        r.code = "11050000";
        r.totalbytes = static_cast<std::uint64_t>(t * 1000 + i);
        // Names each report uniquely, for example "3:7" for the eighth report of the fourth
        // thread.
        r.errormsg = std::to_string(t) + ":" + std::to_string(i);
        ReportStatistics(r);
      }
    });
  }
  // The reporters must finish before the shutdown, since reports made after the thread has ended
  // are dropped.
  for (auto& th : threads) th.join();
  ShutdownDataUpload();
  const auto added = client_.added();
  ASSERT_EQ(added.size(), 400u);
  std::vector<std::string> seen;
  for (const auto& r : added) {
    const auto at = r.body.find("\"Errormsg\":\"");
    ASSERT_NE(at, std::string::npos);
    // Errormsg is the last member of the body, so the rest of the text from here identifies the
    // report.
    seen.push_back(r.body.substr(at));
  }
  std::sort(seen.begin(), seen.end());
  // std::unique finds only neighbouring duplicates, hence the sort. With 8 times 50 records and no
  // two alike, each report arrived once.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace telemetry
