// SPDX-License-Identifier: MIT
// The job table: the Base64 decoder, the job folder checks of the embedding tool, the table this
// build carries, and the demo job and job table generators.
#include <filesystem>
#include <optional>

#include "app/base64.hpp"
#include "app/job_engine_settings.hpp"
#include "app/job_table.hpp"
#include "engine/base/bencode.hpp"
#include "engine/base/md5.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_dht.hpp"
#include "engine/task/metainfo_reader.hpp"
#include "engine/task/udp_transport_side.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "telemetry/telemetry_config.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/job_embed/job_folder.hpp"

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// An empty result stands both for refused text and for text that decodes to nothing, so the rows
// expecting "" cannot tell the two apart. The padding, zero-byte and foreign-character rows fix
// which input is cut short and which is refused as a whole.
TEST(Base64DecodeString, decodes_by_the_table_and_its_edges) {
  struct Case {
    // Both members are std::string so that SCOPED_TRACE and the comparison work on whole values.
    // The decoder returns text, not bytes, which is why a decoded zero byte has to end it.
    std::string text;
    std::string decoded;
  };
  // Worked row: "YQBj" has the table values 24, 16, 1 and 35, which join to the bytes 0x61, 0x00,
  // 0x63. The zero in the middle ends the text, leaving "a". In the same way "+/+/" is 62, 63, 62,
  // 63 and gives 0xfb, 0xff, 0xbf, which needs the last two characters of the alphabet.
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJ", ""},  // not a multiple of four
      {"", ""},
      {"YWJjZA==", "abcd"},
      {"aHR0cDovLzEyNy4wLjAuMToxODA4MC8xLzAvYS5zaA==", "http://127.0.0.1:18080/1/0/a.sh"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ==YWJj", "a"},  // a padded group ends the decoding
      {"YQ=jYWJj", "a"},  // '=' as the third character yields one byte whatever follows
      {"YWI=YWJj", "ab"},
      {"YQBj", "a"},  // the text ends at the first zero byte decoded
      {"AGJj", ""},
      {"YWJ!", ""},  // characters outside the alphabet refuse the text
      {"YW Jj", ""},
      {"YWJj\n", ""},
      {"=WJj", ""},  // '=' in the first two places of a group
      {"Y=Jj", ""},
      {"YWJj====", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(app::Base64DecodeString(k.text), k.decoded);
  }
}

// Each group of four characters yields three bytes, so the limit of 4095 is reached after exactly
// 1365 groups. Longer input is cut at the limit and not refused.
TEST(Base64DecodeString, keeps_at_most_4095_bytes) {
  auto groups = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "QUFB";  // "AAA"
    return s;
  };
  // 1364 groups make 4092 bytes, one group below the limit.
  EXPECT_EQ(app::Base64DecodeString(groups(1364)), std::string(4092, 'A'));
  EXPECT_EQ(app::Base64DecodeString(groups(1365)), std::string(4095, 'A'));
  // 1366 groups would make 4098 bytes; the last three are dropped.
  EXPECT_EQ(app::Base64DecodeString(groups(1366)), std::string(4095, 'A'));
  EXPECT_EQ(app::Base64DecodeString(groups(5000)), std::string(4095, 'A'));
}

// The decoder is the judge here: the encoder has no table of expected texts. The lengths one to
// four exercise two padding characters, one, none, and a second group. The texts must hold no zero
// byte and stay within 4095 bytes, or the decoder would not give them back whole.
TEST(Base64Encode, round_trips_through_the_decoder) {
  for (const std::string text : {"a", "ab", "abc", "abcd", "沃尔纳高速下载器", "http://127.0.0.1:18080/1/6/x.cab"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(app::Base64DecodeString(job_embed::Base64Encode(text)), text);
  }
}

// The length of the single file a torrent holds, read by the engine's own metainfo reader.
std::optional<std::int64_t> EngineTorrentLength(const std::string& torrent) {
  // root owns the parsed tree and lives until the function returns, while ReadMetainfo gets only a
  // bare pointer into it. Every failure below becomes nullopt, so a caller sees one "unreadable"
  // answer and no reason.
  std::unique_ptr<engine::base::QElement> root =
      engine::base::BencodeParse(torrent.data(), static_cast<std::int64_t>(torrent.size()));
  if (!root) return std::nullopt;
  engine::task::MetainfoFields fields;
  if (engine::task::ReadMetainfo(root.get(), &fields) != engine::task::MetainfoError::kNone) return std::nullopt;
  engine::task::InfoLayout layout;
  if (engine::task::ReadInfoDictionary(fields.info, "/save/", "", &layout) != engine::task::MetainfoError::kNone)
    return std::nullopt;
  // A torrent that reads well but lists several files is rejected too; only with one file is
  // total_length the size of that file.
  if (layout.files.size() != 1) return std::nullopt;
  return layout.total_length;
}

// Turns the 16 digest bytes into 32 lower-case digits. The case matters because the result is
// compared as text with the digests of the job folder, which are refused in upper case.
std::string Md5Hex(const std::string& bytes) {
  std::uint8_t digest[16];
  engine::base::MD5Digest(digest, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // The high half of the byte comes first: 0xdb gives index 13 and then 11, so "db". The braces
  // append two characters and do not add their values.
  for (const std::uint8_t b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

// Reads the job folder again at run time and compares it field by field with the table compiled
// into this program. A folder edited after the table was generated therefore fails here until the
// program is built again.
TEST(BuiltInJob, the_table_of_this_build_is_complete_and_matches_its_job_folder) {
  const job_embed::JobFolderResult folder = job_embed::ReadJobFolder(EMBEDDED_JOB_DIR);
  // Stops the test at once, since every later comparison reads folder.job.
  ASSERT_TRUE(folder) << folder.error;
  const app::JobTable& table = app::BuiltInJobTable();
  const app::ResourceStore& resources = app::BuiltInResources();
  for (int i = 0; i < app::kPartCount; ++i) {
    SCOPED_TRACE(i);
    const app::JobPartEntry& p = table.parts[i];
    // The table keeps URLs and names in Base64 while the folder reader returns them plain, so they
    // are decoded before comparing. Both must therefore fit the decoder's limits.
    EXPECT_EQ(app::Base64DecodeString(p.url_base64), folder.job.parts[i].url);
    EXPECT_EQ(app::Base64DecodeString(p.name_base64), folder.job.parts[i].name);
    EXPECT_TRUE(job_embed::IsLowerHexMd5(p.md5)) << p.md5;
    EXPECT_EQ(p.md5, folder.job.parts[i].md5);
    // Torrent resource ids run in step with the part index: part 3 has kFirstTorrentId + 3. The
    // lookup below depends on that id finding the right torrent.
    EXPECT_EQ(p.torrent_id, app::kFirstTorrentId + static_cast<std::uint32_t>(i));
    const std::span<const std::uint8_t> torrent = resources.Find(app::kResourceTorrent, p.torrent_id);
    ASSERT_FALSE(torrent.empty());
    const std::optional<std::int64_t> length =
        EngineTorrentLength(std::string(reinterpret_cast<const char*>(torrent.data()), torrent.size()));
    // Ends the test before *length is read, because dereferencing an empty optional is undefined.
    ASSERT_TRUE(length.has_value()) << "the engine cannot read the torrent of part " << i;
    // The size in the table has to equal the length inside the torrent, because the same file is
    // described in both places.
    EXPECT_EQ(*length, p.size);
  }
  EXPECT_EQ(app::Base64DecodeString(table.resource_list_url_base64), folder.job.resource_list_url);
  EXPECT_EQ(table.caption, folder.job.caption);
  EXPECT_EQ(table.version_caption, folder.job.version_caption);
  EXPECT_EQ(table.game_folder, folder.job.game_folder);
  EXPECT_EQ(table.game_id, folder.job.game_id);
  EXPECT_EQ(table.g_version, folder.job.g_version);
  EXPECT_EQ(table.channel, folder.job.channel);
  EXPECT_EQ(table.app_version_fallback, folder.job.app_version_fallback);
  EXPECT_EQ(table.listen_address, folder.job.listen_address);
  EXPECT_EQ(table.upnp_interface, folder.job.upnp_interface);
  EXPECT_EQ(table.rendezvous_host, folder.job.rendezvous_host);
  EXPECT_EQ(table.rendezvous_port, folder.job.rendezvous_port);
  // The loop below indexes both lists by the length of the first, so a difference in length must
  // end the test before it.
  ASSERT_EQ(table.dht_bootstrap.size(), folder.job.dht_bootstrap.size());
  for (std::size_t i = 0; i < table.dht_bootstrap.size(); ++i) {
    EXPECT_EQ(table.dht_bootstrap[i].host, folder.job.dht_bootstrap[i].host);
    EXPECT_EQ(table.dht_bootstrap[i].port, folder.job.dht_bootstrap[i].port);
  }
  // The default build carries the demo job: no rendezvous server, no bootstrap routers.
  if (std::string(EMBEDDED_JOB_DIR) == DEMO_JOB_DIR) {
    EXPECT_EQ(table.rendezvous_host, "");
    // The port is 82 even though no host is named: it is the value a job gets when it leaves the
    // port out.
    EXPECT_EQ(table.rendezvous_port, 82);
    EXPECT_TRUE(table.dht_bootstrap.empty());
  }

  // The telemetry INI: Base64 followed by one NUL, naming a server to post to.
  const std::span<const std::uint8_t> ini = resources.Find(app::kResourceTelemetryIni, app::kTelemetryIniId);
  ASSERT_FALSE(ini.empty());
  // The closing NUL is part of the resource but not of the Base64 text. It is left out below by
  // passing size() - 1, since an extra character would make the length no multiple of four and the
  // decoder would refuse it.
  EXPECT_EQ(ini.back(), 0);
  const std::string text =
      app::Base64DecodeString(std::string(reinterpret_cast<const char*>(ini.data()), ini.size() - 1));
  EXPECT_EQ(text, folder.job.telemetry_ini);
  // Comparing the text alone would accept an INI without any server in both places; this asks the
  // telemetry reader itself for a submit URL in the download section.
  EXPECT_FALSE(telemetry::ReadSubmitUrls(telemetry::IniText::Parse(text), telemetry::kSectionDownload).empty());
  // With seven parts the torrent ids end at kFirstTorrentId + 6, so the next one must find
  // nothing.
  EXPECT_TRUE(resources.Find(app::kResourceTorrent, app::kFirstTorrentId + app::kPartCount).empty());
}

// Unlike the comparison of table and folder, the expected values here are literals, so a changed
// demo job cannot agree with itself unnoticed. A deliberate change of the demo job has to be made
// here as well.
TEST(DemoJob, holds_the_texts_of_the_job_and_parts_whose_digests_and_sizes_it_names) {
  const job_embed::JobFolderResult folder = job_embed::ReadJobFolder(DEMO_JOB_DIR);
  ASSERT_TRUE(folder) << folder.error;
  const job_embed::JobFolderData& job = folder.job;
  EXPECT_EQ(job.caption, "沃尔纳高速下载器");
  EXPECT_EQ(job.version_caption, "版本：2015.01.06.10");
  EXPECT_EQ(job.game_folder, "VORNA150108");
  EXPECT_EQ(job.game_id, "100002600");
  EXPECT_EQ(job.g_version, "d2015.01.06.10");
  EXPECT_EQ(job.channel, "1");
  EXPECT_EQ(job.app_version_fallback, "1.0.3");
  EXPECT_EQ(job.resource_list_url, "http://127.0.0.1:18080/resourcelist.xml");
  EXPECT_EQ(job.listen_address, "127.0.0.1");
  EXPECT_EQ(job.upnp_interface, "127.0.0.1");
  EXPECT_EQ(job.rendezvous_host, "");
  EXPECT_EQ(job.rendezvous_port, 82);
  EXPECT_TRUE(job.dht_bootstrap.empty());
  // The position in this array is the part index, and it is also used to build the expected URL.
  const char* kNames[app::kPartCount] = {"VORNA150108_Setup.sh",   "VORNA150108_Data.zip",   "VORNA150108_Data01.cab",
                                         "VORNA150108_Data02.cab", "VORNA150108_Data03.cab", "VORNA150108_Data04.cab",
                                         "VORNA150108_Data05.cab"};
  for (int i = 0; i < app::kPartCount; ++i) {
    SCOPED_TRACE(i);
    const job_embed::JobFolderPart& p = job.parts[i];
    EXPECT_EQ(p.name, kNames[i]);
    // The part index is a folder of the URL path: part 0 ends in /1/0/VORNA150108_Setup.sh.
    EXPECT_EQ(p.url, "http://127.0.0.1:18080/1/" + std::to_string(i) + "/" + kNames[i]);
    // The parts lie in a subfolder, apart from job.ini and the torrents. Their real bytes are used
    // to check the size, the digest and the torrent length that the job names.
    const std::string bytes = ReadFile(std::string(DEMO_JOB_DIR) + "/parts/" + p.name);
    EXPECT_EQ(bytes.size(), p.size);
    EXPECT_EQ(Md5Hex(bytes), p.md5);
    // Comparing two optionals makes an unreadable torrent a plain failure: nullopt never equals a
    // size.
    EXPECT_EQ(EngineTorrentLength(p.torrent), std::optional<std::int64_t>(p.size));
  }
  // 3 << 20 is 3145728 bytes and 4 << 20 is 4194304.
  EXPECT_EQ(job.parts[1].size, 3u << 20);
  EXPECT_EQ(job.parts[6].size, 4u << 20);
}

// A job folder copied from the demo job, whose job.ini a test changes.
class JobFolderTest : public test_support::SandboxedTest {
 protected:
  // Copies only the regular files at the top of the demo folder, so the parts subfolder stays
  // behind. That is enough because the folder check reads the torrents and not the parts
  // themselves.
  JobFolderTest() {
    for (const auto& entry : std::filesystem::directory_iterator(DEMO_JOB_DIR))
      if (entry.is_regular_file())
        std::filesystem::copy_file(entry.path(), Dir() + "/" + entry.path().filename().string());
    // From here on the text is changed in memory only. A test that calls Set must then use Read or
    // write job.ini itself, or the folder on disk keeps its old content.
    ini_ = ReadFile(Dir() + "/job.ini");
  }
  std::string Dir() const { return sandbox_.path(); }

  // Sets `key` in `section` (appends it when missing); nullopt removes it.
  void Set(const std::string& section, const std::string& key, const std::optional<std::string>& value) {
    // The closing bracket and line break belong to the search text, so only a complete header line
    // matches.
    const std::size_t start = ini_.find("[" + section + "]\n");
    // This returns from Set only, not from the test that called it; the test is marked failed but
    // goes on with ini_ unchanged.
    ASSERT_NE(start, std::string::npos) << section;
    const std::size_t next = ini_.find("\n[", start + 1);
    // The section reaches up to the bracket of the next header, or to the end of the text for the
    // last section.
    const std::size_t end = next == std::string::npos ? ini_.size() : next + 1;
    // The leading line break keeps a key from matching the tail of a longer one. The line break
    // that ends the header serves for the first key of the section.
    const std::size_t line = ini_.find("\n" + key + "=", start);
    // The search may run into a later section: with Name gone from Part0 it would find the one of
    // Part1, so the position is checked against end. The erased range includes the line's own line
    // break: with line at 10 and the next break at 20 it removes characters 11 to 20. If the last
    // line has no break, the count is larger than what remains and erase stops at the end.
    if (line != std::string::npos && line < end) ini_.erase(line + 1, ini_.find('\n', line + 1) - line);
    // The new value goes directly below the header, whatever place the old one had. An empty
    // string still writes the key, as "Key=", which is a different case from a removed key.
    if (value) ini_.insert(ini_.find('\n', start) + 1, key + "=" + *value + "\n");
  }
  // Writes the changed text to disk and gives back the error message, which is empty when the
  // folder is accepted. It can be called repeatedly with the same outcome.
  std::string Read() {
    WriteFile(Dir() + "/job.ini", ini_);
    const job_embed::JobFolderResult r = job_embed::ReadJobFolder(Dir());
    return r.error;
  }
  // The job.ini text being edited; Set changes it, and a test may restore it between cases.
  std::string ini_;
};

// The baseline for the tests below: the unchanged copy gives no error, so a refusal there comes
// from the one value or file that was changed.
TEST_F(JobFolderTest, the_copied_demo_job_is_accepted) { EXPECT_EQ(Read(), ""); }

// Each case changes a single value and expects a message that names its section and key. Some
// texts include the reason as well, others only the place.
TEST_F(JobFolderTest, refuses_every_broken_value_with_its_place) {
  struct Case {
    const char* section;
    const char* key;
    // nullopt removes the key and "" leaves it empty; Caption has a row for each because the
    // messages differ.
    std::optional<std::string> value;
    const char* error;  // a part of the message
  };
  // Many rows sit just past a limit: port 65536, a host of 128 bytes, nine routers, an MD5 of 31
  // digits, and the size 4294967296, which is 2 to the power of 32. Size 4194305 is a valid
  // number, yet one more than the torrent's length. Router items are counted from 1 in the
  // messages. The literal with \x01 is split in two because a following b would be read as another
  // hexadecimal digit.
  const Case cases[] = {
      {"Job", "Caption", "", "[Job] Caption: empty"},
      {"Job", "Caption", std::nullopt, "[Job] Caption: missing"},
      {"Job", "Caption", "bad \xff text", "[Job] Caption: not UTF-8"},
      {"Job", "Caption",
       "a\x01"
       "b",
       "[Job] Caption: holds a control character"},
      {"Job", "GameFolder", "..", "[Job] GameFolder: not a plain folder name"},
      {"Job", "GameFolder", "a/b", "[Job] GameFolder"},
      {"Job", "ResourceListUrl", "file:///etc/passwd", "[Job] ResourceListUrl"},
      {"Job", "ListenAddress", "127.0.0.256", "[Job] ListenAddress"},
      {"Job", "UpnpInterface", "localhost", "[Job] UpnpInterface"},
      {"Job", "RendezvousHost", "a host", "[Job] RendezvousHost: not a host name or dotted IPv4 address"},
      {"Job", "RendezvousHost", "127.0.0.256", "[Job] RendezvousHost"},
      {"Job", "RendezvousHost", "10.1", "[Job] RendezvousHost"},
      {"Job", "RendezvousHost", "rv..example.test", "[Job] RendezvousHost"},
      {"Job", "RendezvousHost", "-rv.example.test", "[Job] RendezvousHost"},
      {"Job", "RendezvousHost", "rv.example.test:82", "[Job] RendezvousHost"},
      {"Job", "RendezvousHost", "rv;touch", "[Job] RendezvousHost"},
      {"Job", "RendezvousHost", std::string(128, 'a'), "[Job] RendezvousHost: longer than 127 bytes"},
      {"Job", "RendezvousHost", "a\tb", "[Job] RendezvousHost: holds a control character"},
      {"Job", "RendezvousPort", "0", "[Job] RendezvousPort: not a number from 1 to 65535"},
      {"Job", "RendezvousPort", "65536", "[Job] RendezvousPort"},
      {"Job", "RendezvousPort", "-82", "[Job] RendezvousPort"},
      {"Job", "RendezvousPort", "82x", "[Job] RendezvousPort"},
      {"Job", "DhtBootstrap", "127.0.0.1", "[Job] DhtBootstrap: item 1 is not host:port"},
      {"Job", "DhtBootstrap", "127.0.0.1:0", "[Job] DhtBootstrap: item 1 is not host:port"},
      {"Job", "DhtBootstrap", "127.0.0.1:6881,127.0.0.2:70000", "[Job] DhtBootstrap: item 2 is not host:port"},
      {"Job", "DhtBootstrap", "127.0.0.1:6881,,127.0.0.2:6881", "[Job] DhtBootstrap: item 2 is empty"},
      {"Job", "DhtBootstrap", "127.0.0.1:6881,", "[Job] DhtBootstrap: item 2 is empty"},
      {"Job", "DhtBootstrap", ":6881", "[Job] DhtBootstrap: item 1: not a host name"},
      {"Job", "DhtBootstrap", "a b:6881", "[Job] DhtBootstrap: item 1: not a host name"},
      {"Job", "DhtBootstrap", "http://127.0.0.1:6881", "[Job] DhtBootstrap: item 1"},
      {"Job", "DhtBootstrap", "r1:1,r2:2,r3:3,r4:4,r5:5,r6:6,r7:7,r8:8,r9:9",
       "[Job] DhtBootstrap: more than 8 routers"},
      {"Job", "TelemetryServer", "http://127.0.0.1:18090/", "[Job] TelemetryServer"},
      {"Job", "TelemetryServer", "http://127.0.0.1:99999", "[Job] TelemetryServer"},
      {"Job", "TelemetryServer", std::nullopt, "[Job] TelemetryServer: missing, and there is no dataupload.tvconf"},
      {"Part0", "Name", std::nullopt, "[Part0] Name: missing"},
      {"Part2", "Name", "../evil", "[Part2] Name: not a plain file name"},
      {"Part2", "Name", "a\\b", "[Part2] Name"},
      {"Part3", "Name", "VORNA150108_Data.zip", "[Part3] Name: the name of an earlier part"},
      {"Part1", "Url", "ftp://127.0.0.1/1/1/x", "[Part1] Url: not an http:// URL"},
      {"Part1", "Url", "https://127.0.0.1/1/1/x", "[Part1] Url"},
      {"Part1", "Url", "http:///1/1/x", "[Part1] Url"},
      {"Part1", "Url", "http://user@127.0.0.1/x", "[Part1] Url"},
      {"Part4", "Md5", "DB83635C0EBA77EB8EBECAE57901CEE9", "[Part4] Md5"},
      {"Part4", "Md5", "db83635c0eba77eb8ebecae57901cee", "[Part4] Md5"},
      {"Part4", "Md5", "zb83635c0eba77eb8ebecae57901cee9", "[Part4] Md5"},
      {"Part5", "Size", "0", "[Part5] Size: not a number"},
      {"Part5", "Size", "4294967296", "[Part5] Size"},
      {"Part5", "Size", "12ab", "[Part5] Size"},
      {"Part5", "Size", "-1", "[Part5] Size"},
      {"Part5", "Size", "4194305", "[Part5] Size: 4194305 differs from the torrent's length 4194304"},
      {"Part6", "Torrent", "../part1.torrent", "[Part6] Torrent: not a plain file name"},
      {"Part6", "Torrent", "none.torrent", "none.torrent: missing or not a regular file"},
      {"Part6", "Torrent", "job.ini", "[Part6] Torrent: job.ini is not a single-file torrent"},
  };
  const std::string original = ini_;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.section) + " " + k.key);
    // Without this reset the errors of earlier cases would remain in the text and could be
    // reported in place of the one expected.
    ini_ = original;
    Set(k.section, k.key, k.value);
    // The second Read runs only when the expectation fails, to show the message that was returned.
    EXPECT_NE(Read().find(k.error), std::string::npos) << Read();
  }
}

// The accepting counterpart of the refusals above, with values exactly on the limits: ports 1 and
// 65535, eight routers, and a host of 63 + 1 + 63 = 127 bytes.
TEST_F(JobFolderTest, takes_the_rendezvous_server_and_the_bootstrap_routers) {
  struct Case {
    // The three raw values as they go to Set, where nullopt means the key is absent from job.ini.
    std::optional<std::string> host, port, routers;
    std::string want_host;
    std::uint16_t want_port;
    std::vector<std::pair<std::string, std::uint16_t>> want_routers;
  };
  // The first two rows show that a missing key and an empty one mean the same here: no host, port
  // 82, no routers. The fourth has blanks around the commas, which must not end up in the host
  // names.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "", 82, {}},
      {"", "", "", "", 82, {}},
      {"127.0.0.1", "1", "127.0.0.3:6881", "127.0.0.1", 1, {{"127.0.0.3", 6881}}},
      {"rv-1.example.test",
       "65535",
       "router.example.test:6881, 127.0.0.4:1 ,r8:65535",
       "rv-1.example.test",
       65535,
       {{"router.example.test", 6881}, {"127.0.0.4", 1}, {"r8", 65535}}},
      {std::string(63, 'a') + "." + std::string(63, 'b'),
       std::nullopt,
       "r1:1,r2:2,r3:3,r4:4,r5:5,r6:6,r7:7,r8:8",
       std::string(63, 'a') + "." + std::string(63, 'b'),
       82,
       {{"r1", 1}, {"r2", 2}, {"r3", 3}, {"r4", 4}, {"r5", 5}, {"r6", 6}, {"r7", 7}, {"r8", 8}}},
  };
  const std::string original = ini_;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want_host + " " + k.routers.value_or("(none)"));
    ini_ = original;
    Set("Job", "RendezvousHost", k.host);
    Set("Job", "RendezvousPort", k.port);
    Set("Job", "DhtBootstrap", k.routers);
    WriteFile(Dir() + "/job.ini", ini_);
    const job_embed::JobFolderResult r = job_embed::ReadJobFolder(Dir());
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.job.rendezvous_host, k.want_host);
    EXPECT_EQ(r.job.rendezvous_port, k.want_port);
    // Copied into pairs so that the whole list, its order included, is compared in one step with
    // the expected one.
    std::vector<std::pair<std::string, std::uint16_t>> routers;
    for (const app::JobHostPort& h : r.job.dht_bootstrap) routers.emplace_back(h.host, h.port);
    EXPECT_EQ(routers, k.want_routers);
  }
}

// Compares pieces of the generated C++ text literally, so a change of indentation or line breaks
// in the generator fails here too.
TEST_F(JobFolderTest, the_generated_source_carries_the_rendezvous_server_and_the_routers) {
  Set("Job", "RendezvousHost", "rv.example.test");
  Set("Job", "RendezvousPort", "8082");
  Set("Job", "DhtBootstrap", "127.0.0.3:6881,127.0.0.4:6882");
  WriteFile(Dir() + "/job.ini", ini_);
  const job_embed::JobFolderResult r = job_embed::ReadJobFolder(Dir());
  ASSERT_TRUE(r) << r.error;
  const std::string source = job_embed::EmbeddedJobSource(r.job);
  EXPECT_NE(
      source.find("const HostPort kDhtBootstrap[] = {\n    {\"127.0.0.3\", 6881},\n    {\"127.0.0.4\", 6882},\n};"),
      std::string::npos)
      << source;
  // The values of the job are written by position: host, port, router array, router count, then
  // the resources. The count 2 has to agree with the array above, because a pointer carries no
  // length.
  EXPECT_NE(source.find("    \"rv.example.test\",\n    8082,\n    kDhtBootstrap,\n    2,\n    kResources,"),
            std::string::npos)
      << source;
  // Without routers there is no array (an empty one would not compile) and a null pointer.
  const std::string demo = job_embed::EmbeddedJobSource(job_embed::ReadJobFolder(DEMO_JOB_DIR).job);
  EXPECT_EQ(demo.find("kDhtBootstrap"), std::string::npos);
  // The null pointer goes with a count of 0, so the two still agree.
  EXPECT_NE(demo.find("    \"\",\n    82,\n    nullptr,\n    0,\n    kResources,"), std::string::npos) << demo;
}

// Replaces one whole file for each case and puts the folder back afterwards, so the cases do not
// influence each other.
TEST_F(JobFolderTest, refuses_broken_files) {
  struct Case {
    const char* what;
    const char* file;
    // A std::string rather than a C string, because one case has to carry a NUL byte.
    std::string bytes;
    const char* error;
  };
  // The INI of 4096 bytes is one over the 4095 that the Base64 decoder keeps, so it could not come
  // back whole at run time. The job.ini with a NUL is built with an explicit length of 6; made
  // from the bare literal, the string would end before the NUL.
  const Case cases[] = {
      {"a torrent that is not bencoded", "part3.torrent", "not bencode", "[Part3] Torrent"},
      {"a torrent cut short", "part3.torrent", "", "[Part3] Torrent"},
      {"a torrent of several files", "part3.torrent",
       "d4:infod5:filesld6:lengthi4194304e4:pathl1:aeee4:name1:x12:piece lengthi262144e6:pieces0:ee",
       "[Part3] Torrent"},
      {"a telemetry INI longer than its release takes", "dataupload.tvconf", std::string(4096, 'x'),
       "larger than 4095 bytes"},
      {"an empty telemetry INI", "dataupload.tvconf", "", "dataupload.tvconf: empty"},
      {"a job.ini with a NUL", "job.ini", std::string("[Job]\0", 6), "job.ini: holds a NUL byte"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = Dir() + "/" + k.file;
    const std::string before = test_support::ReadFileOr(path);
    WriteFile(path, k.bytes);
    const job_embed::JobFolderResult r = job_embed::ReadJobFolder(Dir());
    EXPECT_NE(r.error.find(k.error), std::string::npos) << r.error;
    // An empty earlier content means the file was not in the folder, as with dataupload.tvconf. It
    // has to be removed and not written back empty, because an empty telemetry INI is itself an
    // error and would spoil the next case.
    if (before.empty()) {
      std::filesystem::remove(path);
    } else {
      WriteFile(path, before);
    }
  }
  // Comes last because every case above needs a readable job.ini.
  std::filesystem::remove(Dir() + "/job.ini");
  EXPECT_NE(job_embed::ReadJobFolder(Dir()).error.find("job.ini: missing"), std::string::npos);
}

// The line endings are CR LF on purpose: the text must arrive byte for byte, without being
// normalised. The copied job.ini also names a TelemetryServer, so this shows that the file in the
// folder takes precedence over it.
TEST_F(JobFolderTest, a_telemetry_ini_in_the_folder_is_carried_as_it_is) {
  WriteFile(Dir() + "/dataupload.tvconf", "[SubmitEventDownload]\r\nSubmitUrl=http://127.0.0.1:7/a\r\n");
  const job_embed::JobFolderResult r = job_embed::ReadJobFolder(Dir());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.job.telemetry_ini, "[SubmitEventDownload]\r\nSubmitUrl=http://127.0.0.1:7/a\r\n");
}

// Runs the real tool as a process, which takes the job folder and then the output path. The other
// tests call the folder check and the generator directly.
TEST_F(JobFolderTest, the_embedding_tool_fails_on_a_broken_folder_and_writes_no_source) {
  Set("Part2", "Md5", "nothex");
  WriteFile(Dir() + "/job.ini", ini_);
  const std::string out = sandbox_ / "out.cpp";
  const platform::ProcessResult broken = platform::RunProcess({JOB_EMBED_TOOL, Dir(), out}, 60000);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.output.find("[Part2] Md5: not 32 lower-case hexadecimal digits"), std::string::npos)
      << broken.output;
  // This has to be checked before the second run, which writes to the same path. With no file left
  // behind, a build cannot go on with a partial source.
  EXPECT_FALSE(std::filesystem::exists(out));

  const platform::ProcessResult good = platform::RunProcess({JOB_EMBED_TOOL, DEMO_JOB_DIR, out}, 60000);
  EXPECT_EQ(good.exit_code, 0) << good.output;
  EXPECT_NE(ReadFile(out).find("const Job kJob"), std::string::npos);
}

// The engine's settings are per process: each case leaves them as a fresh engine has them.
class JobEngineSettingsTest : public testing::Test {
 protected:
  // Runs after each test, even one that an assertion ended early. The host, port, routers and
  // listen address go back to the values which the tests of this fixture take as their starting
  // point.
  ~JobEngineSettingsTest() override {
    engine::task::EngineSetRendezvousServer("", 82);
    engine::task::SetDhtBootstrapRouters({});
    engine::base::SetEngineListenAddress(0);
  }
};

TEST_F(JobEngineSettingsTest, hands_the_engine_the_listen_address_and_the_rendezvous_server_the_job_names) {
  app::JobTable job;
  job.listen_address = "127.0.0.2";
  job.rendezvous_host = "127.0.0.5";
  job.rendezvous_port = 8082;
  job.dht_bootstrap = {{"127.0.0.3", 6881}};
  // An empty return means that the engine accepted every setting; otherwise the text lists what it
  // refused.
  EXPECT_EQ(app::ApplyJobEngineSettings(job), "");
  // The engine holds the address as a number, so the expected text goes through the same parser
  // before comparing.
  EXPECT_EQ(engine::base::GetEngineListenAddress(), platform::ParseInetAddr("127.0.0.2"));
  EXPECT_EQ(engine::task::GetRendezvousHost(), "127.0.0.5");
  EXPECT_EQ(engine::task::GetRendezvousPort(), 8082);

  // A job without a rendezvous host leaves the engine's own setting alone.
  app::JobTable plain;
  EXPECT_EQ(app::ApplyJobEngineSettings(plain), "");
  EXPECT_EQ(engine::task::GetRendezvousHost(), "127.0.0.5");
  // The listen address is kept in the same way: a default-constructed job changes neither setting.
  EXPECT_EQ(engine::base::GetEngineListenAddress(), platform::ParseInetAddr("127.0.0.2"));
}

// Both values are bad, and both appear in the message, so a refused listen address does not stop
// the rendezvous server from being tried. The port 82 in the text is the default of JobTable.
TEST_F(JobEngineSettingsTest, names_what_the_engine_refused) {
  app::JobTable job;
  job.listen_address = "not an address";
  job.rendezvous_host = "a host";
  EXPECT_EQ(app::ApplyJobEngineSettings(job), "listen address not an address, rendezvous server a host:82");
  // A refused value leaves the setting as it was. The zero and the empty host rely on the fixture
  // having reset what earlier tests set.
  EXPECT_EQ(engine::base::GetEngineListenAddress(), 0u);
  EXPECT_EQ(engine::task::GetRendezvousHost(), "");
}

// The demo job generator, run twice on a small scale.
TEST(MakeDemoJob, gives_the_same_bytes_for_the_same_inputs_and_a_working_installer) {
  // Two separate output folders, so that the second run cannot reuse anything the first one wrote.
  test_support::TempDir a, b;
  const std::string script = std::string(PROJECT_TOOLS_DIR) + "/demo_job/make_demo_job.py";
  for (const std::string& out : {a.path() + "/job", b.path() + "/job"})
    test_support::RunChecked({test_support::kPython, script, "--out", out, "--scale", "0.25"}, 120000);
  std::vector<std::string> files;
  // The paths are kept relative to the job folder so that the same name can be opened under both
  // outputs.
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.path() + "/job"))
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), a.path() + "/job").string());
  EXPECT_EQ(files.size(), 16u);  // job.ini, resourcelist.xml, seven torrents, seven parts
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ReadFile(a.path() + "/job/" + f), ReadFile(b.path() + "/job/" + f));
  }
  const job_embed::JobFolderResult job = job_embed::ReadJobFolder(a.path() + "/job");
  ASSERT_TRUE(job) << job.error;
  // The scale of 0.25 takes two bits off the shift: part 1 shrinks from 3 << 20 to 3 << 18, which
  // is 786432 bytes.
  EXPECT_EQ(job.job.parts[1].size, 3u << 18);
  EXPECT_EQ(job.job.parts[2].size, 4u << 18);

  // The stand-in installer records each run in its working directory.
  const std::string installer = a.path() + "/job/parts/" + job.job.parts[0].name;
  // The program lies in the first folder but runs with the second as its working directory, so the
  // record shows which of the two it uses. It is started directly, without naming an interpreter,
  // so the generator must have made it executable. Two runs must leave two lines, which proves
  // that it appends.
  test_support::RunChecked({installer}, 10000, b.path());
  test_support::RunChecked({installer}, 10000, b.path());
  EXPECT_EQ(ReadFile(b.path() + "/demo_installer_ran.txt"),
            "VORNA150108 demo installer ran\nVORNA150108 demo installer ran\n");
}

// The job table builder checks what it is given.
class MakeJobTableTest : public test_support::SandboxedTest {
 protected:
  // Arguments for the demo job's parts, with one change a case makes.
  std::vector<std::string> Args(int drop_part = -1, int part = -1, int field = -1, const std::string& value = {}) {
    const job_embed::JobFolderResult demo = job_embed::ReadJobFolder(DEMO_JOB_DIR);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a vector.
    EXPECT_TRUE(demo) << demo.error;
    std::vector<std::string> args = {test_support::kPython,
                                     std::string(PROJECT_TOOLS_DIR) + "/job_table/make_job_table.py",
                                     "--out",
                                     sandbox_ / "job",
                                     "--resource-list-url",
                                     "https://127.0.0.1:9/list.xml"};
    for (int i = 0; i < app::kPartCount; ++i) {
      if (i == drop_part) continue;
      // The field numbers used by the cases are positions in this list: 0 the name, 1 the URL, 2
      // the MD5, 3 the path of the torrent. There is no size among them; the builder can take it
      // from the torrent.
      std::vector<std::string> fields = {demo.job.parts[i].name, demo.job.parts[i].url, demo.job.parts[i].md5,
                                         std::string(DEMO_JOB_DIR) + "/part" + std::to_string(i) + ".torrent"};
      // field must be 0 to 3 whenever part names a real part, since the index is not checked.
      if (i == part) fields[field] = value;
      args.push_back("--part");
      args.insert(args.end(), fields.begin(), fields.end());
    }
    return args;
  }
  // The demo job's arguments with `extra` after them.
  std::vector<std::string> With(const std::vector<std::string>& extra) {
    std::vector<std::string> args = Args();
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// Feeds the output of the Python builder to the C++ folder check, so the two have to agree on the
// format of job.ini and the rules for its values.
TEST_F(MakeJobTableTest, builds_a_folder_the_embedding_accepts) {
  // The MD5 is given in upper case, which the folder check refuses; the builder has to turn it
  // into lower case, as the expectation below shows.
  std::vector<std::string> args = Args(-1, 3, 2, "0A8AE28B69B8E618C9A4092E8592FCD3");
  args.insert(args.end(),
              {"--caption", "Demo", "--telemetry-server", "https://127.0.0.1:9443", "--rendezvous-host", "127.0.0.5",
               "--rendezvous-port", "8082", "--dht-bootstrap", "127.0.0.3:6881,r.example.test:1"});
  test_support::RunChecked(args);
  const job_embed::JobFolderResult job = job_embed::ReadJobFolder(sandbox_ / "job");
  ASSERT_TRUE(job) << job.error;
  EXPECT_EQ(job.job.caption, "Demo");
  // No version caption was given, so this is the builder's own default.
  EXPECT_EQ(job.job.version_caption, "版本：2015.01.06.10");
  EXPECT_EQ(job.job.parts[3].md5, "0a8ae28b69b8e618c9a4092e8592fcd3");
  // No size was given either: the 4194304 bytes come from the torrent.
  EXPECT_EQ(job.job.parts[6].size, 4u << 20);
  EXPECT_EQ(job.job.resource_list_url, "https://127.0.0.1:9/list.xml");
  EXPECT_NE(job.job.telemetry_ini.find("https://127.0.0.1:9443/"), std::string::npos);
  EXPECT_EQ(job.job.rendezvous_host, "127.0.0.5");
  EXPECT_EQ(job.job.rendezvous_port, 8082);
  ASSERT_EQ(job.job.dht_bootstrap.size(), 2u);
  EXPECT_EQ(job.job.dht_bootstrap[1].host, "r.example.test");
}

TEST_F(MakeJobTableTest, refuses_bad_input_and_writes_nothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* error;
  };
  std::vector<std::string> wrong_size = Args();
  // The option is repeated once for each part, so the number of sizes is right and only the values
  // are wrong. The first part is the one reported.
  for (int i = 0; i < app::kPartCount; ++i) wrong_size.insert(wrong_size.end(), {"--size", "5"});
  const Case cases[] = {
      {"six parts", Args(4), "6 parts given"},
      {"a short MD5", Args(-1, 2, 2, "abc"), "Part2 MD5"},
      {"a name with a slash", Args(-1, 1, 0, "a/b.zip"), "Part1 name"},
      {"a name with ..", Args(-1, 1, 0, "..zip"), "Part1 name"},
      {"an ftp URL", Args(-1, 5, 1, "ftp://127.0.0.1/x"), "Part5 URL"},
      {"a broken torrent", Args(-1, 6, 3, std::string(DEMO_JOB_DIR) + "/job.ini"), "Part6 torrent"},
      {"sizes that differ from the torrents", wrong_size, "Part0 size: 5 differs"},
      {"a rendezvous host with a blank", With({"--rendezvous-host", "a host"}), "RendezvousHost"},
      {"a rendezvous port of 0", With({"--rendezvous-port", "0"}), "RendezvousPort"},
      {"a router without a port", With({"--dht-bootstrap", "127.0.0.3"}), "DhtBootstrap"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const platform::ProcessResult r = platform::RunProcess(k.args, 60000);
    // The builder ends with 2 on bad input, whereas the embedding tool ends with 1.
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(k.error), std::string::npos) << r.output;
    // All cases share one sandbox and output path, so a job.ini written by one of them would also
    // fail the cases after it.
    EXPECT_FALSE(std::filesystem::exists(sandbox_ / "job/job.ini"));
  }
}

}  // namespace
