// SPDX-License-Identifier: MIT
#include "engine/peers/source_url.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/peers/peer_id.hpp"

namespace engine::peers {
namespace {

std::string Bytes(std::uint32_t network_order) {
  unsigned char b[4];
  std::memcpy(b, &network_order, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

TEST(ParseIpv4Text, places_each_number_in_its_byte_in_network_order) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: kNoAddress; "" : 0
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},     {"1.2.3", "1.2.3.0"},  // missing numbers are 0
      {"10", "10.0.0.0"},         {"255.255.255.254", "255.255.255.254"},
      {"0.0.0.0", nullptr},       {"0", nullptr},
      {"1.2.3.300", nullptr},  // would spill into the next byte
      {"1.2.3.4.5", nullptr},     {"1..3.4", nullptr},
      {"1.2.3.", nullptr},        {"1.2.3.4x", nullptr},
      {"-1.2.3.4", nullptr},      {"0001.2.3.4", nullptr},
      {"99999999999.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint32_t a = ParseIpv4Text(c.text);
    if (c.bytes == nullptr) {
      EXPECT_EQ(a, kNoAddress);
    } else {
      EXPECT_EQ(Bytes(a), c.bytes);
    }
  }
  EXPECT_EQ(ParseIpv4Text(""), 0u);
}

TEST(UrlEscape, escapes_blanks_controls_and_high_bytes_and_keeps_existing_escapes) {
  EXPECT_EQ(UrlEscapeUtf8("http://h/a b"), "http://h/a%20b");
  EXPECT_EQ(UrlEscapeUtf8("http://h/\xE4\xB8\xAD.bin"), "http://h/%e4%b8%ad.bin");
  EXPECT_EQ(UrlEscapeUtf8("http://h/a%20b?x=%41"), "http://h/a%20b?x=%41");
  EXPECT_EQ(UrlEscapeUtf8(std::string("a\r\n\0\x7f", 5)), "a%0d%0a%00\x7f");
}

TEST(UrlUnescape, decodes_valid_escapes_keeps_stray_percent_and_respects_the_buffer) {
  EXPECT_EQ(PercentDecodeText("a%20b%2F%2fc"), "a b//c");
  EXPECT_EQ(PercentDecodeText("100%"), "100%");
  EXPECT_EQ(PercentDecodeText("%4"), "%4");
  EXPECT_EQ(PercentDecodeText("%zz%41"), "%zzA");
  EXPECT_EQ(PercentDecodeText(std::string_view("%00x", 4)), std::string("\0x", 2));

  char buffer[8];
  EXPECT_EQ(UrlUnescapeText(buffer, sizeof buffer, "%41%42c"), 3);
  EXPECT_STREQ(buffer, "ABc");
  // Seven bytes and the NUL fit; eight do not.
  EXPECT_EQ(UrlUnescapeText(buffer, sizeof buffer, "1234567"), 7);
  EXPECT_EQ(UrlUnescapeUtf8(buffer, sizeof buffer, "12345678"), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(UrlUnescapeText(nullptr, 4, "x"), -1);
}

struct UrlCase {
  const char* url;
  std::int32_t type;
  const char* host;
  std::int32_t port;
  const char* path;  // HTTP path for HTTP, else path
  const char* file_name;
  const char* user = "";
  const char* password = "";
  std::int32_t transport = 0;
  const char* query = "";
};

TEST(ParseSourceUrl, splits_each_form_into_its_parts) {
  const UrlCase cases[] = {
      {"http://example.test/dir/file.bin", kPeerHttp, "example.test", 80, "/dir/file.bin", "file.bin"},
      {"HTTP://Example.test:8080", kPeerHttp, "Example.test", 8080, "/", ""},
      {"http://h:81/", kPeerHttp, "h", 81, "/", ""},
      {"http:\\\\h\\dir\\f.bin", kPeerHttp, "h", 80, "/dir/f.bin", "f.bin"},
      {"http://h/my file.bin", kPeerHttp, "h", 80, "/my%20file.bin", "my file.bin"},
      {"http://h/\xE4\xB8\xAD.bin", kPeerHttp, "h", 80, "/%e4%b8%ad.bin", "\xE4\xB8\xAD.bin"},
      {"http://h/get?f=a.bin", kPeerHttp, "h", 80, "/get?f=a.bin", "get?f=a.bin"},
      {"ftp://host", kPeerFtp, "host", 21, "/", "", "anonymous", "me@test"},
      {"ftp://bob:s3cret@host/dir/f.bin", kPeerFtp, "host", 21, "/dir/f.bin", "f.bin", "bob", "s3cret"},
      {"ftp://bob@host:2121/f", kPeerFtp, "host", 2121, "/f", "f", "bob", ""},
      {"ftp://a%40b:p%3Aw%2F@host/f", kPeerFtp, "host", 21, "/f", "f", "a@b", "p:w/"},
      {"ftp://host/dir/a@b.bin", kPeerFtp, "host", 21, "/dir/a@b.bin", "a@b.bin", "anonymous", "me@test"},
      {"ftp://u@mail.test:pw@host/x", kPeerFtp, "host", 21, "/x", "x", "u@mail.test", "pw"},
      {"ftp://host/my%20file.bin", kPeerFtp, "host", 21, "/my file.bin", "my file.bin", "anonymous", "me@test"},
      {"tracker://udp://host:6969", kPeerTracker, "host", 6969, "/", "", "", "", 0},
      {"tracker://http://host/announce?x=1", kPeerTracker, "host", 80, "/announce", "", "", "", 1, "x=1"},
      {"tracker://tcp://host:7000/a", kPeerTracker, "host", 7000, "/a", "", "", "", 1},
      {"Tracker://HTTPS://host:443/a?k=%41", kPeerTracker, "host", 443, "/a", "", "", "", 1, "k=A"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    const SourceUrlParts p = ParseSourceUrl(c.url, "me@test");
    ASSERT_TRUE(p.ok()) << static_cast<int>(p.error);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(c.type == kPeerHttp ? p.http_path : p.path, c.path);
    EXPECT_EQ(p.file_name, c.file_name);
    EXPECT_EQ(p.ftp_user, c.user);
    EXPECT_EQ(p.ftp_password, c.password);
    if (c.type == kPeerTracker) {
      EXPECT_EQ(p.tracker_transport, c.transport);
      EXPECT_EQ(p.tracker_query, c.query);
    }
  }
}

TEST(ParseSourceUrl, btnode_gives_an_address_and_keeps_the_port_unless_given) {
  SourceUrlParts p = ParseSourceUrl("btnode://1.2.3.4:6881", "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.type, kPeerBitTorrent);
  EXPECT_EQ(Bytes(p.ipv4), "1.2.3.4");
  EXPECT_TRUE(p.port_given);
  EXPECT_EQ(p.port, 6881);

  p = ParseSourceUrl("btnode://0.0.0.0:1", "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.ipv4, kNoAddress);

  p = ParseSourceUrl("BTNODE://1.2.3", "");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.port_given);
  EXPECT_EQ(Bytes(p.ipv4), "1.2.3.0");
}

TEST(ParseSourceUrl, refuses_hostile_and_malformed_texts) {
  struct Case {
    std::string url;
    UrlError error;
  };
  const Case cases[] = {
      {"gopher://h/x", UrlError::kUnknownPrefix},
      {"", UrlError::kUnknownPrefix},
      {"http:/h", UrlError::kUnknownPrefix},
      {"tracker://host/announce", UrlError::kNoScheme},
      {"tracker://wss://host/announce", UrlError::kUnknownScheme},
      {"tracker://://host/", UrlError::kUnknownScheme},
      {"http://h:99999/x", UrlError::kBadPort},
      {"http://h:/x", UrlError::kBadPort},
      {"http://h:80x/", UrlError::kBadPort},
      {"http://h:-1/", UrlError::kBadPort},
      {"ftp://h:123456789012345678901234567890/", UrlError::kBadPort},
      {"tracker://udp://h:6969?x", UrlError::kBadPort},
      {"btnode://1.2.3.4:", UrlError::kBadPort},
      {"btnode://1.2.3.4:70000", UrlError::kBadPort},
      // Decoded CR LF would end an FTP command or a request line early.
      {"ftp://h/f%0d%0aDELE%20x", UrlError::kControlByte},
      {"ftp://u%0a:p@h/f", UrlError::kControlByte},
      {"ftp://u:p%0d@h/f", UrlError::kControlByte},
      {"tracker://http://h/a?x=%0d%0aHost:%20evil", UrlError::kControlByte},
      {"tracker://http://h%00/a", UrlError::kControlByte},
      {"ftp://h/" + std::string(4100, 'a'), UrlError::kTooLong},
      {"tracker://http://h/" + std::string(3000, 'a') + std::string(1200, '%'), UrlError::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    const SourceUrlParts p = ParseSourceUrl(c.url, "me@test");
    EXPECT_EQ(p.error, c.error);
    EXPECT_LE(p.error_position, c.url.size());
  }
}

TEST(ParseSourceUrl, an_http_url_never_carries_raw_controls_into_its_path) {
  const SourceUrlParts p = ParseSourceUrl(std::string("http://h/a\r\nHost: x\0", 20), "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.http_path, "/a%0d%0aHost:%20x%00");
}

TEST(ParseSourceUrl, a_file_name_that_is_not_one_plain_name_is_dropped) {
  const char* const urls[] = {
      "http://h/a%2F..%2F..%2Fetc%2Fpasswd",
      "http://h/..",
      "ftp://h/dir/%2e%2e",
      "ftp://h/a%5cb",
      "http://h/x%0d%0ay.bin",
      "ftp://h/.",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const SourceUrlParts p = ParseSourceUrl(url, "");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.file_name, "");
  }
}

TEST(ParseSourceUrl, the_part_parsers_take_the_text_after_their_prefix) {
  EXPECT_EQ(ParseHttpUrl("h:8000").port, 8000);
  EXPECT_EQ(ParseFtpUrl("h", "pw").ftp_password, "pw");
  EXPECT_EQ(ParseTrackerUrl("udp://h").port, 80);
  EXPECT_EQ(ParseTrackerUrl("udp://h").path, "/");
  EXPECT_EQ(ParseBtNodeUrl("1.2.3.4").port_given, false);
  EXPECT_EQ(NormalizeSlashes("a\\b\\\\c"), "a/b//c");
}

}  // namespace
}  // namespace engine::peers
