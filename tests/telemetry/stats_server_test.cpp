// SPDX-License-Identifier: MIT
// The statistics client and the upload thread against the server double of tools/stats_server,
// started on a free loopback port for each test.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/data_statistics.hpp"
#include "telemetry/data_upload.hpp"
#include "telemetry/report.hpp"
#include "telemetry/telemetry_config.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/telemetry/fake_system_facts.hpp"

namespace telemetry {
namespace {

// Runs the real statistics client, and in the later tests the upload thread, against a local
// server process and judges them by what that server recorded. A fixture starts the server, writes
// an INI that points the client at its URLs and holds faked system facts; the path in each URL
// chooses how the server behaves. Tests then add or report records, submit them, and read the
// request log back as JSON. The INI has to be written before a submit, and the upload tests must
// stop the thread before they count what arrived.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // A parse error marks the test as failed but does not stop it, so the caller still receives a
  // value and goes on with its own checks.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
  return v;
}

// The server double; it records every request it gets as one JSON line.
class StatsServer {
 public:
  explicit StatsServer(const std::string& work) : record_(work + "/requests.jsonl") {
    process_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        test_support::kPython, std::string(PROJECT_TOOLS_DIR) + "/stats_server/stats_server.py", "--record", record_,
        "--slow-seconds", "5"});
    // The server prints its port once it has one, and nothing can build a URL before that line
    // arrives.
    const auto line = process_->ReadLine(10000);
    if (!line || line->rfind("PORT ", 0) != 0) {
      // A constructor cannot use the ASSERT macros, because they return a value, so the failure is
      // recorded by hand and `port_` stays 0.
      ADD_FAILURE() << "the server double did not start";
      return;
    }
    // Skips the five characters of `PORT `, so `PORT 40001` gives 40001.
    port_ = std::stoi(line->substr(5));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Reads the whole log afresh on each call, so the result also holds the requests of earlier
  // steps in the same test. Compare sizes or filter by path to find the new ones.
  std::vector<Json::Value> Requests() const {
    std::vector<Json::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(ParseJson(line));
    return out;
  }

 private:
  std::string record_;
  std::unique_ptr<test_support::ChildProcess> process_;
  int port_ = 0;
};

// Forwards to a client and counts the batches it was asked to post.
class CountingClient final : public IDataStatisticsUser {
 public:
  // Keeps only a reference, so the wrapped client must outlive this object.
  explicit CountingClient(IDataStatisticsUser& inner) : inner_(inner) {}
  int SubmitEventInst(const char* c, const char* b, const std::int32_t* f) override {
    return inner_.SubmitEventInst(c, b, f);
  }
  int SubmitEventUpdt(const char* c, const char* b, const std::int32_t* f) override {
    return inner_.SubmitEventUpdt(c, b, f);
  }
  int SubmitEventDownload(const char* c, const char* b, const std::int32_t* f) override {
    return inner_.SubmitEventDownload(c, b, f);
  }
  void SetConfigPath(const char* path) override { inner_.SetConfigPath(path); }
  void SetSessionId(const char* id) override { inner_.SetSessionId(id); }
  int AddData(const char* c, const char* b, const std::int32_t* v) override { return inner_.AddData(c, b, v); }
  int SubmitEvents() override {
    // The count goes up after the inner call has returned. A test that sees `submits` reach 1
    // therefore knows that the post is over, not merely begun.
    const int result = inner_.SubmitEvents();
    ++submits;
    return result;
  }
  int GetMachineId(char* buffer, const std::uint32_t* size) override { return inner_.GetMachineId(buffer, size); }
  // Atomic because the upload thread raises it while the test thread polls it.
  std::atomic<int> submits{0};

 private:
  IDataStatisticsUser& inner_;
};

// A port that nobody listens on: a server that is down.
std::string DownUrl() { return "http://127.0.0.1:1/launchersubmit/eventListSubmit"; }

// Builds the body of one record. The four product values are fixed, so every entry carries GameID
// 100002600, and only the message and the file name tell records apart.
std::string Body(const std::string& errormsg, const std::string& filename = "") {
  StatisticsReport r;
  r.errormsg = errormsg;
  r.filename = filename;
  return FormatDataUploadBody({"100002600", "1.0.0.1", "d2015.01.06.10", "1"}, RecordTexts(r, {}));
}

// Google Test builds a new fixture object for each test, so each one gets its own server, client
// and sandbox. No batch, sequence number or logged request carries over between tests through
// these members.
class StatsServerTest : public test_support::SandboxedTest {
 protected:
  // The shipped INI's shape with the given URLs.
  void WriteIni(const std::vector<std::string>& batch_urls, const std::vector<std::string>& event_urls = {}) {
    std::string ini = "[SubmitEventDownload]\n";
    // The first key has no number and the next ones count from 1: `SubmitUrl`, `SubmitUrl1`,
    // `SubmitUrl2`.
    for (std::size_t i = 0; i < event_urls.size(); ++i)
      ini += (i == 0 ? std::string("SubmitUrl") : "SubmitUrl" + std::to_string(i)) + "=" + event_urls[i] + "\n";
    // These keyword lists belong to the single-event section opened above, so they must be written
    // before the next section header.
    ini += "InputDataKeyWord=DVersion;GameID;GVersion;AppVersion\nSubmitDataKeyWord=MachId;Mac;OS\n";
    ini += "[SubmitEventDownloadSeveral]\n";
    for (std::size_t i = 0; i < batch_urls.size(); ++i)
      ini += (i == 0 ? std::string("SubmitUrl") : "SubmitUrl" + std::to_string(i)) + "=" + batch_urls[i] + "\n";
    // Tests call this again between submits to switch servers, and rely on the same client using
    // the new URLs for its next batch.
    test_support::WriteFile(sandbox_ / kDefaultConfigName, ini);
  }
  // The value is passed as a pointer to this function's own parameter, which is valid only during
  // the call.
  int Add(const std::string& code, const std::string& body, std::int32_t value = 0) {
    return client_->AddData(code.c_str(), body.c_str(), &value);
  }

  // The members are built in this order: the server needs the sandbox of the base class for its
  // log, and the client needs `facts_`.
  StatsServer server_{sandbox_.path()};
  std::shared_ptr<test::FakeSystemFacts> facts_ = std::make_shared<test::FakeSystemFacts>();
  std::unique_ptr<IDataStatisticsUser> client_ = CreateDataStatistics(facts_, sandbox_.path() + "/");
};

TEST_F(StatsServerTest, a_batch_arrives_with_the_identity_members_of_every_entry) {
  WriteIni({server_.Url("/ok/launchersubmit/eventListSubmit")});
  client_->SetSessionId("ABCD1234");
  // The value 7 asks for the CPU, memory and video card members in this entry. The next one uses
  // the default 0 and must come out without hardware data.
  ASSERT_EQ(Add("11010000", Body(""), 7), kStatOk);
  ASSERT_EQ(Add("11100003", Body("修复次数：1", "part 2.bin")), kStatOk);
  EXPECT_EQ(client_->SubmitEvents(), kStatOk);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json::Value& r = requests[0];
  EXPECT_EQ(r["reply"]["error"].asInt(), 0) << r["reply"].toStyledString();
  EXPECT_EQ(r["content_type"].asString(), "application/x-www-form-urlencoded");
  // Chinese text travels as \u escapes inside the ASCII JSON.
  EXPECT_NE(r["fields"]["data"].asString().find("\\u4fee\\u590d"), std::string::npos);
  const Json::Value& batch = r["batch"];
  ASSERT_EQ(batch.size(), 2u);
  // The identity members are added by the client, not by `Body`, so every entry is checked for
  // them. `Sequence` starts at 0 and follows the order of adding, which here equals the index.
  for (Json::ArrayIndex i = 0; i < batch.size(); ++i) {
    const Json::Value info = ParseJson(batch[i]["info"].asString());
    EXPECT_EQ(info["MachId"].asString(), "341134004489CDAB");
    EXPECT_EQ(info["Mac"].asString(), facts_->mac_list);
    EXPECT_EQ(info["OS"].asString(), "999642");
    EXPECT_EQ(info["Sessionid"].asString(), "ABCD1234");
    EXPECT_EQ(info["Sequence"].asUInt64(), i);
    EXPECT_EQ(info["GameID"].asString(), "100002600");
  }
  const Json::Value start = ParseJson(batch[0]["info"].asString());
  EXPECT_EQ(batch[0]["code"].asString(), "11010000");
  EXPECT_TRUE(start.isMember("CPU") && start.isMember("Memory") && start.isMember("Video_Card"));
  const Json::Value repaired = ParseJson(batch[1]["info"].asString());
  EXPECT_FALSE(repaired.isMember("CPU"));
  EXPECT_EQ(repaired["Errormsg"].asString(), "修复次数：1");
  EXPECT_EQ(repaired["Filename"].asString(), "part 2.bin");
}

TEST_F(StatsServerTest, duplicates_are_dropped_and_records_past_twenty_are_refused) {
  WriteIni({server_.Url("/ok/launchersubmit/eventListSubmit")});
  // A repeated record still returns kStatOk although it is not stored. Three equal ones and one
  // other make the two entries counted below.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Add("11050000", Body("same")), kStatOk);
  ASSERT_EQ(Add("11050000", Body("other")), kStatOk);
  EXPECT_EQ(client_->SubmitEvents(), kStatOk);

  std::vector<int> results;
  // The bodies differ by number so that none is dropped as a duplicate. The first 20 fill the
  // batch, and the last 5 are refused without harming what is already in it.
  for (int i = 0; i < 25; ++i) results.push_back(Add("11050000", Body(std::to_string(i))));
  EXPECT_EQ(std::vector<int>(results.begin(), results.begin() + 20), std::vector<int>(20, kStatOk));
  EXPECT_EQ(std::vector<int>(results.begin() + 20, results.end()), std::vector<int>(5, kStatBatchFull));
  EXPECT_EQ(client_->SubmitEvents(), kStatOk);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["batch"].size(), 2u);
  EXPECT_EQ(requests[1]["batch"].size(), 20u);
  // Sequence numbers run on across batches.
  EXPECT_EQ(ParseJson(requests[1]["batch"][0]["info"].asString())["Sequence"].asUInt64(), 2u);
}

TEST_F(StatsServerTest, a_url_that_fails_falls_through_to_the_next) {
  // `reached` lists the paths the server logged. A URL that is down leaves no trace there, so {"",
  // "/ok/b"} reaches only /ok/b.
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // "" stands for a server that is down
    int result;
    std::vector<std::string> reached;
  };
  // Success depends on the `error` member of the answer, not on the HTTP status, as the status 500
  // case shows. URLs are tried in order until one succeeds, and the batch fails only when none
  // does.
  const Case cases[] = {
      {"error answer, then ok", {"/error/a", "/ok/b"}, kStatOk, {"/error/a", "/ok/b"}},
      {"down, then ok", {"", "/ok/b"}, kStatOk, {"/ok/b"}},
      {"first ok stops the loop", {"/ok/a", "/ok/b"}, kStatOk, {"/ok/a"}},
      {"status 500 with error 0 counts", {"/status500/a"}, kStatOk, {"/status500/a"}},
      {"all fail", {"/error/a", ""}, kStatFailed, {"/error/a"}},
  };
  // The log grows from case to case, so `seen` marks where the current case begins: the first case
  // logs two requests, and the second starts reading at index 2.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    std::vector<std::string> urls;
    for (const std::string& p : c.paths) urls.push_back(p.empty() ? DownUrl() : server_.Url(p));
    WriteIni(urls);
    // The case name serves as the message, which makes the record of each case different.
    ASSERT_EQ(Add("11050000", Body(c.name)), kStatOk) << c.name;
    EXPECT_EQ(client_->SubmitEvents(), c.result) << c.name;
    const auto requests = server_.Requests();
    std::vector<std::string> reached;
    for (std::size_t i = seen; i < requests.size(); ++i) reached.push_back(requests[i]["path"].asString());
    // Taken before the extra submit below. If that submit posted anything, the request would turn
    // up in the next case's `reached` and fail it.
    seen = requests.size();
    EXPECT_EQ(reached, c.reached) << c.name;
    // The batch is gone whatever the outcome.
    EXPECT_EQ(client_->SubmitEvents(), kStatFailed) << c.name;
  }
}

TEST_F(StatsServerTest, a_slow_server_is_given_up_after_the_time_out) {
  WriteIni({server_.Url("/slow/a")});
  ASSERT_EQ(Add("11050000", Body("slow")), kStatOk);
  // The double answers "error":0 after 5 s; the client stops waiting after 3 s.
  EXPECT_EQ(client_->SubmitEvents(), kStatFailed);
}

TEST_F(StatsServerTest, single_events_and_the_device_inventory_post_their_forms_at_once) {
  WriteIni({}, {server_.Url("/ok/launchersubmit/eventInfoSubmit")});
  // Appends two sections to the INI just written, so it must come after `WriteIni`, which would
  // overwrite them. The two URLs differ in path, which lets the log show which section was used.
  test_support::WriteFile(sandbox_ / kDefaultConfigName,
                          test_support::ReadFile(sandbox_ / kDefaultConfigName) +
                              "[SubmitDeviceInfo]\nSubmitUrl=" + server_.Url("/ok/device") +
                              "\nInputDataKeyWord=GameID\n[SubmitEventInst]\nSubmitUrl=" + server_.Url("/ok/inst") +
                              "\n");
  const std::int32_t flags = kValueCpu;
  EXPECT_EQ(client_->SubmitEventDownload("11010000", Body("").c_str(), &flags), kStatOk);
  // A code with form separators cannot add fields of its own.
  EXPECT_EQ(client_->SubmitEventInst("1101&x=1", Body("").c_str(), nullptr), kStatFailed);
  // The code "0" takes the device section instead of the event section: the request arrives at
  // /ok/device and has no `code` field.
  EXPECT_EQ(client_->SubmitEventInst("0", Body("").c_str(), nullptr), kStatOk);
  // The body names only GameID, while the section's input list also asks for DVersion, GVersion
  // and AppVersion. The call is turned down before anything is sent, so four calls leave three
  // requests.
  EXPECT_EQ(client_->SubmitEventDownload("11010000", ",\"GameID\":\"1\"", nullptr), kStatInputKeyword);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["path"].asString(), "/ok/launchersubmit/eventInfoSubmit");
  EXPECT_EQ(requests[0]["fields"]["code"].asString(), "11010000");
  const Json::Value event = ParseJson(requests[0]["fields"]["info"].asString());
  EXPECT_TRUE(event.isMember("CPU"));
  // Sequence numbers belong to batch entries; a single event goes out without one.
  EXPECT_FALSE(event.isMember("Sequence"));
  EXPECT_FALSE(event.isMember("Extra_Err_Msg"));  // the download event does not look for the selection file

  // The `&x=1` must arrive escaped inside the code. Unescaped, it would show up here as a third
  // field named x.
  EXPECT_EQ(requests[1]["fields"].getMemberNames(), (std::vector<std::string>{"code", "info"}));
  EXPECT_EQ(requests[1]["fields"]["code"].asString(), "1101&x=1");
  EXPECT_EQ(requests[1]["reply"]["error"].asInt(), 2);  // the double refuses such a code

  EXPECT_EQ(requests[2]["path"].asString(), "/ok/device");
  EXPECT_EQ(requests[2]["fields"].getMemberNames(), std::vector<std::string>{"info"});
  const Json::Value device = ParseJson(requests[2]["fields"]["info"].asString());
  EXPECT_EQ(device["Extra_Err_Msg"].asString(), kSystemInfoKeysMissing);
  EXPECT_EQ(device["Mac_Address"].asString(), facts_->mac_list);
  // The checks below go by index, so the order of the modules is fixed too: hardware, then
  // software, then system.
  ASSERT_EQ(device["Client_Info"].size(), 3u);
  EXPECT_EQ(device["Client_Info"][0]["Module"].asString(), "pt_hardware");
  EXPECT_EQ(device["Client_Info"][0]["MachId"].asString(), "341134004489CDAB");
  EXPECT_EQ(device["Client_Info"][1]["Office_Software"][0]["Name"].asString(), "Editor");
  EXPECT_EQ(device["Client_Info"][2]["Windows_Code"].asString(), "999642");
}

// The whole path: reports from any thread, the upload thread, the client and the server.
class UploadToServerTest : public StatsServerTest {
 protected:
  void TearDown() override {
    // The upload thread has to be stopped before the queue is drained, or both would take records
    // from it. Some tests have already shut down by then, so a second call must do no harm.
    ShutdownDataUpload();
    // A record left behind would be posted with the next test's batch.
    std::size_t left = 0;
    while (DataUploadQueue().Pop()) ++left;
    EXPECT_EQ(left, 0u) << "records were left in the queue after shutdown";
  }
  // An ASSERT in a helper leaves only the helper, so after a failed start the test body still runs
  // on.
  void Start() {
    ASSERT_TRUE(CollectDataUpload((sandbox_ / kDefaultConfigName).c_str(), "100002600", "1.0.0.1", "d2015.01.06.10",
                                  "1", &counting_));
  }
  // Whether a post to `path` is being held by the slow server.
  bool Waiting(const std::string& path) {
    // The server logs a request it is holding with `waiting` set, so this can be true before any
    // answer is sent.
    for (const auto& r : server_.Requests())
      if (r["path"].asString() == path && r["waiting"].asBool()) return true;
    return false;
  }
  std::size_t Answered(const std::string& path) {
    std::size_t n = 0;
    // The comparison and the member test form the condition of `?:` together, so a line counts
    // only if it has both the right path and a reply.
    for (const auto& r : server_.Requests()) n += r["path"].asString() == path && r.isMember("reply") ? 1 : 0;
    return n;
  }

  // Wraps the client of the base fixture, which is built earlier and destroyed later than this
  // member.
  CountingClient counting_{*client_};
  // Must stand before `scoped_clock_`, which takes its address and, being destroyed first, never
  // points to a dead clock.
  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_clock_{&clock_};
};

TEST_F(UploadToServerTest, a_server_that_is_down_loses_only_that_batch) {
  WriteIni({DownUrl()});
  Start();
  ReportEvent("11030000", "lost with the down server", 0);
  // Lost: the post found nobody.
  ASSERT_TRUE(test_support::WaitFor([&] { return counting_.submits.load() == 1; }));
  // The switch waits until the first submit has been counted. Done earlier, the first batch might
  // find the working server and would not be lost.
  WriteIni({server_.Url("/ok/batch")});
  ReportEvent("11040000", "arrives", 0);
  // The log is read straight after this call with no further waiting, so the shutdown has to
  // deliver the second report before it returns.
  ShutdownDataUpload();
  const auto requests = server_.Requests();
  // One request with one entry shows that the failed batch was neither sent again nor merged into
  // the next.
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0]["batch"].size(), 1u);
  EXPECT_EQ(requests[0]["batch"][0]["code"].asString(), "11040000");
}

TEST_F(UploadToServerTest, a_slow_post_blocks_no_reporter) {
  WriteIni({server_.Url("/slow/batch")});
  Start();
  ReportEvent("11050000", "first", 0);  // lost with the slow server
  // Reporting begins only once the server holds the first post, so the upload thread is known to
  // be busy during the loop below.
  ASSERT_TRUE(test_support::WaitFor([&] { return Waiting("/slow/batch"); }));
  std::atomic<int> done{0};
  std::thread reporter([&] {
    // Twenty different texts fill exactly one batch: none is dropped as a duplicate or refused for
    // lack of room, and one answered post is enough for all of them.
    for (int i = 0; i < 20; ++i) {
      ReportEvent("11050000", "while posting " + std::to_string(i), 0);
      ++done;
    }
  });
  // All reports are taken while the first post is still waiting for the slow server.
  EXPECT_TRUE(test_support::WaitFor([&] { return done.load() == 20; }, 2000));
  // Still no answer to the first post, so the reports were accepted during it and not after it.
  EXPECT_EQ(Answered("/slow/batch"), 0u);
  // The thread must be joined on every path, since destroying a joinable std::thread ends the
  // process. The checks above are therefore EXPECT, which does not return early.
  reporter.join();
  // Written before the shutdown, so that the 20 waiting reports go to the working server and not
  // to the slow one.
  WriteIni({server_.Url("/ok/batch")});
  ShutdownDataUpload();
  std::size_t arrived = 0;
  for (const auto& r : server_.Requests())
    if (r["path"].asString() == "/ok/batch") arrived += r["batch"].size();
  EXPECT_EQ(Answered("/ok/batch"), 1u);
  EXPECT_EQ(arrived, 20u);
}

}  // namespace
}  // namespace telemetry
