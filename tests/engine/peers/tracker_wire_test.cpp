// SPDX-License-Identifier: MIT
#include "engine/peers/tracker_wire.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/recording_tracker_task.hpp"

namespace engine::peers {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::CompactPeer;
using test_support::Ipv4;

// Bencodes a string as its byte count, a colon and the raw bytes, so "abc" becomes "3:abc". The
// count comes from size(), so zero bytes inside a compact peer list are counted and kept.
std::string Bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Compresses the whole input in one deflate call, which works because the output buffer is sized
// for the worst case up front. A stream that did not end in that call would fail the Z_STREAM_END
// check.
std::string Gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper, which is what a "Content-Encoding: gzip" body carries.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was allocated at its upper bound, so it is cut to the bytes really written;
  // otherwise trailing zeros would follow the gzip stream and be counted in Content-Length.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Reads n bytes as a big-endian number, whatever the byte order of the host: 0x1A 0xE1 gives 0x1A
// << 8 | 0xE1 = 6881. n may be at most 8, since earlier bytes would be shifted out of the result.
std::uint64_t BigAt(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

TEST(TrackerWire, event_names_and_network_order) {
  // Only codes 1 and 2 have names of their own; 3, 5 and 0 all read "stopped", so 0 does not mean
  // that the event is left out.
  const struct {
    std::int32_t code;
    const char* name;
  } events[] = {{1, "completed"}, {2, "started"}, {3, "stopped"}, {5, "stopped"}, {0, "stopped"}};
  for (const auto& e : events) EXPECT_STREQ(EventName(e.code), e.name) << e.code;

  // The bytes are compared in memory order, so the test holds on hosts of either byte order: the
  // most significant byte, 0x01, must lie first.
  const std::uint64_t n = HostToNetwork64(0x0102030405060708ULL);
  std::uint8_t bytes[8];
  std::memcpy(bytes, &n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
}

TEST(TrackerWire, escapes_every_byte_but_letters_and_digits) {
  // The hex digits are lower case, and the characters that URLs usually leave alone (- . _ ~) are
  // escaped too. The expected strings are exact, so a general-purpose URL escaper would not pass.
  const struct {
    Bytes in;
    const char* out;
  } cases[] = {
      {{0x00, 0x01, 0x0f, 0x10}, "%00%01%0f%10"},
      {{0xfe, 0xff, 0x80, 0x7f}, "%fe%ff%80%7f"},
      {{'A', 'Z', 'a', 'z', '0', '9'}, "AZaz09"},
      {{'-', '.', '_', '~', '%', ' ', '&', '='}, "%2d%2e%5f%7e%25%20%26%3d"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeAnnounceBytes(c.in.data(), c.in.size()), c.out);
  EXPECT_EQ(BytesLeft(100, 30), 70);
  EXPECT_EQ(BytesLeft(0, 30), 0);  // size not known yet: never a negative figure
}

TEST(TrackerWire, http_announce_is_byte_exact) {
  Bytes info_hash(20), peer_id(20);
  for (int i = 0; i < 20; ++i) {
    info_hash[i] = static_cast<std::uint8_t>(i < 10 ? i : 0xf6 + i - 10);  // 00..09, f6..ff
    // The id runs from 'a' to 't', letters only, so it appears unescaped in the URL while the hash
    // beside it is escaped in full.
    peer_id[i] = static_cast<std::uint8_t>('a' + i);
  }
  const std::string escaped_hash = "%00%01%02%03%04%05%06%07%08%09%f6%f7%f8%f9%fa%fb%fc%fd%fe%ff";
  // The rows cover three choices. The query is joined with '?' and, when the tracker already has
  // one, continued with '&'. A space in the path becomes %20, but an existing %2F in the query is
  // not escaped a second time. The Host line names the port unless it is 80.
  const struct {
    const char* path;
    const char* query;
    const char* host;
    std::int32_t port;
    std::int32_t event;
    const char* target;  // the URL up to info_hash
    const char* event_name;
    const char* host_line;
  } cases[] = {
      {"/announce", "", "127.0.0.1", 6969, 2, "/announce?", "started", "127.0.0.1:6969"},
      {"/announce", "", "tracker.test", 80, 1, "/announce?", "completed", "tracker.test"},
      {"/a", "", "tracker.test", 81, 5, "/a?", "stopped", "tracker.test:81"},
      {"/announce", "passkey=ab%2Fcd", "t.test", 80, 3, "/announce?passkey=ab%2Fcd&", "stopped", "t.test"},
      {"/my dir/a", "k=1&u=2", "t.test", 80, 2, "/my%20dir/a?k=1&u=2&", "started", "t.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    AnnounceFigures f;
    f.info_hash = info_hash.data();
    f.peer_id = peer_id.data();
    f.port = 6881;
    // This figure does not fit in 32 bits, so a counter narrowed on its way into the URL would
    // print a different number.
    f.uploaded = 12345678901LL;
    f.downloaded = 42;
    f.left = 0;
    f.event = c.event;
    const std::string url = BuildAnnounceUrl(c.path, c.query, f);
    const std::string expected_url = std::string(c.target) + "info_hash=" + escaped_hash +
                                     "&peer_id=abcdefghijklmnopqrst&port=6881&uploaded=12345678901"
                                     "&downloaded=42&left=0&event=" +
                                     c.event_name + "&key=5926&compact=1&numwant=200";
    EXPECT_EQ(url, expected_url);
    // The port given here is the tracker's and goes into the Host line; the 6881 in the figures is
    // the client's own and appears only in the URL.
    EXPECT_EQ(BuildHttpAnnounceRequest(url, c.host, c.port),
              "GET " + expected_url + " HTTP/1.0\r\nUser-Agent: BitTorrent/4.1.2\r\nHost: " + c.host_line +
                  "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  }
}

// The first four bytes are fixed and the other sixteen are the digest, which fills the 20 bytes of
// a peer id. The expected bytes are written out, so a change in how the inputs are joined before
// hashing shows up here.
TEST(TrackerWire, announce_peer_id_is_the_marker_and_the_md5_of_url_and_numbers) {
  const auto id = MakeAnnouncePeerId("tracker://http://t.test/a", 7, 3, 100, 16777343);
  const std::uint8_t expected[20] = {0x00, 0x01, 'T',  'v',  0xd2, 0xdd, 0x60, 0x8a, 0xbe, 0x8c,
                                     0xed, 0xdf, 0x70, 0xd7, 0x14, 0x7c, 0xf2, 0xaa, 0x69, 0x5b};
  EXPECT_EQ(std::memcmp(id.data(), expected, 20), 0);
  // One number differs by one and the id must differ with it, which shows that this argument takes
  // part in the digest.
  EXPECT_NE(MakeAnnouncePeerId("tracker://http://t.test/a", 7, 3, 101, 16777343), id);
}

TEST(TrackerWire, udp_connect_and_announce_datagrams_field_by_field) {
  const auto connect = BuildUdpConnect(0xA1B2C3D4u);
  // The UDP tracker protocol defines this constant as the protocol id that opens a connect
  // request; the action (0 for connect) and the transaction id follow it.
  EXPECT_EQ(BigAt(connect.data(), 8), 0x41727101980ULL);
  EXPECT_EQ(BigAt(connect.data() + 8, 4), 0u);
  EXPECT_EQ(BigAt(connect.data() + 12, 4), 0xA1B2C3D4u);

  Bytes info_hash(20, 0x11), peer_id(20, 0x22);
  info_hash[0] = 0x00;  // a first byte of 0 is data
  AnnounceFigures f;
  f.info_hash = info_hash.data();
  f.peer_id = peer_id.data();
  f.port = 51413;
  // Uploaded, downloaded and left all have different values, so two swapped fields cannot go
  // unnoticed. The first two also need more than 32 bits, which tests the full width of their
  // 8-byte fields.
  f.uploaded = 0x0102030405LL;
  f.downloaded = 5000000000LL;
  f.left = 777;
  f.event = 3;
  const auto d = BuildUdpAnnounce(0x1122334455667788ULL, 0x01020304u, f, Ipv4(10, 0, 0, 7));
  // This must stop the test on failure, because the checks below read up to offset 96 + 2 = 98
  // without looking at the size again.
  ASSERT_EQ(d.size(), 98u);
  const struct {
    int offset;
    int size;
    std::uint64_t value;
  } fields[] = {
      {0, 8, 0x1122334455667788ULL},  // connection id
      {8, 4, 1},                      // action
      {12, 4, 0x01020304u},           // transaction id
      {56, 8, 5000000000ULL},         // downloaded (the task's total)
      {64, 8, 777},                   // left
      {72, 8, 0x0102030405ULL},       // uploaded (the task's total)
      {80, 4, 3},                     // event
      {84, 4, 0x0A000007u},           // IPv4 as on the wire
      {88, 4, 0},                     // key
      {92, 4, 200},                   // num_want
      {96, 2, 51413},                 // port
  };
  for (const auto& field : fields) EXPECT_EQ(BigAt(d.data() + field.offset, field.size), field.value) << field.offset;
  // The hash fills offsets 16 to 35 and the peer id 36 to 55, the gap that the table leaves
  // between the transaction id and downloaded. memcmp is needed because the hash begins with a
  // zero byte.
  EXPECT_EQ(std::memcmp(d.data() + 16, info_hash.data(), 20), 0);
  EXPECT_EQ(std::memcmp(d.data() + 36, peer_id.data(), 20), 0);
}

TEST(TrackerWire, bencoded_replies_give_the_peers_with_a_valid_address) {
  const std::string id20 = "-XX0001-abcdefghijkl";
  struct Expected {
    std::uint32_t ip;
    std::int32_t port;
    std::string peer_id;  // 20 bytes
  };
  // A peer that comes without a usable id gets one made from its address, padded in front with
  // zeros to 20 bytes. For compact peers that is 14 zeros and the 6 wire bytes; for dictionary
  // peers it is 12 zeros, 4 address bytes and the port as 4 bytes.
  const std::string zeros12(12, '\0');
  const std::string zeros14(14, '\0');
  // The port in a made-up id from a dictionary entry is little-endian, unlike the compact form:
  // 51413 is 0xC8D5 and becomes D5 C8 00 00.
  const auto le4 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  const std::string two = CompactPeer(127, 0, 0, 2, 6881) + CompactPeer(10, 1, 2, 3, 80) + "X";  // 13 bytes
  const std::string skipped = CompactPeer(1, 2, 3, 4, 0) + CompactPeer(0, 0, 0, 0, 6881) +
                              CompactPeer(255, 255, 255, 255, 6881) + CompactPeer(1, 2, 3, 4, 65535);
  // ok tells whether the body could be decoded, not whether it held peers: a failure reason, a
  // "peers" value of another type and even a top-level list return true with no peers. In
  // "truncated" the string claims 12 bytes but only 6 follow. An id longer than 20 bytes is cut to
  // its first 20, and a shorter one is replaced by a made-up id.
  const struct {
    const char* name;
    std::string body;
    bool ok;
    std::vector<Expected> peers;
  } cases[] = {
      {"compact 13 bytes",
       "d8:intervali1800e5:peers" + Bstr(two) + "e",
       true,
       {{Ipv4(127, 0, 0, 2), 6881, zeros14 + CompactPeer(127, 0, 0, 2, 6881)},
        {Ipv4(10, 1, 2, 3), 80, zeros14 + CompactPeer(10, 1, 2, 3, 80)}}},
      {"compact invalid ones skipped",
       "d5:peers" + Bstr(skipped) + "e",
       true,
       {{Ipv4(1, 2, 3, 4), 65535, zeros14 + CompactPeer(1, 2, 3, 4, 65535)}}},
      {"dict list with and without peer id",
       "d5:peersld2:ip9:127.0.0.37:peer id" + Bstr(id20 + "extra") + "4:porti6882eed2:ip8:10.0.0.94:porti51413eeee",
       true,
       {{Ipv4(127, 0, 0, 3), 6882, id20},
        {Ipv4(10, 0, 0, 9), 51413, zeros12 + CompactPeer(10, 0, 0, 9, 0).substr(0, 4) + le4(51413)}}},
      {"dict list bad entries skipped",
       "d5:peersld2:ip11:tracker.net4:porti1eed2:ip7:1.2.3.44:porti0eed2:ip7:1.2.3.44:porti65536eed2:ip7:0.0.0.0"
       "4:porti5eed4:porti5eel5:wrongeee",
       true,
       {}},
      {"short peer id is not taken",
       "d5:peersld2:ip7:1.2.3.47:peer id3:abc4:porti9eeee",
       true,
       {{Ipv4(1, 2, 3, 4), 9, zeros12 + std::string("\x01\x02\x03\x04", 4) + le4(9)}}},
      {"failure reason", "d14:failure reason9:not knowne", true, {}},
      {"peers of another type", "d5:peersi5ee", true, {}},
      {"not a dictionary", "l5:peerse", true, {}},
      {"truncated", "d5:peers12:" + CompactPeer(1, 2, 3, 4, 5), false, {}},
      {"garbage", "<html>nope</html>", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AnnouncedPeer> peers;
    EXPECT_EQ(ReadAnnounceBody(c.body, &peers), c.ok);
    // The loop below indexes both lists by the same i, so a difference in size has to end the test
    // here.
    ASSERT_EQ(peers.size(), c.peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
      EXPECT_EQ(peers[i].ipv4, c.peers[i].ip) << i;
      EXPECT_EQ(peers[i].port, c.peers[i].port) << i;
      ASSERT_EQ(c.peers[i].peer_id.size(), 20u);
      EXPECT_EQ(std::memcmp(peers[i].peer_id.data(), c.peers[i].peer_id.data(), 20), 0) << i;
    }
  }
}

TEST(TrackerWire, a_huge_peer_list_is_cut) {
  std::string compact;
  // i | 1 keeps the last octet odd and therefore never 0. Neighbouring entries repeat an address,
  // as 0 and 1 both give 10.0.0.1.
  for (int i = 0; i < 5000; ++i)
    compact += CompactPeer(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i | 1), 6881);
  std::vector<AnnouncedPeer> peers;
  ASSERT_TRUE(ReadAnnounceBody("d5:peers" + Bstr(compact) + "e", &peers));
  EXPECT_EQ(peers.size(), kMaxTrackerPeers);

  std::string list = "d5:peersl";
  for (int i = 0; i < 3000; ++i) list += "d2:ip8:10.0.0.14:porti" + std::to_string(1000 + i) + "ee";
  list += "ee";
  ASSERT_TRUE(ReadAnnounceBody(list, &peers));
  EXPECT_EQ(peers.size(), kMaxTrackerPeers);
}

TEST(TrackerWire, http_replies_are_framed_by_status_and_length) {
  const std::string body = "d5:peers6:" + CompactPeer(127, 0, 0, 2, 6881) + "e";
  const std::string gz = Gzip(body);
  const std::string len = std::to_string(body.size());
  // This header has no blank line to end it. It must be refused while the connection is still
  // open, because waiting for more would let the buffer grow without limit.
  const std::string long_header = "HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'a');
  // closed tells the framer that no more bytes will come, and it decides several rows. A body
  // shorter than its Content-Length is incomplete while open and refused once closed; a body
  // without a length is complete only at the close. A 404 is complete at the end of its header,
  // although its announced 100 bytes have not come. A chunked reply ends with its zero-size chunk,
  // so it needs no close.
  const struct {
    const char* name;
    std::string reply;
    bool closed;
    HttpReplyState state;
    std::int32_t status;
    std::string body;
    std::size_t extra;  // bytes after the reply
  } cases[] = {
      {"content length", "HTTP/1.0 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body, false,
       HttpReplyState::kComplete, 200, body, 0},
      {"lower-case content-length, no blank", "HTTP/1.1 200 OK\r\ncontent-length:" + len + "\r\n\r\n" + body + "junk",
       false, HttpReplyState::kComplete, 200, body, 4},
      {"first half of the body", "HTTP/1.0 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body.substr(0, 7), false,
       HttpReplyState::kIncomplete, 0, "", 0},
      {"length cut by the close", "HTTP/1.0 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body.substr(0, 7), true,
       HttpReplyState::kRefused, 0, "", 0},
      {"no length, still open", "HTTP/1.0 200 OK\r\n\r\n" + body, false, HttpReplyState::kIncomplete, 0, "", 0},
      {"no length, closed", "HTTP/1.0 200 OK\r\n\r\n" + body, true, HttpReplyState::kComplete, 200, body, 0},
      {"LF-only header", "HTTP/1.0 200 OK\nContent-Length: " + len + "\n\n" + body, false, HttpReplyState::kComplete,
       200, body, 0},
      {"header not ended", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", false, HttpReplyState::kIncomplete, 0, "", 0},
      {"404", "HTTP/1.0 404 Not Found\r\nContent-Length: 100\r\n\r\n", false, HttpReplyState::kComplete, 404, "", 0},
      {"gzip",
       "HTTP/1.0 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz,
       false, HttpReplyState::kComplete, 200, body, 0},
      {"broken gzip", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() / 2), true,
       HttpReplyState::kRefused, 0, "", 0},
      {"unknown encoding", "HTTP/1.0 200 OK\r\nContent-Encoding: br\r\n\r\nxx", true, HttpReplyState::kRefused, 0, "",
       0},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + body.substr(0, 5) + "\r\n" + std::to_string(0) +
           "\r\n\r\n",
       false, HttpReplyState::kComplete, 200, body.substr(0, 5), 0},
      {"chunked in two chunks, not ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
       HttpReplyState::kIncomplete, 0, "", 0},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
       HttpReplyState::kRefused, 0, "", 0},
      {"no status line", "ICY 200 OK\r\n\r\nd5:peers0:e", true, HttpReplyState::kRefused, 0, "", 0},
      {"bad length", "HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\n", false, HttpReplyState::kRefused, 0, "", 0},
      {"body too long", "HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n", false, HttpReplyState::kRefused, 0, "",
       0},
      {"header too long", long_header, false, HttpReplyState::kRefused, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReplyFrame f = FrameHttpReply(c.reply, c.closed);
    ASSERT_EQ(f.state, c.state) << f.error;
    // Only a complete reply has its status, body and length compared; for the other rows the state
    // is the whole expectation.
    if (c.state != HttpReplyState::kComplete) continue;
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    // used counts bytes of the raw reply, header and encoded body included, not the decoded body.
    // In the "junk" row it stops 4 bytes before the end of the input.
    EXPECT_EQ(f.used, c.reply.size() - c.extra);
  }
}

TEST(TrackerWire, a_body_split_over_two_reads_is_parsed_whole) {
  const std::string body = "d5:peers12:" + CompactPeer(127, 0, 0, 2, 6881) + CompactPeer(127, 0, 0, 3, 6882) + "e";
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Every proper prefix is tried, so the cut also falls inside the status line, between CR and LF,
  // and inside the binary peer bytes. None of them may be taken for a complete or a broken reply
  // while the connection is open.
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    ASSERT_EQ(FrameHttpReply(std::string_view(reply).substr(0, cut), false).state, HttpReplyState::kIncomplete) << cut;
  }
  const HttpReplyFrame f = FrameHttpReply(reply, false);
  ASSERT_EQ(f.state, HttpReplyState::kComplete);
  std::vector<AnnouncedPeer> peers;
  ASSERT_TRUE(ReadAnnounceBody(f.body, &peers));
  EXPECT_EQ(peers.size(), 2u);
}

TEST(TrackerWire, gzip_output_is_capped) {
  // Three MiB of one repeated character compress to a few kilobytes, so a limit on the received
  // bytes would not catch this. The limit has to apply to the output as it is unpacked.
  const std::string bomb = Gzip(std::string(3 * 1024 * 1024, '0'));
  std::string out;
  EXPECT_FALSE(GunzipBody(bomb, kMaxReplyBodyBytes, &out));
  // A failed unpacking leaves no partial output that a caller could mistake for a body.
  EXPECT_TRUE(out.empty());
  const HttpReplyFrame f = FrameHttpReply("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + bomb, true);
  EXPECT_EQ(f.state, HttpReplyState::kRefused);
}

TEST(TrackerWire, udp_replies_by_action_and_length) {
  // Builds the 8 bytes that begin a UDP tracker reply, action then transaction id, both
  // big-endian. The shift falls from 24 to 0, so action 3 becomes 00 00 00 03.
  const auto head = [](std::uint32_t action, std::uint32_t txid) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<std::uint8_t>(action >> (24 - 8 * i));
      b[4 + i] = static_cast<std::uint8_t>(txid >> (24 - 8 * i));
    }
    return b;
  };
  const auto with = [](Bytes b, const std::string& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // An announce reply carries three 4-byte numbers (interval, leechers, seeders) between its head
  // and the peers, so the peers start at offset 8 + 12 = 20.
  const std::string counts(12, '\x01');
  const std::string conn_id = "\x10\x20\x30\x40\x50\x60\x70\x80";
  // The short rows sit one byte below the minimum: 15 bytes for a connect reply, which needs 16,
  // and 19 for an announce reply, which needs 20. Both are ignored rather than reported as errors.
  // Of 13 peer bytes two whole entries are read and the odd byte is dropped. An announce reply
  // whose peers are all invalid still counts as an announce.
  const struct {
    const char* name;
    Bytes datagram;
    UdpReplyKind kind;
    std::uint32_t txid;
    std::size_t peers;
  } cases[] = {
      {"7 bytes", Bytes(7, 0), UdpReplyKind::kIgnored, 0, 0},
      {"short connect", with(head(0, 9), conn_id.substr(0, 7)), UdpReplyKind::kIgnored, 0, 0},
      {"connect", with(head(0, 9), conn_id), UdpReplyKind::kConnect, 9, 0},
      {"short announce", with(head(1, 9), counts.substr(0, 11)), UdpReplyKind::kIgnored, 0, 0},
      {"announce 13 peer bytes",
       with(head(1, 0xDEADBEEF), counts + CompactPeer(127, 0, 0, 2, 6881) + CompactPeer(127, 0, 0, 3, 1) + "z"),
       UdpReplyKind::kAnnounce, 0xDEADBEEF, 2},
      {"announce invalid peers",
       with(head(1, 5),
            counts + CompactPeer(0, 0, 0, 0, 6881) + CompactPeer(255, 255, 255, 255, 1) + CompactPeer(1, 2, 3, 4, 0)),
       UdpReplyKind::kAnnounce, 5, 0},
      {"error", with(head(3, 4), "no such torrent"), UdpReplyKind::kError, 4, 0},
      {"scrape", with(head(2, 4), counts), UdpReplyKind::kOther, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UdpReply r = ParseUdpDatagram(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(r.kind, c.kind);
    // An ignored datagram is judged by its kind alone; its other fields are not compared.
    if (c.kind == UdpReplyKind::kIgnored) continue;
    EXPECT_EQ(r.transaction_id, c.txid);
    EXPECT_EQ(r.peers.size(), c.peers);
  }
  const Bytes connect = with(head(0, 9), conn_id);
  EXPECT_EQ(ParseUdpDatagram(connect.data(), connect.size()).connection_id, 0x1020304050607080ULL);
  const Bytes error = with(head(3, 4), "no such torrent");
  EXPECT_EQ(ParseUdpDatagram(error.data(), error.size()).message, "no such torrent");

  std::string many = counts;
  // i % 250 + 1 stays between 1 and 250, so the cast to one byte loses nothing and each address is
  // valid. All 300 entries could be accepted, which leaves the limit of 100 passed below as the
  // reason for the count.
  for (int i = 0; i < 300; ++i) many += CompactPeer(10, 0, 1, static_cast<std::uint8_t>(i % 250 + 1), 6881);
  const Bytes big = with(head(1, 1), many);
  EXPECT_EQ(ParseUdpDatagram(big.data(), big.size(), 100).peers.size(), 100u);
}

}  // namespace
}  // namespace engine::peers
