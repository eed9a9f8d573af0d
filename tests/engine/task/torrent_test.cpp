// SPDX-License-Identifier: MIT
// Reading metainfo: the text rules, the top-level keys, the info dictionary's file layout and its
// refusals, path safety, and the info-hash descriptor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/sha1.hpp"
#include "engine/task/metainfo_reader.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/torrent.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using engine::base::BencodeParse;
using engine::base::QElement;
using engine::base::QStr;
using engine::base::QStrList;
using namespace std::string_literals;

// ---- bencode text builders (standard bencode, as the makers write it)

std::string S(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }
// Writes any 64-bit value as a plain decimal, so negative numbers and zero can be fed to the
// reader as well; I(-5) gives i-5e.
std::string I(std::int64_t n) { return "i" + std::to_string(n) + "e"; }
// The items must already be encoded, since they are only joined; L({}) gives le, the empty list
// that some cases need.
std::string L(std::initializer_list<std::string> items) {
  std::string out = "l";
  for (const std::string& item : items) out += item;
  return out + "e";
}
// Keys and values in the order given (the reader must not care about order).
std::string D(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // Keys are raw text and get their length prefix here, while values must already be encoded.
  // Nothing is sorted or merged, so naming a key twice yields a dictionary with a real duplicate,
  // which the refusal cases rely on.
  std::string out = "d";
  for (const auto& [key, value] : entries) out += S(key) + value;
  return out + "e";
}
// One S() text of count times 20 bytes, 20 for each piece's SHA-1, so Hashes(4) starts with 80:.
// The bytes are filler: the reader tests look at how many hashes there are and not at their
// values.
std::string Hashes(int count) { return S(std::string(static_cast<std::size_t>(count) * 20, 'h')); }
// Path elements are passed raw and encoded here, so FileEntryText(10, {"a"}) gives
// d6:lengthi10e4:pathl1:aee. An empty last element is written as 0: and, with length 0, marks a
// directory entry.
std::string FileEntryText(std::int64_t length, std::initializer_list<std::string> path) {
  std::string list = "l";
  for (const std::string& part : path) list += S(part);
  return D({{"length", I(length)}, {"path", list + "e"}});
}

// The tree keeps spans into the text (the info-hash is taken over them): the text must outlive it.
std::unique_ptr<QElement> Parse(std::string&& text) = delete;
// The caller has to keep the text in a named string for as long as it uses the tree; a temporary
// picks the deleted overload above and does not compile.
std::unique_ptr<QElement> Parse(const std::string& text) {
  std::unique_ptr<QElement> root = BencodeParse(text.data(), static_cast<std::int64_t>(text.size()));
  // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
  // void. After a failure the null root still goes back to the caller.
  EXPECT_NE(root, nullptr) << text;
  return root;
}

// Hashes the bytes independently of the metainfo reader, in the order reset, input, result. The
// digest goes through the same InfoHashHexText the reader's text is compared with; that function's
// own output is pinned to a literal in the round-trip test below.
std::string Sha1Hex(std::string_view bytes) {
  engine::base::SHA1Context context;
  std::uint8_t digest[20];
  EXPECT_EQ(engine::base::SHA1Reset(&context), engine::base::shaSuccess);
  EXPECT_EQ(engine::base::SHA1Input(&context, bytes.data(), static_cast<std::int64_t>(bytes.size())),
            engine::base::shaSuccess);
  EXPECT_EQ(engine::base::SHA1Result(&context, digest), engine::base::shaSuccess);
  return std::string(InfoHashHexText(digest).View());
}

// Copies the list into standard strings so one comparison covers the count, the order and the text
// of the entries.
std::vector<std::string> Entries(const QStrList& list) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < list.GetCount(); ++i) out.emplace_back(list.GetAt(i).View());
  return out;
}

// ---- text rules

TEST(metainfo_text, encoding_names_map_to_code_pages_without_regard_to_case) {
  // Apart from letter case the name has to match exactly: a trailing space, or an underscore in
  // place of the hyphen, gives 0, the same result as UTF-8 or no name at all.
  const struct {
    const char* name;
    std::int32_t code_page;
  } cases[] = {
      {"GBK", 936}, {"gbk", 936}, {"Big5", 950}, {"KOR", 949},     {"shift-jis", 932},
      {"UTF-8", 0}, {"", 0},      {"GBK ", 0},   {"Shift_JIS", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodingCodePage(c.name), c.code_page) << c.name;
}

TEST(metainfo_text, announce_urls_start_at_their_scheme_and_lose_trailing_bars) {
  // The scheme is not checked as a word. Text before the first start character is dropped, so the
  // two dashes before udp go, and "hi" passes because it begins with an h and keeps two
  // characters.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://t.example/announce", "http://t.example/announce"},
      {"  \tHTTP://t.example/a||", "HTTP://t.example/a"},
      {"--udp://t.example:6969", "udp://t.example:6969"},
      {"wss://t.example/a", ""},  // no start character at all
      {"h|", ""},                 // one character left
      {"hi", "hi"},
      {"|||", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimAnnounceUrl(c.in.data(), static_cast<std::int64_t>(c.in.size())).View(), c.out) << c.in;
  }
  // Bounded by the length given, not by a NUL.
  EXPECT_EQ(TrimAnnounceUrl("http://a|||http://b", 11).View(), "http://a");
}

TEST(metainfo_text, info_hash_hex_round_trips_and_refuses_bad_text) {
  std::uint8_t hash[20];
  // The formula gives 20 different bytes, from 1 up to 19 * 13 + 1 = 248 (f8), all within a byte,
  // so a swapped byte or digit shows up in the expected text.
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<std::uint8_t>(i * 13 + 1);
  hash[0] = 0;  // a first byte of 0 is data
  const QStr text = InfoHashHexText(hash);
  EXPECT_EQ(text.View(), "000e1b2835424f5c697683909daab7c4d1deebf8");
  std::uint8_t back[20] = {};
  ASSERT_TRUE(DecodeInfoHashHex(text.View(), back));
  EXPECT_EQ(std::memcmp(back, hash, 20), 0);
  // Decoding takes both letter cases, although the text made from a hash is always lower case.
  ASSERT_TRUE(DecodeInfoHashHex("000E1B2835424F5C697683909DAAB7C4D1DEEBF8", back));
  EXPECT_EQ(std::memcmp(back, hash, 20), 0);

  // A failed decode must leave the output as it was. The 7 is a marker for that, tried with 39
  // characters, 41 characters, a first character that is no hex digit, and an empty text.
  std::uint8_t untouched[20] = {7};
  for (const char* bad : {"000e1b2835424f5c697683909daab7c4d1deebf", "000e1b2835424f5c697683909daab7c4d1deebf80",
                          "g00e1b2835424f5c697683909daab7c4d1deebf8", ""}) {
    EXPECT_FALSE(DecodeInfoHashHex(bad, untouched)) << bad;
    EXPECT_EQ(untouched[0], 7);
  }
}

TEST(metainfo_text, path_elements_are_cleaned_or_refused) {
  // Each unwanted character becomes exactly one underscore, so q?\r\n turns into q and three
  // underscores. Once its separators are replaced, ..\..\x is a single ordinary name and is
  // accepted; only an element that is exactly ".", ".." or empty is refused. The s suffix on the
  // NUL case keeps the bytes after the NUL in the string.
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"plain.txt", true, "plain.txt"},
      {"a/b", true, "a_b"},
      {"/etc", true, "_etc"},
      {"..\\..\\x", true, ".._.._x"},
      {"a\0b"s, true, "a_b"},
      {"q?\r\n", true, "q___"},
      {"\x01tab\t", true, "_tab_"},
      {"...", true, "..."},
      {"中文 name", true, "中文 name"},
      {".", false, ""},
      {"..", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(CleanPathElement(c.in, &out), c.ok) << c.in;
    // The output is compared only on success; these cases promise nothing about it after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(metainfo_text, a_path_is_under_a_folder_only_lexically_inside_it) {
  // The folder has to end in a slash, so /s/a is not under /s, and this is also what keeps /sx/a
  // out of /s/. The folder is not under itself. Paths with ".", "..", an empty component or a NUL
  // are refused as they stand, without being resolved first. An empty folder accepts relative
  // paths only.
  const struct {
    std::string path;
    std::string folder;
    bool under;
  } cases[] = {
      {"/s/a", "/s/", true},   {"/s/a/b", "/s/", true},    {"/s/", "/s/", false},          {"/s", "/s/", false},
      {"/sx/a", "/s/", false}, {"/s/../a", "/s/", false},  {"/s/a/../../b", "/s/", false}, {"/s/./a", "/s/", false},
      {"/s//a", "/s/", false}, {"/s/a\0b"s, "/s/", false}, {"/s/a", "/s", false},          {"a/b", "", true},
      {"/a", "", false},       {"../a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathUnder(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

// ---- announce list

TEST(metainfo_announce_list, skips_tracker_leaves_and_stops_at_name) {
  const std::string text = L({L({S("Tracker"), S("http://t.example/announce||")}),
                              L({S("Name"), S("http://other.example/a")}), L({S("http://never.example/a")})});
  std::unique_ptr<QElement> list = Parse(text);
  QStrList trackers;
  // The return value is the number of URLs added. The leaf "Tracker" is passed over and the URL
  // after it is read, but "Name" ends the whole walk and not just its own tier, so the third tier
  // is not reached either.
  EXPECT_EQ(ReadAnnounceList(list.get(), &trackers), 1);
  EXPECT_EQ(Entries(trackers), std::vector<std::string>{"http://t.example/announce"});
}

TEST(metainfo_announce_list, walks_tiers_in_order_and_keeps_duplicates) {
  const std::string text =
      L({L({S("http://a.example/1"), S("udp://b.example:80")}), L({L({S("http://a.example/1")})}), L({})});
  // Lists are followed to whatever depth they nest: the repeated URL sits one level deeper than
  // the others and still comes third. The empty tier adds nothing.
  std::unique_ptr<QElement> list = Parse(text);
  QStrList trackers;
  EXPECT_EQ(ReadAnnounceList(list.get(), &trackers), 3);
  EXPECT_EQ(Entries(trackers),
            (std::vector<std::string>{"http://a.example/1", "udp://b.example:80", "http://a.example/1"}));
  // A named string and not a temporary, because Parse refuses temporaries. A root that is a bare
  // text and not a list adds no trackers, even when it looks like a URL.
  const std::string leaf_text = S("http://x.example/");
  std::unique_ptr<QElement> leaf = Parse(leaf_text);
  EXPECT_EQ(ReadAnnounceList(leaf.get(), &trackers), 0);
}

// ---- top-level keys

const std::string kSingleInfo =
    D({{"length", I(100000)}, {"name", S("a.bin")}, {"piece length", I(32768)}, {"pieces", Hashes(4)}});

TEST(metainfo_root, info_hash_is_the_sha1_of_the_info_bytes_as_written) {
  // Unsorted keys, an upper-case integer marker and a leading zero: a re-encoding would differ.
  const std::string info = "d4:name1:x12:piece lengthI16384e6:lengthi0100e6:pieces20:" + std::string(20, 'p') + "e";
  const std::string text = D({{"announce", S("http://t.example/a")}, {"info", info}, {"comment", S("c")}});
  std::unique_ptr<QElement> root = Parse(text);
  MetainfoFields fields;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  // The expected hash is taken over the info text exactly as typed above. Other keys stand before
  // and after it, so a span that starts or ends one byte off gives another hash.
  EXPECT_EQ(fields.info_hash_text.View(), Sha1Hex(info));
  ASSERT_NE(fields.info, nullptr);
  // The encoded length counts the opening d and the closing e too, as the info-hash does.
  EXPECT_EQ(fields.info->GetEncodedLength(), static_cast<std::int64_t>(info.size()));
}

TEST(metainfo_root, reads_texts_trackers_and_date) {
  // The info dictionary here has no pieces or lengths and is still accepted: ReadMetainfo reads
  // only the top-level values, and judging the file layout is left to ReadInfoDictionary.
  const std::string text = D({{"announce", S("  http://t.example/announce|")},
                              {"announce-list", L({L({S("udp://u.example:1")})})},
                              {"comment", S("hello")},
                              {"creation date", I(1700000000)},
                              {"info", D({{"publisher", S("pub")}, {"name", S("n")}})},
                              {"publisher-url", S("http://p.example/")}});
  std::unique_ptr<QElement> root = Parse(text);
  MetainfoFields fields;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  EXPECT_EQ(fields.announce.View(), "http://t.example/announce");
  // The trimmed announce URL comes first and the announce-list entries follow it.
  EXPECT_EQ(Entries(fields.trackers), (std::vector<std::string>{"http://t.example/announce", "udp://u.example:1"}));
  EXPECT_EQ(fields.comment.View(), "hello");
  EXPECT_EQ(fields.creation_date, 1700000000);
  EXPECT_EQ(fields.publisher.View(), "pub");  // taken from the info dictionary
  EXPECT_EQ(fields.publisher_url.View(), "http://p.example/");
}

TEST(metainfo_root, first_tracker_is_empty_without_announce) {
  const std::string text = D({{"announce-list", L({L({S("http://a.example/")})})}, {"info", kSingleInfo}});
  std::unique_ptr<QElement> root = Parse(text);
  MetainfoFields fields;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  // Index 0 is kept for the announce URL even when there is none, so the announce-list entries
  // start at index 1 either way.
  EXPECT_EQ(Entries(fields.trackers), (std::vector<std::string>{"", "http://a.example/"}));
}

TEST(metainfo_root, declared_code_page_converts_texts_but_not_the_announce_url) {
  const std::string gbk_comment = "\xD6\xD0\xCE\xC4";  // two Han characters in code page 936
  const struct {
    std::string encoding_entry;
    std::int32_t code_page;
    std::string comment;
  } cases[] = {
      {S("encoding") + S("gbk"), 936, "\xE4\xB8\xAD\xE6\x96\x87"},
      {S("codepage") + I(936), 936, "\xE4\xB8\xAD\xE6\x96\x87"},
      {S("encoding") + S("UTF-8"), 0, gbk_comment},
      {S("encoding") + S("latin-1"), 0, gbk_comment},
  };
  for (const auto& c : cases) {
    // Joined by hand because encoding_entry is a key and value already encoded together. The
    // comment stands before the encoding entry, so the reader must find the code page before it
    // converts texts; converting while walking the keys in order would leave the comment in its
    // original bytes.
    const std::string text = "d" + S("announce") + S("http://t.example/a") + S("comment") + S(gbk_comment) +
                             c.encoding_entry + S("info") + kSingleInfo + "e";
    std::unique_ptr<QElement> root = Parse(text);
    MetainfoFields fields;
    ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone) << c.encoding_entry;
    EXPECT_EQ(fields.code_page, c.code_page) << c.encoding_entry;
    // With code page 936 the four bytes become two characters of three UTF-8 bytes each. With
    // UTF-8 or an unknown encoding name the code page is 0 and the same four bytes come through
    // unchanged.
    EXPECT_EQ(std::string(fields.comment.View()), c.comment) << c.encoding_entry;
    EXPECT_EQ(fields.announce.View(), "http://t.example/a");
  }
}

TEST(metainfo_root, code_page_already_known_is_kept) {
  const std::string text = D({{"encoding", S("BIG5")}, {"info", kSingleInfo}});
  std::unique_ptr<QElement> root = Parse(text);
  MetainfoFields fields;
  // code_page is an input as well as an output: a value other than 0 set before the call wins over
  // the one the torrent declares, here 936 over the 950 that BIG5 stands for.
  fields.code_page = 936;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  EXPECT_EQ(fields.code_page, 936);
}

TEST(metainfo_root, refuses_roots_without_a_usable_info_dictionary_or_with_duplicate_keys) {
  // A missing info key and an info value of the wrong type give the same error as a root that is
  // no dictionary. A repeated key is an error of its own, whether it is info or another key.
  const struct {
    std::string text;
    MetainfoError error;
  } cases[] = {
      {L({S("info")}), MetainfoError::kNotDictionary},
      {D({{"announce", S("http://a/")}}), MetainfoError::kNotDictionary},
      {D({{"info", L({S("x")})}}), MetainfoError::kNotDictionary},
      {D({{"info", S("x")}}), MetainfoError::kNotDictionary},
      {D({{"info", kSingleInfo}, {"info", D({{"name", S("other")}})}}), MetainfoError::kBadDictionary},
      {D({{"announce", S("http://a/")}, {"announce", S("http://b/")}, {"info", kSingleInfo}}),
       MetainfoError::kBadDictionary},
  };
  for (const auto& c : cases) {
    std::unique_ptr<QElement> root = Parse(c.text);
    MetainfoFields fields;
    EXPECT_EQ(ReadMetainfo(root.get(), &fields), c.error) << c.text;
    // No refusal may leave a partial result, not even the case where a first, well-formed info
    // comes before the duplicate.
    EXPECT_EQ(fields.info, nullptr) << c.text;
    const std::uint8_t zero[20] = {};
    EXPECT_EQ(std::memcmp(fields.info_hash, zero, 20), 0) << c.text;
  }
}

// ---- the info dictionary

constexpr const char* kFolder = "/save/dl/";

// Parses and reads in one step. Text that is not bencode comes back as kNotDictionary, the same
// error as a parsed value of another type. The tree is gone on return, so the tests use only what
// was written into the layout. An empty target means none was chosen.
MetainfoError ReadInfo(const std::string& text, InfoLayout* layout, std::string_view folder = kFolder,
                       std::string_view target = {}) {
  std::unique_ptr<QElement> info = BencodeParse(text.data(), static_cast<std::int64_t>(text.size()));
  if (info == nullptr) return MetainfoError::kNotDictionary;
  return ReadInfoDictionary(info.get(), folder, target, layout);
}

// Takes entries that are already encoded, so a case can pass a broken one. The piece length is
// fixed at 16384, so a valid torrent needs as many hashes as its total length divided by 16384,
// rounded up; 50000 bytes need 4.
std::string MultiInfo(std::initializer_list<std::string> files, int hashes, const std::string& name = "Top") {
  std::string list = "l";
  for (const std::string& f : files) list += f;
  return D({{"files", list + "e"}, {"name", S(name)}, {"piece length", I(16384)}, {"pieces", Hashes(hashes)}});
}

// The three values arrive already encoded so that a case can put a text or a list where a number
// belongs. Only the name is raw, so a name of the wrong type has to be built with D directly.
std::string SingleInfo(const std::string& length_value, const std::string& piece_length_value,
                       const std::string& pieces_value, const std::string& name = "a.bin") {
  return D(
      {{"length", length_value}, {"name", S(name)}, {"piece length", piece_length_value}, {"pieces", pieces_value}});
}

TEST(metainfo_info, refuses_malformed_dictionaries) {
  // 2^62 fits in 64 bits alone, but two of them add up to 2^63, one more than a signed 64-bit
  // integer holds. Alone it asks for 2^48 pieces of 16384 bytes, a count whose low 32 bits are all
  // zero.
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;
  // Each row breaks one thing in an otherwise valid dictionary, usually 100 bytes in a single
  // piece. 100000 bytes in pieces of 32768 need 4 hashes, so both 3 and 5 are refused. An unusable
  // top name is kBadName, while the same text inside a file's path is kUnsafePath. Duplicates are
  // looked for after cleaning: a/b and a?b both become a_b.
  const struct {
    const char* what;
    std::string info;
    MetainfoError error;
  } cases[] = {
      {"not a dictionary", L({S("name")}), MetainfoError::kNotDictionary},
      {"pieces of 30 bytes", SingleInfo(I(100), I(16384), S(std::string(30, 'h'))), MetainfoError::kBadPieceHashes},
      {"pieces of 0 bytes", SingleInfo(I(100), I(16384), S("")), MetainfoError::kBadPieceHashes},
      {"pieces an integer", SingleInfo(I(100), I(16384), I(20)), MetainfoError::kBadPieceHashes},
      {"pieces a list", SingleInfo(I(100), I(16384), L({Hashes(1)})), MetainfoError::kBadPieceHashes},
      {"pieces missing", D({{"length", I(100)}, {"name", S("a")}, {"piece length", I(16384)}}),
       MetainfoError::kBadPieceHashes},
      {"too few pieces", SingleInfo(I(100000), I(32768), Hashes(3)), MetainfoError::kPieceCountMismatch},
      {"too many pieces", SingleInfo(I(100000), I(32768), Hashes(5)), MetainfoError::kPieceCountMismatch},
      {"huge length", SingleInfo(I(kHuge), I(16384), Hashes(1)), MetainfoError::kPieceCountMismatch},
      {"piece length 0", SingleInfo(I(100), I(0), Hashes(1)), MetainfoError::kBadPieceLength},
      {"piece length negative", SingleInfo(I(100), I(-16384), Hashes(1)), MetainfoError::kBadPieceLength},
      {"piece length 2^31", SingleInfo(I(100), I(std::int64_t{1} << 31), Hashes(1)), MetainfoError::kBadPieceLength},
      {"piece length a text", SingleInfo(I(100), S("16384"), Hashes(1)), MetainfoError::kBadPieceLength},
      {"piece length missing", D({{"length", I(100)}, {"name", S("a")}, {"pieces", Hashes(1)}}),
       MetainfoError::kBadPieceLength},
      {"piece length 8192", SingleInfo(I(100), I(8192), Hashes(1)), MetainfoError::kPieceLengthNotBlocks},
      {"piece length 16385", SingleInfo(I(100), I(16385), Hashes(1)), MetainfoError::kPieceLengthNotBlocks},
      {"length 0", SingleInfo(I(0), I(16384), Hashes(1)), MetainfoError::kBadLength},
      {"length negative", SingleInfo(I(-1), I(16384), Hashes(1)), MetainfoError::kBadLength},
      {"length a text", SingleInfo(S("100"), I(16384), Hashes(1)), MetainfoError::kBadLength},
      {"name an integer", D({{"length", I(100)}, {"name", I(5)}, {"piece length", I(16384)}, {"pieces", Hashes(1)}}),
       MetainfoError::kBadName},
      {"name a list", D({{"length", I(100)}, {"name", L({S("x")})}, {"piece length", I(16384)}, {"pieces", Hashes(1)}}),
       MetainfoError::kBadName},
      {"name ..", SingleInfo(I(100), I(16384), Hashes(1), ".."), MetainfoError::kBadName},
      {"name .", SingleInfo(I(100), I(16384), Hashes(1), "."), MetainfoError::kBadName},
      {"duplicate key",
       D({{"length", I(100)}, {"name", S("a")}, {"name", S("b")}, {"piece length", I(16384)}, {"pieces", Hashes(1)}}),
       MetainfoError::kBadDictionary},
      {"files empty", MultiInfo({}, 1), MetainfoError::kBadFileList},
      {"files a text", D({{"files", S("x")}, {"name", S("T")}, {"piece length", I(16384)}, {"pieces", Hashes(1)}}),
       MetainfoError::kBadFileList},
      {"files missing", D({{"name", S("T")}, {"piece length", I(16384)}, {"pieces", Hashes(1)}}),
       MetainfoError::kBadFileList},
      {"entry a text", MultiInfo({S("x")}, 1), MetainfoError::kBadFileEntry},
      {"entry empty", MultiInfo({"de"}, 1), MetainfoError::kBadFileEntry},
      {"entry without length", MultiInfo({D({{"path", L({S("a")})}})}, 1), MetainfoError::kBadLength},
      {"entry length negative", MultiInfo({FileEntryText(10, {"a"}), FileEntryText(-5, {"b"})}, 1),
       MetainfoError::kBadLength},
      {"entry without path", MultiInfo({D({{"length", I(10)}})}, 1), MetainfoError::kBadFileEntry},
      {"entry path empty", MultiInfo({D({{"length", I(10)}, {"path", "le"}})}, 1), MetainfoError::kBadFileEntry},
      {"entry path a text", MultiInfo({D({{"length", I(10)}, {"path", S("a")}})}, 1), MetainfoError::kBadFileEntry},
      {"entry path element a list", MultiInfo({D({{"length", I(10)}, {"path", L({L({S("a")})})}})}, 1),
       MetainfoError::kBadFileEntry},
      {"entry duplicate key", MultiInfo({D({{"length", I(10)}, {"length", I(11)}, {"path", L({S("a")})}})}, 1),
       MetainfoError::kBadDictionary},
      {"lengths overflow", MultiInfo({FileEntryText(kHuge, {"a"}), FileEntryText(kHuge, {"b"})}, 1),
       MetainfoError::kBadLength},
      {"directory with bytes", MultiInfo({FileEntryText(10, {"a"}), FileEntryText(5, {"d", ""})}, 1),
       MetainfoError::kBadFileEntry},
      {"only empty files", MultiInfo({FileEntryText(0, {"a"})}, 1), MetainfoError::kEmptyTorrent},
      {"only a directory", MultiInfo({FileEntryText(0, {"d", ""})}, 1), MetainfoError::kBadFileList},
      {"element ..", MultiInfo({FileEntryText(10, {".."})}, 1), MetainfoError::kUnsafePath},
      {"element .. inside", MultiInfo({FileEntryText(10, {"a", "..", "..", "b"})}, 1), MetainfoError::kUnsafePath},
      {"element .", MultiInfo({FileEntryText(10, {".", "b"})}, 1), MetainfoError::kUnsafePath},
      {"empty middle element", MultiInfo({FileEntryText(10, {"a", "", "b"})}, 1), MetainfoError::kUnsafePath},
      {"same path twice", MultiInfo({FileEntryText(10, {"a"}), FileEntryText(10, {"a"})}, 1),
       MetainfoError::kDuplicatePath},
      {"same path after cleaning", MultiInfo({FileEntryText(10, {"a/b"}), FileEntryText(10, {"a?b"})}, 1),
       MetainfoError::kDuplicatePath},
  };
  for (const auto& c : cases) {
    InfoLayout layout;
    // The second ReadInfo runs only when the comparison fails, since gtest evaluates the streamed
    // message only then; it puts the error's text into the report.
    EXPECT_EQ(ReadInfo(c.info, &layout), c.error) << c.what << ": " << MetainfoErrorText(ReadInfo(c.info, &layout));
  }
}

TEST(metainfo_info, single_file_goes_to_the_target_or_under_the_folder) {
  InfoLayout layout;
  ASSERT_EQ(ReadInfo(kSingleInfo, &layout), MetainfoError::kNone);
  EXPECT_EQ(layout.name, "a.bin");
  EXPECT_EQ(layout.piece_length, 32768);
  // 100000 / 32768 is a little over 3, so the last piece is a short one and there are 4; at 20
  // bytes each that makes the 80 hash bytes checked below.
  EXPECT_EQ(layout.piece_count, 4);
  EXPECT_EQ(layout.total_length, 100000);
  EXPECT_EQ(layout.hash_bytes, 80);
  ASSERT_EQ(layout.files.size(), 1u);
  EXPECT_EQ(layout.files[0].path, "/save/dl/a.bin");
  EXPECT_EQ(layout.files[0].name, "a.bin");
  EXPECT_EQ(layout.files[0].offset, 0);

  // A target path given by the caller replaces folder and name together and may lie outside the
  // folder. The same layout object is read into again, so this also shows that a new read replaces
  // the earlier file.
  ASSERT_EQ(ReadInfo(kSingleInfo, &layout, kFolder, "/elsewhere/part1.bin"), MetainfoError::kNone);
  EXPECT_EQ(layout.files[0].path, "/elsewhere/part1.bin");

  // A single-file torrent without a name is accepted and gets a fixed fallback file name.
  const std::string unnamed = D({{"length", I(10)}, {"piece length", I(16384)}, {"pieces", Hashes(1)}});
  ASSERT_EQ(ReadInfo(unnamed, &layout), MetainfoError::kNone);
  EXPECT_EQ(layout.files[0].path, "/save/dl/strRecommend");

  // The name is cleaned as one path element: its three slashes become underscores, and what is
  // left is a plain file name directly in the save folder.
  ASSERT_EQ(ReadInfo(SingleInfo(I(10), I(16384), Hashes(1), "../../etc/passwd"), &layout), MetainfoError::kNone);
  EXPECT_EQ(layout.files[0].path, "/save/dl/.._.._etc_passwd");
}

TEST(metainfo_info, multi_file_offsets_names_and_directory_entries) {
  const std::string info = MultiInfo({FileEntryText(20000, {"a.txt"}), FileEntryText(0, {"empty"}),
                                      FileEntryText(0, {"sub", "dir", ""}), FileEntryText(30000, {"sub", "b.bin"})},
                                     4);
  InfoLayout layout;
  ASSERT_EQ(ReadInfo(info, &layout), MetainfoError::kNone);
  EXPECT_EQ(layout.total_length, 50000);
  // Four entries give three files: the one whose path ends in an empty element has length 0 and
  // goes into the directories list instead.
  ASSERT_EQ(layout.files.size(), 3u);
  const struct {
    const char* path;
    const char* name;
    std::int64_t length;
    std::int64_t offset;
  } expected[] = {
      {"/save/dl/Top/a.txt", "Top/a.txt", 20000, 0},
      {"/save/dl/Top/empty", "Top/empty", 0, 20000},
      {"/save/dl/Top/sub/b.bin", "Top/sub/b.bin", 30000, 20000},
  };
  // The size check above has to be an ASSERT, because this loop indexes the three expected rows by
  // the layout's own count.
  for (std::size_t i = 0; i < layout.files.size(); ++i) {
    EXPECT_EQ(layout.files[i].path, expected[i].path);
    EXPECT_EQ(layout.files[i].name, expected[i].name);
    EXPECT_EQ(layout.files[i].length, expected[i].length);
    EXPECT_EQ(layout.files[i].offset, expected[i].offset);
  }
  EXPECT_EQ(layout.directories, std::vector<std::string>{"/save/dl/Top/sub/dir"});
}

TEST(metainfo_info, save_folder_that_ends_with_the_name_is_not_doubled) {
  const std::string info = MultiInfo({FileEntryText(100, {"a"})}, 1);
  // The torrent's name is left out of the path only when it equals the folder's whole last
  // component, in the same letter case, with something above it. XTop merely ends in the same
  // letters and gets a Top folder of its own.
  const struct {
    const char* folder;
    const char* path;
  } cases[] = {
      {"/save/Top/", "/save/Top/a"},
      {"/save/top/", "/save/top/Top/a"},  // another folder on a case-sensitive file system
      {"/save/XTop/", "/save/XTop/Top/a"},
      {"Top/", "Top/Top/a"},  // the whole folder is the name: nothing above it to fall back to
  };
  for (const auto& c : cases) {
    InfoLayout layout;
    ASSERT_EQ(ReadInfo(info, &layout, c.folder), MetainfoError::kNone) << c.folder;
    EXPECT_EQ(layout.files[0].path, c.path) << c.folder;
    // The name inside the torrent keeps its Top/ prefix in each case; only the path on disk is
    // shortened.
    EXPECT_EQ(layout.files[0].name, "Top/a") << c.folder;
  }
}

// Whatever a hostile torrent names, every path that comes back lies inside the save folder, as
// the file system will resolve it.
TEST(metainfo_info, hostile_names_never_place_anything_outside_the_save_folder) {
  const std::string folder = "/save/dl/";
  // The s suffix is needed on the entry with a NUL; without it the string would end at the x and
  // the rest would not be tested.
  const std::vector<std::string> hostile = {"..",        ".", "../x",  "/etc/x", "a/../../x", "\\..\\x",
                                            "x\0/../y"s, "",  "C:\\x", "..\\..", "~",         "a\\..\\..\\b"};
  int accepted = 0;
  auto check = [&](const std::string& info, const std::string& what) {
    InfoLayout layout;
    // A refusal is a correct answer here, so it returns quietly; only layouts that were accepted
    // are counted and inspected.
    if (ReadInfo(info, &layout, folder) != MetainfoError::kNone) return;
    ++accepted;
    // Directories are checked together with the files, since they are also places on disk chosen
    // by the torrent.
    std::vector<std::string> paths = layout.directories;
    for (const InfoFile& f : layout.files) paths.push_back(f.path);
    for (const std::string& p : paths) {
      // File system calls stop at a NUL, so a path containing one would name a different place
      // from the one the checks below look at.
      ASSERT_EQ(p.find('\0'), std::string::npos) << what;
      // Resolves "." and ".." by text alone, without touching the disk, so /save/dl does not have
      // to exist.
      const std::string normal = std::filesystem::path(p).lexically_normal().string();
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // next check asks for something after the prefix, so a path that is the folder itself fails
      // as well.
      EXPECT_EQ(normal.rfind(folder, 0), 0u) << what << " -> " << p;
      EXPECT_GT(normal.size(), folder.size()) << what << " -> " << p;
    }
  };
  for (const std::string& bad : hostile) {
    check(SingleInfo(I(10), I(16384), Hashes(1), bad), "name " + bad);
    check(MultiInfo({FileEntryText(10, {bad})}, 1), "element " + bad);
    check(MultiInfo({FileEntryText(10, {"ok", bad})}, 1), "second element " + bad);
    check(MultiInfo({FileEntryText(10, {bad, "ok"})}, 1, bad), "name and element " + bad);
    // The ordinary file "a" is needed because a torrent holding only a directory entry is refused
    // with kBadFileList, and then the directory path would not be examined.
    check(MultiInfo({FileEntryText(10, {"a"}), FileEntryText(0, {bad, ""})}, 1, bad), "directory " + bad);
  }
  // Cleaning keeps most of them usable; the test must not pass by refusing everything.
  EXPECT_GT(accepted, 10);
}

// ---- the info-hash descriptor

constexpr const char* kHex = "0123456789abcdef0123456789ABCDEF01234567";

TEST(metainfo_descriptor, reads_hash_size_piece_length_and_tracker) {
  // The $$$ in the tracker stands for ://. The hash is given in mixed case and comes back in lower
  // case.
  const std::string text = "$Hash$"s + kHex + "$Size$1000$Length$300$Tracker$http$$$t.example:8080/announce$End$";
  ASSERT_TRUE(IsInfoHashDescriptor(text));
  InfoHashDescriptor d;
  ASSERT_TRUE(ParseInfoHashDescriptor(text, &d));
  EXPECT_EQ(d.total_length, 1000);
  EXPECT_EQ(d.piece_length, 300);
  // 1000 / 300 is 3.33, rounded up to 4. The parser accepts a piece length that is no multiple of
  // 16 KiB; that is refused later, when TTorrent loads the descriptor.
  EXPECT_EQ(d.piece_count, 4);
  EXPECT_EQ(d.tracker, "http://t.example:8080/announce");
  EXPECT_EQ(InfoHashHexText(d.hash).View(), "0123456789abcdef0123456789abcdef01234567");
}

TEST(metainfo_descriptor, edge_forms) {
  const std::string hash = "$Hash$"s + kHex;
  // Markers are found wherever they stand, so their order is free. Only the 40 characters after
  // $Hash$ are read as the hash. Piece counts round up: 32769 / 16384 gives 3, and 3000000000 /
  // 1048576 gives 2862. A size of 0 is accepted with no pieces, but a piece length of 0 is
  // refused, as is a piece count that does not fit in 32 bits.
  const struct {
    const char* what;
    std::string text;
    bool ok;
    std::int64_t total;
    std::int64_t pieces;
    std::string tracker;
  } cases[] = {
      {"extra text after the 40 characters", hash + "zz$Size$16384$Length$16384$Tracker$u$End$", true, 16384, 1, "u"},
      {"markers in another order", "$Tracker$udp$$$t:1$End$$Length$16384$Size$32769" + hash, true, 32769, 3,
       "udp://t:1"},
      {"size beyond 32 bits", hash + "$Size$3000000000$Length$1048576$Tracker$$End$", true, 3000000000, 2862, ""},
      {"size 0", hash + "$Size$0$Length$16384$Tracker$x$End$", true, 0, 0, "x"},
      {"only the first $$$ is replaced", hash + "$Size$1$Length$1$Tracker$a$$$b$$$c$End$", true, 1, 1, "a://b$$$c"},
      {"$$$ at the first character stays", hash + "$Size$1$Length$1$Tracker$$$$b$End$", true, 1, 1, "$$$b"},
      {"hash too short", "$Hash$0123$Size$1$Length$1$Tracker$x$End$", false, 0, 0, ""},
      {"hash not hexadecimal", "$Hash$" + std::string(40, 'g') + "$Size$1$Length$1$Tracker$x$End$", false, 0, 0, ""},
      {"size not a number", hash + "$Size$1k$Length$1$Tracker$x$End$", false, 0, 0, ""},
      {"size negative", hash + "$Size$-1$Length$1$Tracker$x$End$", false, 0, 0, ""},
      {"size empty", hash + "$Size$$Length$1$Tracker$x$End$", false, 0, 0, ""},
      {"piece length 0", hash + "$Size$1$Length$0$Tracker$x$End$", false, 0, 0, ""},
      {"piece count beyond 32 bits", hash + "$Size$999999999999999$Length$1$Tracker$x$End$", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    InfoHashDescriptor d;
    ASSERT_EQ(ParseInfoHashDescriptor(c.text, &d), c.ok) << c.what;
    // The zeros and empty trackers in the refused rows are only placeholders and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(d.total_length, c.total) << c.what;
    EXPECT_EQ(d.piece_count, c.pieces) << c.what;
    EXPECT_EQ(d.tracker, c.tracker) << c.what;
  }
}

TEST(metainfo_descriptor, every_marker_is_needed) {
  const std::string full = "$Hash$"s + kHex + "$Size$1000$Length$16384$Tracker$http://t/$End$";
  for (const char* marker : {"$Hash$", "$Size$", "$Length$", "$Tracker$", "$End$"}) {
    // Only the marker is removed and its value stays. Without $Size$ the text 1000 runs on from
    // the hash, where extra characters are allowed, so the refusal has to come from the missing
    // marker itself.
    std::string text = full;
    text.erase(text.find(marker), std::strlen(marker));
    InfoHashDescriptor d;
    EXPECT_FALSE(ParseInfoHashDescriptor(text, &d)) << marker;
  }
}

TEST(metainfo_descriptor, recognised_by_end_marker_after_the_first_character) {
  // Recognising is a much looser test than parsing: this text counts as a descriptor although it
  // has none of the other markers. The match is case-sensitive, and a marker at the very start
  // does not count.
  EXPECT_TRUE(IsInfoHashDescriptor("x$End$"));
  EXPECT_FALSE(IsInfoHashDescriptor("$End$"));
  EXPECT_FALSE(IsInfoHashDescriptor("file:///tmp/a.torrent"));
  EXPECT_FALSE(IsInfoHashDescriptor("$end$ x"));
}

// ---- the store filled through TTorrent

class RecordingOwner final : public PiecesOwner {
 public:
  // Keeps the event types in the order they arrive. Like the other overrides it only records, so a
  // test can look at what the store reported once the call is over.
  void OnPiecesEvent(const TPiecesEvent& event) override { events.push_back(event.type); }
  // Answers with the flag that RequestTaskStop sets, so once a stop is requested the store keeps
  // seeing a stopping task until a test clears the flag.
  bool IsStopping() override { return stop_requested; }
  // The view points into the target member, so it is valid only while that string is unchanged.
  // The string is empty by default, which lets files go under the save folder.
  std::string_view GetTargetFilePath() override { return target; }
  void SetTaskState(std::int32_t state) override { states.push_back(state); }
  void SetTaskStatusCode(std::int32_t code) override { status = code; }
  void RequestTaskStop() override { stop_requested = true; }

  std::string target;
  std::vector<std::int32_t> events;
  std::vector<std::int32_t> states;
  std::int32_t status = 0;
  bool stop_requested = false;
};

class metainfo_store : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    // The store is given the owner's address and no second argument. The torrent is not created
    // here but taken from the store, and Share adds a reference of the test's own, the second of
    // the two counted in the first test below.
    store_ = engine::base::RefPtr<TPieces>::Adopt(new TPieces(&owner_, nullptr));
    store_->SetSaveFolder(sandbox_.path());
    torrent_ = engine::base::RefPtr<TTorrent>::Share(store_->GetTorrent());
  }
  void TearDown() override {
    // The store holds a counted reference to its torrent and the torrent points back at the store,
    // so the tie is undone explicitly before the members are destroyed.
    store_->Reset();
    store_->DropTorrent();
  }
  // Loads from memory, with no source text and no file involved. The caller's string stays alive
  // through the whole call; when the result is false, GetErrorText says why.
  bool LoadBytes(const std::string& bytes) {
    torrent_->SetTorrentBytes(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return torrent_->Load();
  }

  // Declared first so that it is destroyed last: the store keeps a pointer to it.
  RecordingOwner owner_;
  engine::base::RefPtr<TPieces> store_;
  engine::base::RefPtr<TTorrent> torrent_;
};

TEST_F(metainfo_store, store_and_torrent_reference_each_other) {
  EXPECT_EQ(torrent_->GetRefCount(), 2);  // the store's and this test's
  EXPECT_EQ(torrent_->GetPieces(), store_.get());
}

TEST_F(metainfo_store, a_torrent_fills_the_store_and_its_texts) {
  const std::string info = MultiInfo(
      {FileEntryText(20000, {"a.txt"}), FileEntryText(0, {"d", ""}), FileEntryText(30000, {"sub", "b.bin"})}, 4);
  const std::string text = D({{"announce", S("http://t.example/a")}, {"comment", S("c")}, {"info", info}});
  ASSERT_TRUE(LoadBytes(text)) << torrent_->GetErrorText();
  // A successful load reports these two states, once each and in this order.
  EXPECT_EQ(owner_.states, (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(torrent_->GetInfoHashText().View(), Sha1Hex(info));
  EXPECT_EQ(torrent_->GetComment().View(), "c");
  EXPECT_EQ(store_->GetPieceCount(), 4);
  EXPECT_EQ(store_->GetTotalLength(), 50000);
  // The directory entry is not counted as a file, so index 1 is b.bin, the third entry of the
  // torrent.
  ASSERT_EQ(store_->GetFileCount(), 2);
  EXPECT_EQ(std::string(store_->GetFile(1)->name.View()), "Top/sub/b.bin");
  // Loading creates the torrent's directories on disk at once, which is why the save folder has to
  // be the sandbox.
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_ / "Top/d"));
  // A torrent loaded from bytes goes on to checking, unlike one built from a descriptor, further
  // down.
  EXPECT_TRUE(store_->IsChecking());
}

TEST_F(metainfo_store, a_malformed_torrent_leaves_nothing_behind) {
  const std::string text =
      D({{"announce", S("http://t.example/a")}, {"info", SingleInfo(I(100), I(16384), S(std::string(30, 'h')))}});
  // The 30 bytes of pieces are found only when the info dictionary is read, after ReadMetainfo has
  // accepted the top-level keys. The empty hash text and tracker list below show that those
  // earlier values are not kept.
  EXPECT_FALSE(LoadBytes(text));
  EXPECT_STRNE(torrent_->GetErrorText(), "");
  EXPECT_TRUE(torrent_->GetInfoHashText().IsEmpty());
  EXPECT_EQ(torrent_->GetTrackerList().GetCount(), 0);
  EXPECT_FALSE(store_->IsReady());
  EXPECT_FALSE(store_->IsChecking());
}

TEST_F(metainfo_store, file_sources_that_are_not_torrents_stop_the_task) {
  test_support::WriteFile(sandbox_ / "not.torrent", "this is no torrent");
  torrent_->SetSourceText("file://" + (sandbox_ / "not.torrent"));
  EXPECT_FALSE(torrent_->Load());
  // Bad content in a local file is reported to the owner in two ways, by a status code and by a
  // request to stop.
  EXPECT_EQ(owner_.status, 20211);
  EXPECT_TRUE(owner_.stop_requested);

  // The owner keeps what the first load recorded, so both values are cleared; otherwise IsStopping
  // would still answer true and the old code would hide whether a new one was set.
  owner_.status = 0;
  owner_.stop_requested = false;
  for (const char* url : {"http://KADEMLIA/abc", "http://t.example/a.torrent"}) {
    torrent_->SetSourceText(url);
    EXPECT_FALSE(torrent_->Load()) << url;
    // An http source also makes Load return false, but no status code is reported for it.
    EXPECT_EQ(owner_.status, 0) << url;
  }
}

TEST_F(metainfo_store, a_descriptor_builds_one_file_without_checking) {
  // 40000 / 16384 is 2.44, so 3 pieces are expected below. A descriptor carries neither piece
  // hashes nor a file name.
  torrent_->SetSourceText("$Hash$"s + kHex + "$Size$40000$Length$16384$Tracker$http$$$t.example/a$End$");
  ASSERT_TRUE(torrent_->Load()) << torrent_->GetErrorText();
  EXPECT_EQ(torrent_->GetAnnounceUrl().View(), "http://t.example/a");
  EXPECT_EQ(store_->GetPieceCount(), 3);
  EXPECT_EQ(store_->GetCacheUnits(), 128);
  EXPECT_FALSE(store_->IsChecking());
  // The file's place is in final_path when that is set and in path otherwise, so the test accepts
  // either. The name is a fixed one under the save folder, since the descriptor gives none.
  EXPECT_EQ(std::string(store_->GetFile(0)->final_path.IsEmpty() ? store_->GetFile(0)->path.View()
                                                                 : store_->GetFile(0)->final_path.View()),
            sandbox_ / "001.tvinfo");

  // These numbers pass ParseInfoHashDescriptor, as an earlier test shows, but 300 is not a whole
  // number of 16 KiB blocks. The refusal comes from Load and carries the same error text as the
  // metainfo reader's.
  torrent_->SetSourceText("$Hash$"s + kHex + "$Size$1000$Length$300$Tracker$x$End$");
  EXPECT_FALSE(torrent_->Load());
  EXPECT_STREQ(torrent_->GetErrorText(), MetainfoErrorText(MetainfoError::kPieceLengthNotBlocks));
}

}  // namespace
}  // namespace engine::task
