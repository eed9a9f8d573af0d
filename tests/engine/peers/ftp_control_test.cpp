// SPDX-License-Identifier: MIT
#include "engine/peers/ftp_control.hpp"

#include <gtest/gtest.h>

#include <string>

namespace engine::peers {
namespace {

TEST(FtpReplyScanTest, CompletenessAndLength) {
  const std::string long_line = "220-" + std::string(kFtpReplyLimit, 'x');
  const struct {
    const char* name;
    std::string buffered;
    FtpScan status;
    std::int32_t code;
    std::string text;
    std::size_t length;
  } cases[] = {
      {"empty", "", FtpScan::kIncomplete, 0, "", 0},
      {"code only so far", "22", FtpScan::kIncomplete, 0, "", 0},
      {"line without its end", "220 ready", FtpScan::kIncomplete, 0, "", 0},
      {"one line", "220 ready\r\n", FtpScan::kComplete, 220, "ready", 11},
      {"bare LF", "331 send it\n", FtpScan::kComplete, 331, "send it", 12},
      {"code without text", "200\r\n", FtpScan::kComplete, 200, "", 5},
      {"code without text, its LF not here yet", "200\r", FtpScan::kIncomplete, 0, "", 0},
      {"code and a CR inside the line", "200\rx", FtpScan::kMalformed, 0, "", 0},
      {"multi-line greeting, last line missing", "220-Welcome\r\n220-more\r\n", FtpScan::kIncomplete, 0, "", 0},
      {"multi-line greeting, last line partial", "220-Welcome\r\n220 rea", FtpScan::kIncomplete, 0, "", 0},
      {"multi-line greeting complete", "220-Welcome\r\n 220 not the end\r\n220 ready\r\n", FtpScan::kComplete, 220,
       "Welcome", 42},
      // A line that merely has a blank as its fourth character does not end another code's reply.
      {"other code inside a multi-line reply", "211-Features:\r\n213 x\r\n211 End\r\n", FtpScan::kComplete, 211,
       "Features:", 31},
      {"two replies in one segment: the first", "150 Opening\r\n226 Done\r\n", FtpScan::kComplete, 150, "Opening", 13},
      {"not a code", "hello\r\n", FtpScan::kMalformed, 0, "", 0},
      {"code out of range", "999 what\r\n", FtpScan::kMalformed, 0, "", 0},
      {"no separator after the code", "2200 x\r\n", FtpScan::kMalformed, 0, "", 0},
      {"bad code seen before the line end", "abcd", FtpScan::kMalformed, 0, "", 0},
      {"endless multi-line reply", long_line, FtpScan::kMalformed, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FtpReplyScan scan = ScanFtpReply(c.buffered);
    EXPECT_EQ(scan.status, c.status);
    if (c.status != FtpScan::kComplete) continue;
    EXPECT_EQ(scan.code, c.code);
    EXPECT_EQ(scan.text, c.text);
    EXPECT_EQ(scan.length, c.length);
  }
}

TEST(FtpReplyScanTest, RepliesInOneSegmentAreReadOneAfterTheOther) {
  std::string buffered = "150 Opening BINARY mode\r\n226-Transfer\r\n226 complete\r\n";
  const FtpReplyScan first = ScanFtpReply(buffered);
  ASSERT_EQ(first.status, FtpScan::kComplete);
  EXPECT_EQ(first.code, 150);
  buffered.erase(0, first.length);
  const FtpReplyScan second = ScanFtpReply(buffered);
  ASSERT_EQ(second.status, FtpScan::kComplete);
  EXPECT_EQ(second.code, 226);
  EXPECT_EQ(second.length, buffered.size());
}

TEST(FtpPasvTest, AddressAndPort) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::string address;
    std::int32_t port;
  } cases[] = {
      {"plain", "Entering Passive Mode (10,0,0,5,19,137)", true, "10.0.0.5", 5001},
      {"blanks inside", "Entering Passive Mode ( 127, 0, 0, 1, 200, 10 ).", true, "127.0.0.1", 51210},
      {"no text around", "(1,2,3,4,0,1)", true, "1.2.3.4", 1},
      {"five fields", "(10,0,0,5,19)", false, "", 0},
      {"seven fields", "(10,0,0,5,19,137,1)", false, "", 0},
      {"missing ')'", "Entering Passive Mode (10,0,0,5,19,137", false, "", 0},
      {"missing '('", "Entering Passive Mode 10,0,0,5,19,137)", false, "", 0},
      {"field above 255", "(10,0,0,5,256,1)", false, "", 0},
      {"not a number", "(10,0,0,x,19,137)", false, "", 0},
      {"port 0", "(10,0,0,5,0,0)", false, "", 0},
      {"over 1023 characters", "(10,0,0,5,19,137" + std::string(1020, ' ') + ")", false, "", 0},
      {"1023 characters", "(10,0,0,5,19,137" + std::string(1023 - 16, ' ') + ")", true, "10.0.0.5", 5001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address;
    std::int32_t port = 0;
    EXPECT_EQ(ParsePasvReply(c.text, &address, &port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
  }
}

TEST(FtpTextTest, FolderOfPath) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/f.bin", "/"}, {"/a/b/f.bin", "/a/b"}, {"/a/", "/a"}, {"/", "/"}, {"f.bin", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FtpFolderOf(c.path), c.folder) << c.path;
}

TEST(FtpTextTest, CommandLines) {
  EXPECT_EQ(FtpCommandLine("user", "anonymous"), "user anonymous\r\n");
  EXPECT_EQ(FtpCommandLine("pasv", ""), "pasv\r\n");
  EXPECT_EQ(FtpCommandLine("retr", "/a b/f.bin"), "retr /a b/f.bin\r\n");
  // A line break inside an argument would add a command of its own.
  for (const std::string& bad : {std::string("f\r\ndele x"), std::string("f\nx"), std::string("f\0x", 3)}) {
    EXPECT_FALSE(FtpCommandLine("retr", bad).has_value());
  }
}

TEST(FtpTextTest, RestCarriesTheWholeOffset) {
  const struct {
    std::int64_t offset;
    const char* line;
  } cases[] = {
      {0, "rest 0\r\n"},
      {16384, "rest 16384\r\n"},
      {std::int64_t{3} << 30, "rest 3221225472\r\n"},
      {std::int64_t{5} << 40, "rest 5497558138880\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FtpRestLine(c.offset), c.line);
}

TEST(FtpTextTest, SizeReplyValue) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"1048576", 1048576}, {" 42", 42}, {"6442450944", 6442450944}, {"", -1}, {"abc", -1}, {"-5", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFtpSizeText(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace engine::peers
