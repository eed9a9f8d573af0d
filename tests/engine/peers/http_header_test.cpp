// SPDX-License-Identifier: MIT
// The HTTP response header and the texts around it: header ends, status lines, names and values,
// the size, range start and file name a response announces, the request text, where a redirect
// leads, and chunked bodies.
#include "engine/peers/http_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::peers {
namespace {

// A header parsed from a whole text.
struct Parsed {
  // A text whose header has no end makes Parse return 0, so the expectation fails and prints the
  // text. The object still exists afterwards, so texts passed here need their closing blank line.
  explicit Parsed(const std::string& text) {
    EXPECT_GT(h.Parse(text.data(), static_cast<std::int64_t>(text.size())), 0) << text;
  }
  THttpHeader h;
};

TEST(HttpHeader, finds_the_end_of_a_header_in_each_accepted_form) {
  struct Case {
    // A std::string with its size passed on, since one case holds a NUL in the middle, which a
    // plain C string could not carry.
    std::string bytes;
    std::int64_t end;  // 0: incomplete
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", 25},
      {"HTTP/1.1 200 OK\nA: b\n\nBODY", 22},
      {"HTTP/1.1 200 OK\r\n\r\n", 19},
      {"HTTP/1.1 200 OK\n\rX", 17},  // "\n\r" and one more byte
      {"HTTP/1.1 200 OK\n\r", 0},    // the byte after "\n\r" is not here yet
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
      {"HTTP/1.1 200 OK\r\n", 0},
      {"", 0},
      {std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\n", 23), 0},  // a NUL stops the scan
  };
  for (const Case& c : cases) {
    THttpHeader h;
    EXPECT_EQ(h.Parse(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size())), c.end) << c.bytes;
    // The third argument is what FindHeaderEnd returns when there is no end. The odd value -7
    // shows that the caller's own fallback comes back, and not a fixed 0 or -1.
    EXPECT_EQ(THttpHeader::FindHeaderEnd(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()), -7),
              c.end == 0 ? -7 : c.end)
        << c.bytes;
  }
  // A negative length reads up to the first NUL.
  THttpHeader h;
  // The 17 bytes of the status line plus two line ends of 2 bytes give 21.
  EXPECT_EQ(h.Parse("HTTP/1.0 404 Nope\r\n\r\n", -1), 21);
  EXPECT_EQ(h.StatusCode(), 404);
}

// A first line that is no status line leaves the code 0 and the version "1.0". It is kept as an
// ordinary line if it has a ':', as "Server: x" does, and dropped otherwise.
TEST(HttpHeader, reads_status_lines_and_keeps_the_other_lines) {
  struct Case {
    std::string head;
    // A code too large for the field is capped: 99999999999 reads as 999999999, while the reason
    // after it is still found.
    std::int32_t status;
    std::string version;
    // Blanks before the reason are dropped, but those inside it stay, as in "Moved  Permanently"
    // with its two spaces.
    std::string reason;
    // The lines after the status line, in their order and without line ends. A recognized status
    // line is not among them, so index 0 is the first real field.
    std::vector<std::string> lines;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n\r\n",
       206,
       "1.1",
       "Partial Content",
       {"Content-Range: bytes 0-9/10"}},
      {"HTTP/1.0 200\r\n\r\n", 200, "1.0", "", {}},
      {"HTTP/1.1   301   Moved  Permanently\nLocation: /x\n\n", 301, "1.1", "Moved  Permanently", {"Location: /x"}},
      {"HTTP/2 503 Busy\r\n\r\n", 503, "2", "Busy", {}},
      {"HTTP 200 OK\r\n\r\n", 200, "1.0", "OK", {}},  // no '/': the version stays
      {"Server: x\r\nA: b\r\n\r\n", 0, "1.0", "", {"Server: x", "A: b"}},
      {"garbage line\r\nA: b\r\n\r\n", 0, "1.0", "", {"A: b"}},
      {"http/1.1 200 OK\r\n\r\n", 0, "1.0", "", {}},  // "HTTP" is case-sensitive; no ':' so dropped
      {"HTTP/1.1 99999999999 Big\r\n\r\n", 999999999, "1.1", "Big", {}},
  };
  for (const Case& c : cases) {
    Parsed parsed(c.head);
    THttpHeader& h = parsed.h;
    EXPECT_EQ(h.StatusCode(), c.status) << c.head;
    EXPECT_EQ(std::string(h.Version().View()), c.version) << c.head;
    EXPECT_EQ(std::string(h.Reason().View()), c.reason) << c.head;
    std::vector<std::string> lines;
    for (std::int32_t i = 0; i < h.LineCount(); ++i) lines.emplace_back(h.Lines().GetAt(i).View());
    // Comparing the whole lists catches an extra, a missing and a misplaced line at once.
    EXPECT_EQ(lines, c.lines) << c.head;
  }
}

TEST(HttpHeader, a_new_parse_forgets_the_last_one) {
  Parsed parsed("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n");
  THttpHeader& h = parsed.h;
  // These 12 bytes have no header end, so Parse reports 0. The code 200 in them is not taken up
  // either: the status below is 0, which is neither the old value nor one from the unfinished
  // text.
  EXPECT_EQ(h.Parse("HTTP/1.1 200", 12), 0);
  EXPECT_EQ(h.StatusCode(), 0);
  EXPECT_EQ(h.LineCount(), 0);
  EXPECT_TRUE(h.GetValue("A").empty());
}

// MatchName looks at one raw line, and the lookups further down apply the same idea to a parsed
// header. An empty name matches nothing, so a lookup with "" cannot hit the first line by
// accident.
TEST(HttpHeader, matches_names_and_reads_values) {
  struct Case {
    std::string line;
    std::string name;
    bool case_sensitive;
    bool match;
  } cases[] = {
      {"Content-Length: 5", "Content-Length", false, true},
      {"content-length: 5", "Content-Length", false, true},
      {"content-length: 5", "Content-Length", true, false},
      {"Content-Length : 5", "Content-Length", false, true},  // blanks before the separator
      {"Content-Length", "Content-Length", false, false},     // not longer than the name
      {"Content-Length   ", "Content-Length", false, true},   // ends among blanks
      {"Content-Lengthy: 5", "Content-Length", false, false},
      {"Content-Length= 5", "Content-Length", false, false},
      {"", "Content-Length", false, false},
      {"A: b", "", false, false},
  };
  for (const Case& c : cases) {
    // The name's length is passed separately, and ':' is the separator that has to follow the
    // name, with blanks allowed before it. That is why "Content-Length= 5" and "Content-Lengthy:
    // 5" do not match.
    EXPECT_EQ(THttpHeader::MatchName(c.line, c.name, c.name.size(), c.case_sensitive, ':'), c.match)
        << c.line << " / " << c.name;
  }

  Parsed parsed(
      "HTTP/1.1 200 OK\r\nLocation:    /a b\r\nX-Empty:\r\nX-Bare\r\nX-Twice: 1\r\nx-twice: 2\r\nSpaced : v\r\n\r\n");
  THttpHeader& h = parsed.h;
  // Case does not matter in a lookup, and the blanks after the ':' are dropped while the one
  // inside "/a b" stays.
  EXPECT_EQ(h.GetValue("location"), "/a b");
  EXPECT_EQ(h.GetValue("X-Empty"), "");
  EXPECT_EQ(h.GetValue("X-Bare"), "");
  // With two lines of the same name the first one wins.
  EXPECT_EQ(h.GetValue("X-Twice"), "1");
  EXPECT_EQ(h.GetValue("Spaced"), "v");
  EXPECT_EQ(h.GetValue("Missing"), "");
  // Indexes count from the line after the status line: Location 0, X-Empty 1, X-Bare 2, X-Twice 3.
  // X-Bare has no ':' and still takes a place, unlike a first line without one.
  EXPECT_EQ(h.IndexOf("x-twice"), 3);
  EXPECT_EQ(h.IndexOf("Missing"), -1);
  EXPECT_TRUE(h.RemoveLine(3));
  EXPECT_EQ(h.GetValue("X-Twice"), "2");
  EXPECT_FALSE(h.RemoveLine(17));
  // -1 is what IndexOf returns for a missing name, so passing such a result straight on is refused
  // as well.
  EXPECT_FALSE(h.RemoveLine(-1));
}

// The total after the '/' in Content-Range goes before Content-Length, which on a partial answer
// counts just the part: 5000 and not 100 in the first case. Both readers work from the field
// lines, as the status is 200 in every case here.
TEST(HttpHeader, reads_the_announced_size_and_range_start) {
  struct Case {
    std::string lines;
    // -1 when no usable size was found, whether it was absent, unknown ("*"), malformed or too
    // large for 64 bits.
    std::int64_t size;
    // Tells a size that was not given from one that was given but cannot be read.
    // "Content-Length:" with no value counts as not given, while "12a" is a bad value and leaves
    // this false.
    bool no_length;
    // -1 when there is no valid byte range. It is judged apart from the total: "bytes 9-3/50"
    // still yields the size 50, and "bytes 0-99/12x" still yields the start 0.
    std::int64_t range_start;
  } cases[] = {
      {"Content-Range: bytes 0-99/5000\r\nContent-Length: 100", 5000, false, 0},
      {"Content-Range:  bytes 16384-20000/20001  ", 20001, false, 16384},
      {"Content-Range: bytes 0-99", -1, false, -1},      // no '/'
      {"Content-Range: bytes 0-99/*", -1, false, 0},     // total unknown
      {"Content-Range: bytes */5000", 5000, false, -1},  // the form of a refused range
      {"Content-Range: bytes 9-3/50", 50, false, -1},    // last before first
      {"Content-Range: items 0-1/2", 2, false, -1},      // not bytes
      {"Content-Range: bytes 0-99/12x", -1, false, 0},
      {"Content-Length: 1234", 1234, false, -1},
      {"Content-Length: 12a", -1, false, -1},
      {"Content-Length: 99999999999999999999", -1, false, -1},  // would overflow
      {"Content-Length:", -1, true, -1},
      {"Server: x", -1, true, -1},
  };
  for (const Case& c : cases) {
    Parsed parsed("HTTP/1.1 200 OK\r\n" + c.lines + "\r\n\r\n");
    THttpHeader& h = parsed.h;
    // Reset for each case, so that a true seen below was set by this very call.
    bool no_length = false;
    EXPECT_EQ(ReadContentSize(h, &no_length), c.size) << c.lines;
    EXPECT_EQ(no_length, c.no_length) << c.lines;
    EXPECT_EQ(ReadContentRangeStart(h), c.range_start) << c.lines;
  }
}

// Whatever the server sends is reduced to its last path component, for '/' and for '\' alike. An
// empty result means that the answer offers no usable name, which covers "..", an empty name, a
// control byte and a missing parameter.
TEST(HttpHeader, reads_a_plain_file_name_from_content_disposition) {
  struct Case {
    std::string value;
    std::string name;
  } cases[] = {
      {"attachment; filename=\"a b.zip\"", "a b.zip"},
      {"attachment; filename=\"a b.zip\"; size=5", "a b.zip"},
      {"attachment; filename=plain.bin; size=5", "plain.bin"},
      {"attachment; filename=plain.bin", "plain.bin"},
      {"attachment; FileName=Up.bin", "Up.bin"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},  // a server does not choose folders
      {"attachment; filename=\"dir\\\\evil.exe\"", "evil.exe"},
      {"attachment; filename=\"..\"", ""},
      {"attachment; filename=\"\"", ""},
      {"attachment; filename=\"a\tb\"", ""},  // a control byte
      {"inline", ""},
  };
  for (const Case& c : cases) {
    Parsed parsed("HTTP/1.1 200 OK\r\nContent-Disposition: " + c.value + "\r\n\r\n");
    THttpHeader& h = parsed.h;
    EXPECT_EQ(ReadFileName(h), c.name) << c.value;
  }
  EXPECT_EQ(ReadFileName(Parsed("HTTP/1.1 200 OK\r\n\r\n").h), "");
}

TEST(HttpHeader, tells_a_chunked_body) {
  EXPECT_TRUE(IsChunked(Parsed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").h));
  // Both the field name and the coding match in any case, and chunked is also found behind another
  // coding in the list.
  EXPECT_TRUE(IsChunked(Parsed("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n").h));
  EXPECT_FALSE(IsChunked(Parsed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n").h));
}

TEST(HttpRequest, is_byte_exact_with_and_without_a_range_and_a_port) {
  // Builds what comes before the optional Range line. Some fields have no blank after the ':' and
  // Referer has one. The comparison is byte for byte, so this spacing is part of what the test
  // fixes.
  const auto head = [](const std::string& host_line) {
    return "GET /dir/f%20x.bin HTTP/1.1\r\n"
           "Host:" +
           host_line +
           "\r\n"
           "Accept:*/*\r\n"
           "Referer: http://cdn.test:8080/dir\r\n"
           "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98) Tolvane/1.0.3\r\n"
           "Connection:Keep-Alive\r\n";
  };
  // The Range line goes between the head and this tail, whose last empty line ends the request.
  const std::string tail =
      "Pragma: no-cache\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n";
  struct Case {
    std::int32_t port;
    // 0 leaves out the Range line altogether. 3221225472 is 3 GiB, which does not fit a signed
    // 32-bit integer, so it shows that the offset stays 64 bits wide up to the text.
    std::int64_t start;
    std::string expected;
  } cases[] = {
      {80, 0, head("cdn.test") + tail},
      {80, 3221225472LL, head("cdn.test") + "Range: bytes=3221225472-\r\n" + tail},
      // Any other port is named, as HTTP/1.1 asks.
      {8080, 0, head("cdn.test:8080") + tail},
      {8080, 16384, head("cdn.test:8080") + "Range: bytes=16384-\r\n" + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildHttpRequest("cdn.test", c.port, "/dir/f%20x.bin", "http://cdn.test:8080/dir", c.start), c.expected)
        << c.port << " " << c.start;
  }
}

// A line break inside any of the three texts would add a header line of its own to the request.
// The builder therefore returns "" for the whole request and does not strip or escape the bytes.
TEST(HttpRequest, refuses_texts_that_would_break_the_request) {
  struct Case {
    std::string host, path, referer;
  } cases[] = {
      {"h\r\nX-Evil: 1", "/a", "r"},
      {"h", "/a\r\nX-Evil: 1", "r"},
      {"h", "/a", "r\nX"},
      {"h", std::string("/a\0b", 4), "r"},
      {"h", "/a\x7f", "r"},
      {"h", "/a\tb", "r"},
      {"", "/a", "r"},
      {"h", "a", "r"},  // a path that does not start the request target
  };
  for (const Case& c : cases) EXPECT_EQ(BuildHttpRequest(c.host, 80, c.path, c.referer, 5), "") << c.path;
}

TEST(HttpRequest, takes_the_referer_from_the_folder_of_the_url) {
  // The text is cut at its last '/', so the result has no slash at its end. The slashes of "://"
  // do not count, which is why a URL without a path comes back whole.
  EXPECT_EQ(RefererOf("http://h:81/a/b/c.bin"), "http://h:81/a/b");
  EXPECT_EQ(RefererOf("http://h/c.bin"), "http://h");
  EXPECT_EQ(RefererOf("http://h"), "http://h");
}

// The order of work shows in the cases: blanks around the value and the fragment go, the missing
// parts come from the current URL, and dot segments are resolved in the path but not in the query,
// so "?x=/../y" stays as it is.
TEST(HttpRedirect, resolves_locations_against_the_current_source) {
  struct Case {
    std::string location;
    // A relative path starts from this URL's folder, and its query is cut first: for
    // "/a/b.bin?q=/x" the folder is "/a/", not something ending at the slash in the query.
    std::string current;
    std::string host;
    // Named in the resulting URL when the target stays on this host and the port is not the
    // default one: 8080 appears in the first case, 80 does not.
    std::int32_t port;
    LocationKind kind;
    // Also filled for a target that is refused because of its scheme, so that a caller can still
    // name it. It is empty when the location is blank or holds a control byte.
    std::string url;
  } cases[] = {
      {"/x/y.bin", "http://h:8080/a/b.bin", "h", 8080, LocationKind::kFollow, "http://h:8080/x/y.bin"},
      {"/x/y.bin", "http://h/a/b.bin", "h", 80, LocationKind::kFollow, "http://h/x/y.bin"},
      {"http://other/z", "http://h/a", "h", 80, LocationKind::kFollow, "http://other/z"},
      {"HTTP://Other/z", "http://h/a", "h", 80, LocationKind::kFollow, "HTTP://Other/z"},
      {"ftp://f.test/p.bin", "http://h/a", "h", 80, LocationKind::kFollow, "ftp://f.test/p.bin"},
      {"//mirror.test/p.bin", "http://h/a", "h", 80, LocationKind::kFollow, "http://mirror.test/p.bin"},
      // A network-path reference takes the current URL's scheme.
      {"//mirror.test/p.bin", "ftp://h/a", "h", 21, LocationKind::kFollow, "ftp://mirror.test/p.bin"},
      {"//mirror.test/p.bin", "https://h/a", "h", 443, LocationKind::kUnsupported, "https://mirror.test/p.bin"},
      {"y.bin", "http://h:81/a/b.bin", "h", 81, LocationKind::kFollow, "http://h:81/a/y.bin"},
      {"sub/y.bin", "http://h/a/b.bin?q=/x", "h", 80, LocationKind::kFollow, "http://h/a/sub/y.bin"},
      {"y.bin", "http://h", "h", 80, LocationKind::kFollow, "http://h/y.bin"},
      // Dot segments resolve against the current path and never climb above the root, so a
      // server that answers every path with the same relative value leads to one URL.
      {"../real/./alpha.bin", "http://h:8080/dir/sub/start.bin", "h", 8080, LocationKind::kFollow,
       "http://h:8080/dir/real/alpha.bin"},
      {"../real/./alpha.bin", "http://h/start.bin", "h", 80, LocationKind::kFollow, "http://h/real/alpha.bin"},
      {"../real/./alpha.bin", "http://h/real/alpha.bin", "h", 80, LocationKind::kFollow, "http://h/real/alpha.bin"},
      {"./", "http://h/a/b.bin", "h", 80, LocationKind::kFollow, "http://h/a/"},
      {"..", "http://h/a/b/c.bin", "h", 80, LocationKind::kFollow, "http://h/a/"},
      {"?v=2", "http://h/a/b.bin?v=1", "h", 80, LocationKind::kFollow, "http://h/a/b.bin?v=2"},
      {"/a/./b/../c.bin?x=/../y", "http://h/z", "h", 80, LocationKind::kFollow, "http://h/a/c.bin?x=/../y"},
      {"http://other/a/../z", "http://h/a", "h", 80, LocationKind::kFollow, "http://other/z"},
      {"//mirror.test/a/./p.bin", "http://h/a", "h", 80, LocationKind::kFollow, "http://mirror.test/a/p.bin"},
      {"/x#frag", "http://h/a", "h", 80, LocationKind::kFollow, "http://h/x"},
      {"  /x  ", "http://h/a", "h", 80, LocationKind::kFollow, "http://h/x"},
      {"https://h/x", "http://h/a", "h", 80, LocationKind::kUnsupported, "https://h/x"},
      {"HTTPS://h/x", "http://h/a", "h", 80, LocationKind::kUnsupported, "HTTPS://h/x"},
      {"gopher://h/x", "http://h/a", "h", 80, LocationKind::kUnsupported, "gopher://h/x"},
      {"mailto:a@b", "http://h/a", "h", 80, LocationKind::kUnsupported, "mailto:a@b"},
      {"http://", "http://h/a", "h", 80, LocationKind::kUnsupported, "http://"},
      {"/a\x01"
       "b",
       "http://h/a", "h", 80, LocationKind::kUnsupported, ""},
      {"", "http://h/a", "h", 80, LocationKind::kEmpty, ""},
      {"   ", "http://h/a", "h", 80, LocationKind::kEmpty, ""},
  };
  for (const Case& c : cases) {
    const ResolvedLocation r = ResolveLocation(c.location, c.current, c.host, c.port);
    EXPECT_EQ(r.kind, c.kind) << c.location;
    EXPECT_EQ(r.url, c.url) << c.location;
  }
}

TEST(ChunkedBody, decodes_in_pieces_of_any_size) {
  // Three chunks of 5, 7 and 10 bytes (the size "A" is hexadecimal), with an extension after one
  // size and a trailer line after the last chunk. Neither may reach the output.
  const std::string body =
      "5\r\nhello\r\n"
      "7;name=value\r\n, world\r\n"
      "A\r\n0123456789\r\n"
      "0\r\nTrailer: x\r\n\r\n"
      "NEXT";
  // Step 1 cuts between any two bytes, so the decoder has to carry its state through sizes, line
  // ends and the trailer. The last step gives it everything in one call.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, body.size()}) {
    ChunkedDecoder d;
    std::string out;
    std::size_t used = 0;
    for (std::size_t at = 0; at < body.size() && !d.Done(); at += step) {
      const std::size_t n = std::min(step, body.size() - at);
      // Feed appends to out and returns how many bytes it took. The chunked body is 65 bytes long,
      // so with step 7 the piece at offset 63 holds 6 bytes, of which 2 are taken and 4 are left.
      used += d.Feed(body.data() + at, n, &out);
    }
    EXPECT_TRUE(d.Done()) << step;
    EXPECT_EQ(out, "hello, world0123456789") << step;
    EXPECT_EQ(used, body.size() - 4) << step;  // what follows the body stays unread
  }
}

// A broken frame leaves the decoder failed and not done, so a caller that checks Done alone would
// wait for more bytes. Failed has to be asked as well.
TEST(ChunkedBody, refuses_broken_framing) {
  const std::string cases[] = {
      "x\r\n",                                 // no size
      "5\r\nhelloXX",                          // no line end after the data
      "5\rX",                                  // CR without LF
      "FFFFFFFFFFFFFFFF\r\n",                  // beyond any body this engine takes
      "1;" + std::string(5000, 'e') + "\r\n",  // endless size line
  };
  for (const std::string& c : cases) {
    ChunkedDecoder d;
    std::string out;
    d.Feed(c.data(), c.size(), &out);
    // The text is shortened for the message, since one case is more than 5000 bytes long.
    EXPECT_TRUE(d.Failed()) << c.substr(0, 20);
    EXPECT_FALSE(d.Done());
  }
  // Bare LF line ends are taken as well.
  ChunkedDecoder d;
  std::string out;
  const std::string lf = "3\nabc\n0\n\n";
  EXPECT_EQ(d.Feed(lf.data(), lf.size(), &out), lf.size());
  EXPECT_TRUE(d.Done());
  EXPECT_EQ(out, "abc");
}

}  // namespace
}  // namespace engine::peers
