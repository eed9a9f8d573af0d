// SPDX-License-Identifier: MIT
#include "telemetry/data_statistics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.hpp"
#include "telemetry/json_text.hpp"
#include "telemetry/telemetry_config.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/telemetry/fake_system_facts.hpp"

namespace telemetry {
namespace {

// Tests the statistics client through its public interface, and the batch helpers beneath it by
// direct calls. The fixture writes an INI with both keyword lists into a sandbox folder and
// creates a client on fake machine facts, so a client test starts with a usable configuration and
// nothing queued. Client tests check the result code after each step, because an answer depends on
// the calls before it. Helper tests compare whole outputs, down to member order and line feeds.
const char kShippedKeywords[] =
    "InputDataKeyWord=DVersion;GameID;GVersion;AppVersion\nSubmitDataKeyWord=MachId;Mac;OS\n";
// Carries the four names that InputDataKeyWord lists. The leading comma lets the text follow
// members that were already written, as the expected batch below shows.
const char kGoodBody[] = ",\"DVersion\":\"1.8\",\"GameID\":\"100002600\",\"AppVersion\":\"1.0.0.1\",\"GVersion\":\"g\"";

class StatisticsClientTest : public test_support::SandboxedTest {
 protected:
  // The client gets the sandbox as its program folder, so kDefaultConfigName resolves to the INI
  // written here.
  void SetUp() override {
    WriteIni(std::string("[SubmitEventDownload]\n") + kShippedKeywords);
    client_ = CreateDataStatistics(facts_, sandbox_.path() + "/");
  }
  void WriteIni(const std::string& text) { test_support::WriteFile(sandbox_ / kDefaultConfigName, text); }
  // The pointer refers to this method's own copy of value, so it is valid only until Add returns.
  int Add(const char* code, const char* body, std::int32_t value = 0) { return client_->AddData(code, body, &value); }

  std::shared_ptr<test::FakeSystemFacts> facts_ = std::make_shared<test::FakeSystemFacts>();
  std::unique_ptr<IDataStatisticsUser> client_;
};

TEST_F(StatisticsClientTest, add_data_answers_with_the_documented_results) {
  EXPECT_EQ(client_->AddData(nullptr, kGoodBody, nullptr), kStatFailed);
  EXPECT_EQ(client_->AddData("11010000", nullptr, nullptr), kStatFailed);
  // One of the four input keywords is present and three are missing, which is enough to refuse the
  // record.
  EXPECT_EQ(Add("11010000", ",\"GameID\":\"1\""), kStatInputKeyword);
  EXPECT_EQ(Add("11010000", kGoodBody), kStatOk);
}

TEST_F(StatisticsClientTest, add_data_refuses_records_while_no_ini_exists) {
  test_support::TempDir other;
  client_->SetConfigPath((other / "dataupload.tvconf").c_str());
  EXPECT_EQ(Add("11010000", kGoodBody), kStatNoConfig);
  // Writing the file is all that changes: the same client takes the next record without another
  // SetConfigPath, so a missing INI must not be remembered as a lasting failure.
  test_support::WriteFile(other / "dataupload.tvconf", std::string("[SubmitEventDownload]\n") + kShippedKeywords);
  EXPECT_EQ(Add("11010000", kGoodBody), kStatOk);
}

// The install and update events always use the program folder's INI, and it stays in force.
TEST_F(StatisticsClientTest, an_update_event_replaces_the_configured_ini_path) {
  test_support::TempDir other;
  test_support::WriteFile(other / "dataupload.tvconf", std::string("[SubmitEventDownload]\n") + kShippedKeywords);
  client_->SetConfigPath((other / "dataupload.tvconf").c_str());
  // With the default INI gone, the two paths can be told apart: the next record can only be
  // accepted through the configured file.
  platform::RemoveFile(sandbox_ / kDefaultConfigName);
  EXPECT_EQ(Add("11010000", kGoodBody), kStatOk);
  EXPECT_EQ(client_->SubmitEventUpdt("11010000", kGoodBody, nullptr), kStatFailed);  // no INI in the program folder
  // The configured file still exists, so this answer shows that the path was switched even though
  // the update event itself failed.
  EXPECT_EQ(Add("11010000", kGoodBody), kStatNoConfig);
}

TEST_F(StatisticsClientTest, a_batch_holds_twenty_records_and_takes_more_after_it_was_posted) {
  // The values 0 to 19 keep the twenty records distinct, so the limit is reached without any
  // duplicates among them.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Add("11050000", kGoodBody, i), kStatOk) << i;
  EXPECT_EQ(Add("11050000", kGoodBody), kStatBatchFull);
  // No URL in the INI: the post fails, and the batch is gone all the same.
  EXPECT_EQ(client_->SubmitEvents(), kStatFailed);
  EXPECT_EQ(Add("11050000", kGoodBody), kStatOk);
}

// Refused calls do not count against the batch: a run of bad records must not silence telemetry
// for the rest of the run.
TEST_F(StatisticsClientTest, refused_records_do_not_use_up_the_batch) {
  // Thirty refusals are more than the twenty records a batch holds, so counting them would fill it
  // within this loop.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Add("11050000", ",\"GameID\":\"x\""), kStatInputKeyword);
  EXPECT_EQ(client_->SubmitEvents(), kStatFailed);  // nothing queued
  EXPECT_EQ(Add("11050000", kGoodBody), kStatOk);
}

TEST_F(StatisticsClientTest, submit_with_nothing_queued_posts_nothing) {
  EXPECT_EQ(client_->SubmitEvents(), kStatFailed);
}

TEST_F(StatisticsClientTest, get_machine_id_writes_the_display_form_only_when_it_fits) {
  char buffer[64] = "untouched";
  // The display form has 22 characters: two times ten for the hex numbers, plus a comma and a
  // space. With the closing null it needs 23 bytes, so 22 is one too few.
  std::uint32_t size = 22;
  EXPECT_EQ(client_->GetMachineId(buffer, &size), 0);
  EXPECT_STREQ(buffer, "untouched");
  size = 23;
  EXPECT_EQ(client_->GetMachineId(buffer, &size), 1);
  EXPECT_STREQ(buffer, "0x34113400, 0x4489CDAB");
  // Four digits cannot fill the two eight-digit halves of the display form, so the call fails
  // although this buffer held the earlier id.
  facts_->mach_id = "1234";
  EXPECT_EQ(client_->GetMachineId(buffer, &size), 0);
}

TEST(RemoveDuplicateEvents, keeps_the_first_of_equal_events_in_place) {
  // Code, body and value must all match: the event with value 7 stays, while the third and the
  // sixth entry go.
  std::vector<QueuedEvent> events = {
      {"1", "a", 0}, {"2", "a", 0}, {"1", "a", 0}, {"1", "a", 7}, {"1", "b", 0}, {"2", "a", 0},
  };
  RemoveDuplicateEvents(events);
  const std::vector<QueuedEvent> expected = {{"1", "a", 0}, {"2", "a", 0}, {"1", "a", 7}, {"1", "b", 0}};
  EXPECT_EQ(events, expected);
}

// The byte form of a batch: member order, the line feed before the body, consecutive sequence
// numbers, and Chinese text as \u escapes.
TEST(BuildBatchBody, writes_the_pinned_byte_form) {
  test::FakeSystemFacts facts;
  const std::string session = "ABCD1234";
  const std::vector<std::string> keywords = {"MachId", "Mac", "OS"};
  std::vector<QueuedEvent> events = {
      {"11010000", ",\"DVersion\":\"1.8\"", 7},
      {"11010000", ",\"DVersion\":\"1.8\"", 7},
      {"11100003", ",\"Errormsg\":\"修复\"", 0},
  };
  // Duplicates are dropped before numbering: the two remaining entries take 41 and 42, and the
  // counter is left at 43 for the next batch.
  std::uint64_t sequence = 41;
  const std::string form = BuildBatchBody(EntryContext{facts, session, keywords}, events, sequence);
  const std::string json =
      "[{\"code\":\"11010000\",\"info\":\"{\\\"CPU\\\":\\\"Test CPU 3.0GHz\\\","
      "\\\"Mac\\\":\\\"00-11-22-33-44-55;66-77-88-99-aa-bb\\\",\\\"MachId\\\":\\\"341134004489CDAB\\\","
      "\\\"Memory\\\":8589934592,\\\"OS\\\":\\\"999642\\\",\\\"Sequence\\\":41,\\\"Sessionid\\\":\\\"ABCD1234\\\","
      "\\\"Video_Card\\\":\\\"Test GPU\\\"\\n,\\\"DVersion\\\":\\\"1.8\\\"}\"},"
      "{\"code\":\"11100003\",\"info\":\"{\\\"Mac\\\":\\\"00-11-22-33-44-55;66-77-88-99-aa-bb\\\","
      "\\\"MachId\\\":\\\"341134004489CDAB\\\",\\\"OS\\\":\\\"999642\\\",\\\"Sequence\\\":42,"
      "\\\"Sessionid\\\":\\\"ABCD1234\\\"\\n,\\\"Errormsg\\\":\\\"\\u4fee\\u590d\\\"}\"}]\n";
  EXPECT_EQ(form, "data=" + FormEscape(json));
  EXPECT_EQ(sequence, 43u);
  // The duplicate is removed from the caller's own vector, not from a copy.
  EXPECT_EQ(events.size(), 2u);
}

TEST(BuildBatchBody, sends_an_entry_without_a_submit_keyword_as_zero) {
  test::FakeSystemFacts facts;
  const std::string session = "S";
  const std::vector<std::string> keywords = {"MachId", "Absent"};
  std::vector<QueuedEvent> events = {{"1", ",\"a\":\"1\"", 0}, {"2", ",\"a\":\"2\"", 0}};
  std::uint64_t sequence = 0;
  EXPECT_EQ(BuildBatchBody(EntryContext{facts, session, keywords}, events, sequence), "data=" + FormEscape("[0,0]\n"));
  // An entry sent as zero still uses up a sequence number, so the two entries move the counter
  // from 0 to 2.
  EXPECT_EQ(sequence, 2u);
}

TEST(CreateStatisticsInstance, knows_only_its_interface_id) {
  IDataStatisticsUser* made = nullptr;
  EXPECT_EQ(CreateStatisticsInstance("{00000000-0000-0000-0000-000000000000}", &made), 0);
  EXPECT_EQ(made, nullptr);
  // The return value is 0 here as well as for the unknown id; only the out pointer tells whether
  // an instance was made. The caller owns it and must delete it.
  EXPECT_EQ(CreateStatisticsInstance("{e1677add-d5cc-4F03-9a77-8f02c154ef86}", &made), 0);
  ASSERT_NE(made, nullptr);
  delete made;
}

}  // namespace
}  // namespace telemetry
