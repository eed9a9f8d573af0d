// SPDX-License-Identifier: MIT
// The controller's built-in job: loading the tables, releasing resources into files, the version.
#include <filesystem>

#include "app/base64.hpp"
#include "tests/app/controller_fixture.hpp"

namespace {

using app_test::Base64;
using app_test::ControllerRig;
using test_support::ReadFile;
using test_support::ReadFileOr;
using test_support::WriteFile;

TEST(LoadBuiltInJob, fills_the_job_id_urls_names_resource_list_and_installer) {
  ControllerRig rig;
  app::CDownloadController& c = rig.Make();
  c.LoadBuiltInJob();
  const app::ControllerView v = c.View();
  // The job id is the MD5 text of part 0, not a field of its own in the job table.
  EXPECT_EQ(v.job_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v.urls[0], "http://127.0.0.1:18080/1/0/Demo_Setup.sh");
  EXPECT_EQ(v.urls[6], "http://127.0.0.1:18080/1/6/Demo_Data05.cab");
  // Index 3 is Data02 because the script and the zip take indices 0 and 1, and Data01 takes 2.
  EXPECT_EQ(v.names[3], "Demo_Data02.cab");
  EXPECT_EQ(v.resource_list_url, "http://127.0.0.1:9/resourcelist.xml");
  EXPECT_EQ(v.installer_name, "Demo_Setup.sh");
  EXPECT_EQ(v.installer_name, v.names[0]);
}

TEST(LoadBuiltInJob, a_broken_entry_leaves_only_its_own_text_empty) {
  ControllerRig rig;
  // The entries are damaged before Make, so the controller never sees the good texts.
  rig.job.parts[2].url_base64 = "YWJ";            // wrong length
  // Twelve characters, a multiple of four, so the length is fine and only the check of the
  // characters can refuse it.
  rig.job.parts[4].name_base64 = "RGVt!19.Y2Fi";  // a character outside the alphabet
  app::CDownloadController& c = rig.Make();
  c.LoadBuiltInJob();
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.urls[2], "");
  // The URL and name of one entry are decoded separately: part 2 loses its URL but keeps its name,
  // and part 4 the other way round.
  EXPECT_EQ(v.names[2], "Demo_Data01.cab");
  EXPECT_EQ(v.names[4], "");
  EXPECT_EQ(v.urls[4], "http://127.0.0.1:18080/1/4/Demo_Data03.cab");
}

// Together these tests pin the three answers of ExtractResource: 0 when the file lands in the data
// folder, 1 when it lands in the temporary folder instead, and -1 when it is written nowhere.
class ExtractResourceTest : public ::testing::Test {
 protected:
  // The rig only names the temporary folder, and ExtractResource does not make it, so the fallback
  // tests need it created here.
  ExtractResourceTest() { std::filesystem::create_directories(rig.env.temp_folder); }
  app::CDownloadController& Make() { return rig.Make(); }
  // Several levels below a data_home that does not exist yet, so a successful write also shows
  // that the whole chain of folders was made.
  std::string DataFolder() const { return rig.env.data_home + "/ORLE/Tolvane/Tolvane0123"; }
  std::string Torrent(int part) const {
    // Reads the store at the time of the call, so it follows a test's own replacement; at() throws
    // if the entry is missing.
    return rig.resources.items.at({app::kResourceTorrent, app::kFirstTorrentId + static_cast<std::uint32_t>(part)});
  }
  ControllerRig rig;
};

TEST_F(ExtractResourceTest, writes_into_the_folder_it_makes_and_returns_0) {
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.ExtractResource(app::kFirstTorrentId + 2, DataFolder(), "abc", app::kResourceTorrent, false), 0);
  EXPECT_EQ(ReadFile(DataFolder() + "/abc"), Torrent(2));
  EXPECT_FALSE(std::filesystem::exists(rig.env.temp_folder + "/abc"));
}

TEST_F(ExtractResourceTest, decodes_the_text_up_to_its_nul_and_writes_no_nul) {
  // The bytes after the NUL are there to be ignored: if decoding ran on past it, the file would
  // not equal the expected text.
  rig.resources.items[{app::kResourceTelemetryIni, app::kTelemetryIniId}] =
      Base64("[SubmitEventDownload]\r\nSubmitUrl=http://127.0.0.1:9/x\r\n") + '\0' + "trailing bytes";
  app::CDownloadController& c = Make();
  ASSERT_EQ(
      c.ExtractResource(app::kTelemetryIniId, DataFolder(), "dataupload.tvconf", app::kResourceTelemetryIni, true), 0);
  EXPECT_EQ(ReadFile(DataFolder() + "/dataupload.tvconf"),
            "[SubmitEventDownload]\r\nSubmitUrl=http://127.0.0.1:9/x\r\n");
}

TEST_F(ExtractResourceTest, without_decoding_writes_the_bytes_as_they_are) {
  // The explicit length 10 keeps the embedded NUL, at which a plain literal would be cut. The "e"
  // is added separately because directly after \xff it would be read as a further hex digit.
  const std::string raw = std::string("d4:info\0\x01\xff", 10) + "e";
  rig.resources.items[{app::kResourceTorrent, app::kFirstTorrentId}] = raw;
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.ExtractResource(app::kFirstTorrentId, DataFolder(), "t", app::kResourceTorrent, false), 0);
  EXPECT_EQ(ReadFile(DataFolder() + "/t"), raw);
}

TEST_F(ExtractResourceTest, replaces_a_longer_file_standing_there) {
  std::filesystem::create_directories(DataFolder());
  // Much longer than the 19 bytes of the torrent, so a write that did not cut the old file off
  // would leave a tail of x and fail the comparison.
  WriteFile(DataFolder() + "/abc", std::string(10000, 'x'));
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.ExtractResource(app::kFirstTorrentId + 1, DataFolder(), "abc", app::kResourceTorrent, false), 0);
  EXPECT_EQ(ReadFile(DataFolder() + "/abc"), Torrent(1));
}

TEST_F(ExtractResourceTest, falls_back_to_the_temporary_folder_when_the_data_folder_cannot_be_made) {
  // A file where a folder of the path must go: no mkdir can succeed, even as root.
  WriteFile(rig.env.data_home, "not a folder");
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.ExtractResource(app::kFirstTorrentId + 5, DataFolder(), "abc", app::kResourceTorrent, false), 1);
  EXPECT_EQ(ReadFile(rig.env.temp_folder + "/abc"), Torrent(5));
}

TEST_F(ExtractResourceTest, never_follows_a_symbolic_link_at_the_file_name) {
  std::filesystem::create_directories(DataFolder());
  const std::string victim = rig.dir.path() + "/victim";
  WriteFile(victim, "keep me");
  // The target exists and can be written, so following the link would succeed and destroy "keep
  // me". The answer 1 shows that the link was refused and the temporary folder used.
  std::filesystem::create_symlink(victim, DataFolder() + "/abc");
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.ExtractResource(app::kFirstTorrentId, DataFolder(), "abc", app::kResourceTorrent, false), 1);
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(rig.env.temp_folder + "/abc"), Torrent(0));
}

TEST_F(ExtractResourceTest, returns_minus_1_when_neither_folder_takes_the_file) {
  // Blocks the data folder for all cases, leaving only the temporary folder to decide the result.
  WriteFile(rig.env.data_home, "not a folder");
  struct Case {
    const char* what;
    std::string temp_folder;
  };
  const Case cases[] = {
      {"a temporary folder that does not exist", rig.dir.path() + "/no-such-folder"},
      {"no temporary folder at all", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rig.env.temp_folder = k.temp_folder;
    // Made anew in each round because the environment reaches the controller only through Make.
    app::CDownloadController& c = Make();
    EXPECT_EQ(c.ExtractResource(app::kFirstTorrentId, DataFolder(), "abc", app::kResourceTorrent, false), -1);
  }
  // With an empty temporary folder, joining it with the name could give "/abc" or "abc"; neither
  // the root nor the working directory may receive the file.
  EXPECT_FALSE(std::filesystem::exists("/abc"));
  EXPECT_FALSE(std::filesystem::exists("abc"));
}

TEST_F(ExtractResourceTest, a_missing_resource_writes_nothing_anywhere) {
  struct Case {
    const char* what;
    std::uint32_t id;
    const char* type;
  };
  // A resource is found by type and id together, so a known id under the wrong type is as missing
  // as an unknown id.
  const Case cases[] = {
      {"unknown id", 399, app::kResourceTorrent},
      {"known id of another type", app::kFirstTorrentId, app::kResourceTelemetryIni},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    app::CDownloadController& c = Make();
    EXPECT_EQ(c.ExtractResource(k.id, DataFolder(), "abc", k.type, false), -1);
    EXPECT_FALSE(std::filesystem::exists(DataFolder() + "/abc"));
    EXPECT_FALSE(std::filesystem::exists(rig.env.temp_folder + "/abc"));
  }
}

TEST(GetFileVersionText, formats_four_numbers_and_is_empty_without_a_version) {
  struct Case {
    const char* version;
    const char* text;
  };
  // Exactly four numbers from 0 to 65535 are accepted: 65535 passes and 65536 does not. Too few or
  // too many numbers, a letter, or even a trailing space gives an empty text, not a partial one.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"1.0.3.0", "1.0.3.0"},
      {"65535.0.0.65535", "65535.0.0.65535"},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.x", ""},
      {"65536.0.0.0", ""},
      {"1.2.3.4 ", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    ControllerRig rig;
    rig.env.program_version = k.version;
    EXPECT_EQ(rig.Make().GetFileVersionText(), k.text);
  }
}

TEST(GetFileVersionText, this_build_carries_its_version) {
  ControllerRig rig;
  rig.env.program_version = app::ProcessControllerEnvironment().program_version;
  EXPECT_EQ(rig.Make().GetFileVersionText(), "1.0.3.0");
}

}  // namespace
