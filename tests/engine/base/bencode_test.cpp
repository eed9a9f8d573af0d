// SPDX-License-Identifier: MIT
#include "engine/base/bencode.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::base {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The input in a heap block of exactly its size, with no NUL after it: under AddressSanitizer any
// read past the given length is caught.
class ExactBuffer {
 public:
  // An empty text still gets a one-byte block, so data() points at real storage while size()
  // reports 0 and the memcpy copies nothing.
  explicit ExactBuffer(std::string_view text) : size_(text.size()), bytes_(new char[text.empty() ? 1 : text.size()]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  const char* data() const { return bytes_.get(); }
  std::int64_t size() const { return static_cast<std::int64_t>(size_); }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// A failed write comes back as a marker that no written element can equal, because output begins
// with "d", "l" or a digit. The mismatch then shows up in the comparison itself. The buffer is
// new, so the result holds this element alone.
std::string Written(const QElement* element) {
  QByteBuffer buffer;
  if (!BencodeWrite(element, buffer)) return "<write failed>";
  return std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length()));
}

// The view is built from pointer and length, so zero bytes inside it count. It borrows the
// element's storage and must not outlive the element.
std::string_view Bytes(const QElement* element) {
  return {element->GetBytes(), static_cast<std::size_t>(element->GetBytesLength())};
}

// A fresh element of the class that the first byte picks (a leaf for anything else, which then
// refuses the input with 0).
std::unique_ptr<QElement> ElementFor(std::string_view text) {
  // The empty check has to come first, because text[0] on an empty view is undefined. Both letter
  // cases of an opener pick the same class.
  if (!text.empty() && (text[0] == 'd' || text[0] == 'D')) return std::make_unique<QDictionaryElement>();
  if (!text.empty() && (text[0] == 'l' || text[0] == 'L')) return std::make_unique<QListElement>();
  return std::make_unique<QIntegerElement>();
}

// FindValue of `key` on the root: the found element's bytes and integer, or nothing.
struct Lookup {
  std::string_view key;
  bool found;
  std::string_view bytes = {};
  std::int64_t integer = 0;
};

// One row drives both entry points, a class's own Parse and BencodeParse. A positive result is the
// number of bytes consumed and doubles as the expected encoded length; zero or a negative value is
// a refusal, and the fields after type then go unused.
struct DialectCase {
  std::string_view input;
  std::int64_t result;  // slot 1 on the class the first byte picks
  std::int32_t type;    // 0: BencodeParse gives null
  std::int64_t count;
  std::vector<Lookup> lookups;
  std::string_view rewritten;
};

// Spans can be added up by hand. "d3:fooi5ee" is 1 for the opener, 5 for "3:foo", 3 for "i5e" and
// 1 for the closer, so 10. "d1:a1:b1:ci7ee" is 1+3+3+3+3+1, so 14, with three children because 7
// belongs to "c". Bytes after the closer are not consumed: "dexyz" gives 2.
TEST(bencode_dialect, parses_finds_and_rewrites_each_case_of_the_dialect) {
  const std::vector<DialectCase> cases = {
      {"de", 2, kBencodeDictionary, 0, {}, "de"},
      {"DE", 2, kBencodeDictionary, 0, {}, "de"},
      {"le", 2, kBencodeList, 0, {}, "le"},
      {"lE", 2, kBencodeList, 0, {}, "le"},
      {"dexyz", 2, kBencodeDictionary, 0, {}, "de"},
      // A dictionary integer rides on its key: one child.
      {"d3:fooi5ee", 10, kBencodeDictionary, 1, {{"foo", true, "foo", 5}}, "d3:fooi5ee"},
      {"d1:a1:b1:ci7ee",
       14,
       kBencodeDictionary,
       3,
       {{"a", true, "b", 0}, {"c", true, "c", 7}, {"b", false}},
       "d1:a1:b1:ci7ee"},
      // The value after "a" carries an integer, so it is an entry of its own.
      {"d1:a1:bi3ee", 11, kBencodeDictionary, 2, {{"a", false}, {"b", false}}, "d1:a1:bi3ee"},
      {"d1:ai5e1:bi-3ee", 15, kBencodeDictionary, 2, {{"a", true, "a", 5}, {"b", true, "b", -3}}, "d1:ai5e1:bi-3ee"},
      {"d4:pathL1:a1:bEe", 16, kBencodeDictionary, 2, {{"path", true, "\0\0"sv, 0}}, "d4:pathl1:a1:bee"},
      // A standard list [string, dict, string carrying 1, dict]: four children, not five.
      {"l5:a.cabde5:b.cabi1edee", 23, kBencodeList, 4, {}, "l5:a.cabde5:b.cabi1edee"},
      {"ll4:hosti6881eee", 16, kBencodeList, 1, {}, "ll4:hosti6881eee"},
      // A bare integer cannot begin an element.
      {"li1ei2ee", -1, 0, 0, {}, ""},
      {"i5e", 0, 0, 0, {}, ""},
      {"3:abcI7e", 8, kBencodeLeaf, 0, {}, "3:abci7e"},
      {"3:abci7E", -1, 0, 0, {}, ""},
      {"3:abcie", 7, kBencodeLeaf, 0, {}, "3:abci0e"},
      {"3:abci 42e", 10, kBencodeLeaf, 0, {}, "3:abci42e"},
      {"0:", 2, kBencodeLeaf, 0, {}, "0:"},
      {"0:i5e", 5, kBencodeLeaf, 0, {}, "0:i5e"},
      {"12-3:abcdefghijkl", 17, kBencodeLeaf, 0, {}, "12:abcdefghijkl"},
      {"003:abc", 7, kBencodeLeaf, 0, {}, "3:abc"},
      {"5:abc", -3, 0, 0, {}, ""},
      {"3abc", -1, 0, 0, {}, ""},
      {"3:abcxyz", 5, kBencodeLeaf, 0, {}, "3:abc"},
      {"d3:abc", -1, 0, 0, {}, ""},
      {"d3:abcx", -1, 0, 0, {}, ""},
      {"x", 0, 0, 0, {}, ""},
  };
  for (const DialectCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    // Declared before the elements, so it is destroyed after them. The parsed root keeps a pointer
    // into these bytes, as the GetSource check below shows.
    const ExactBuffer input(c.input);

    std::unique_ptr<QElement> slot = ElementFor(c.input);
    // Parse tells the refusals apart by number, 0, -1 or -3, where BencodeParse gives null for any
    // of them.
    EXPECT_EQ(slot->Parse(input.data(), input.size()), c.result);

    std::unique_ptr<QElement> root = BencodeParse(input.data(), input.size());
    // Refused rows end here, since there is no root to look into.
    if (c.type == 0) {
      EXPECT_EQ(root, nullptr);
      continue;
    }
    // ASSERT leaves the whole test and not just this row, because the lines below dereference
    // root.
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetType(), c.type);
    EXPECT_EQ(root->GetEncodedLength(), c.result);
    // The source is the caller's own pointer and not a copy, so the input has to stay alive while
    // the source span is used.
    EXPECT_EQ(root->GetSource(), input.data());
    EXPECT_EQ(root->GetCount(), c.count);
    for (const Lookup& l : c.lookups) {
      SCOPED_TRACE(std::string(l.key));
      // The temporary string lives until the end of this full expression, long enough for the
      // lookup. The key length is passed explicitly here; other tests pass 0 with a NUL-terminated
      // key.
      QElement* value = root->FindValue(std::string(l.key).c_str(), static_cast<std::int64_t>(l.key.size()));
      if (!l.found) {
        EXPECT_EQ(value, nullptr);
        continue;
      }
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(Bytes(value), l.bytes);
      // A value without an integer reports 0, so "b" found under "a" is expected with 0.
      EXPECT_EQ(value->GetInteger(), l.integer);
    }
    // Writing normalises. "DE" comes back as "de", "003:abc" as "3:abc" and "3:abcie" as
    // "3:abci0e", so the rewritten text may differ in length from the source span.
    EXPECT_EQ(Written(root.get()), c.rewritten);
  }
}

TEST(bencode_dialect, spans_an_unbracketed_sequence_by_its_own_bytes) {
  // A container parsed from bytes without an opener counts no brackets, so that its source
  // span stays inside the input.
  const ExactBuffer input("1:a1:bi2e"sv);
  QListElement list;
  ASSERT_TRUE(list.ParseSource(input.data(), input.size()));
  // "1:a1:bi2e" is 3+3+3 bytes, so the span is 9. Counting two brackets that are not there would
  // give 11 and reach past the buffer.
  EXPECT_EQ(list.GetEncodedLength(), input.size());
  EXPECT_EQ(list.GetCount(), 2);
  // The writer adds the brackets even though the source had none.
  EXPECT_EQ(Written(&list), "l1:a1:bi2ee");
  // Parsing again with no input also drops the two children of the earlier parse, so a reused
  // element does not show stale content.
  EXPECT_EQ(list.Parse(input.data(), 0), kBencodeNotThisKind);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(bencode_dialect, keeps_the_integer_flag_and_the_value_of_each_leaf) {
  // With -1 the length is taken from the literal's terminating NUL.
  std::unique_ptr<QElement> root = BencodeParse("l3:abcie3:abc3:abci-9223372036854775808ee", -1);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetCount(), 3);
  // "3:abcie" carries an integer whose value is 0, and "3:abc" carries none. The value cannot tell
  // them apart, only the flag can.
  EXPECT_TRUE(root->GetChild(0)->HasInteger());
  EXPECT_EQ(root->GetChild(0)->GetInteger(), 0);
  EXPECT_FALSE(root->GetChild(1)->HasInteger());
  // The magnitude of the minimum is one more than the signed 64-bit maximum, so reading a positive
  // number first and negating it would need care with overflow.
  EXPECT_EQ(root->GetChild(2)->GetInteger(), std::numeric_limits<std::int64_t>::min());
  // Valid indexes here are 0 to 2; one past the end and a negative index both give null.
  EXPECT_EQ(root->GetChild(3), nullptr);
  EXPECT_EQ(root->GetChild(-1), nullptr);
}

TEST(bencode_dialect, spans_each_child_exactly_in_the_source) {
  const ExactBuffer input("d4:infod6:lengthi5e4:name3:abce3:zzzi1ee"sv);
  std::unique_ptr<QElement> root = BencodeParse(input.data(), input.size());
  ASSERT_NE(root, nullptr);
  QElement* info = root->FindValue("info", 0);
  ASSERT_NE(info, nullptr);
  // The span takes in the dictionary's own "d" and "e": 1+8+3+6+5+1, so 24 bytes. An info-hash is
  // computed over exactly such a span, so one byte more or less would change it.
  EXPECT_EQ(std::string_view(info->GetSource(), static_cast<std::size_t>(info->GetEncodedLength())),
            "d6:lengthi5e4:name3:abce");
  EXPECT_EQ(info->FindValue("length", 0)->GetInteger(), 5);
  // Finding "zzz" shows that the parser resumed right behind the closer of the nested dictionary.
  EXPECT_EQ(root->FindValue("zzz", 0)->GetInteger(), 1);
}

TEST(bencode_dialect, keeps_every_byte_of_a_binary_leaf) {
  // The sv suffix keeps the zero bytes; a plain literal would end at the first one and give an
  // empty string.
  const std::string hash("\0\x01\xff\0abc\0"sv);
  const std::string text = "d4:hash" + std::to_string(hash.size()) + ":" + hash + "e";
  const ExactBuffer input(text);
  std::unique_ptr<QElement> root = BencodeParse(input.data(), input.size());
  ASSERT_NE(root, nullptr);
  QElement* value = root->FindValue("hash", 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Bytes(value), hash);
  // A NUL follows the last byte without being counted in the length.
  EXPECT_EQ(value->GetBytes()[hash.size()], '\0');
  // Only the text view treats a first byte 0 as empty.
  EXPECT_TRUE(value->GetText().IsEmpty());
  EXPECT_EQ(Written(root.get()), text);
}

TEST(bencode_dialect, refuses_malformed_input_without_reading_past_it) {
  // The large lengths are chosen around integer widths. 4294967299 cut to 32 bits is 3, which
  // would fit "abc" and be accepted by mistake; 18446744073709551619 does the same at 64 bits.
  // 2147483648 is one above the signed 32-bit maximum.
  const std::vector<std::string> inputs = {
      "99999999999999999999:",
      "99999999999999999999:abc",
      "2147483648:",
      "2147483648:abc",
      "4294967299:abc",            // 2^32 + 3
      "18446744073709551619:abc",  // 2^64 + 3
      "4:abc",                     // one past the end
      "d4:abce",
      "l4:abce",
      "d3:abc",
      "1",
      "12",
      "3:",
      "3:abci",
      "3:abci5",
      "3:abci-",
      "d1:ai5",
      "d1:ai5e",  // the closer is missing, not the integer's "e"
      "l1:a",
      "ld",
      "lle",
      "1\0:a"s,
      "d\0e"s,
      "l"s + std::string(1, '\xff') + "e",
      // Integers where the dialect has no string before them.
      "li1ee",
      "i5e",
      "ldei5ee",
      "l1:ai1ei2ee",
      "di5ee",
      "d1:eli201e23:A Generic Error Ocurrede1:t2:aa1:y1:ee",
      // Upper-case "E" does not close an integer.
      "3:abci7E",
      "d1:ai5Ee",
      "-3:abc",
  };
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text);
    const ExactBuffer input(text);
    // Only the null result is checked here. The exact buffer does the other half, turning an
    // overread into a reported error.
    EXPECT_EQ(BencodeParse(input.data(), input.size()), nullptr);
  }
}

TEST(bencode_dialect, gives_minus_three_for_a_length_that_does_not_fit) {
  for (std::string_view text :
       {"99999999999999999999:"sv, "2147483648:"sv, "4294967299:abc"sv, "18446744073709551619:abc"sv, "4:abc"sv}) {
    SCOPED_TRACE(std::string(text));
    const ExactBuffer input(text);
    // A new leaf for each text, so that HasBytes below reports on this parse alone.
    QIntegerElement leaf;
    // "4:abc" has a readable length but only three bytes behind the colon, and it gets the same
    // code as a number too large to hold.
    EXPECT_EQ(leaf.Parse(input.data(), input.size()), kBencodeBadLength);
    EXPECT_FALSE(leaf.HasBytes());
  }
}

TEST(bencode_dialect, refuses_every_truncation_of_a_torrent) {
  // Twenty bytes are one SHA-1 digest, so "pieces" describes a single piece.
  const std::string pieces(20, '\0');
  const std::string text =
      "d8:announce30:http://127.0.0.1:6969/announce4:infod5:filesld6:lengthi7e4:pathl1:a1:beee"
      "4:name3:abc12:piece lengthi16384e6:pieces20:" +
      pieces + "ee";
  {
    const ExactBuffer whole(text);
    // The whole text has to parse first. Without this, a mistake in the text would let the loop
    // below pass for the wrong reason.
    ASSERT_NE(BencodeParse(whole.data(), whole.size()), nullptr);
  }
  // Runs from the empty prefix to the text less its last byte, so the final case lacks only the
  // outermost closer.
  for (std::size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    const ExactBuffer prefix(std::string_view(text).substr(0, n));
    EXPECT_EQ(BencodeParse(prefix.data(), prefix.size()), nullptr);
  }
}

TEST(bencode_dialect, bounds_nesting_at_the_depth_limit) {
  // The given number of list openers is followed by as many closers, so 2 gives "llee". The text
  // is well formed and depth is the only ground for refusing it.
  auto nested = [](int levels) { return std::string(levels, 'l') + std::string(levels, 'e'); };
  const std::string deepest = nested(kBencodeDepthLimit);
  EXPECT_NE(BencodeParse(deepest.data(), static_cast<std::int64_t>(deepest.size())), nullptr);
  const std::string too_deep = nested(kBencodeDepthLimit + 1);
  EXPECT_EQ(BencodeParse(too_deep.data(), static_cast<std::int64_t>(too_deep.size())), nullptr);

  // The limit has to stop the descent early. With one stack frame per level, 100000 levels could
  // exhaust the stack before any missing closer was noticed. The third text starts its descent
  // from a dictionary value.
  for (const std::string& bomb : {std::string(100000, 'l'), nested(100000), "d1:a" + std::string(100000, 'd')}) {
    const ExactBuffer input(bomb);
    EXPECT_EQ(BencodeParse(input.data(), input.size()), nullptr);
  }
}

TEST(bencode_dialect, walks_children_forward_and_back) {
  // Six children: "a", "b", "c" with 7, "d", an empty list and "e". The integer adds no child of
  // its own, so the last index is 5.
  std::unique_ptr<QElement> root = BencodeParse("d1:a1:b1:ci7e1:dle1:ee", -1);
  ASSERT_NE(root, nullptr);
  std::string forward;
  for (QElement* c = root->GetChild(0); c != nullptr; c = root->NextChild(c)) forward += std::string(Bytes(c)) + ",";
  // The list contributes two zero bytes through Bytes, so the expected text needs the sv suffix to
  // reach beyond them.
  EXPECT_EQ(forward, std::string("a,b,c,d,\0\0,e,"sv));
  std::string back;
  for (QElement* c = root->GetChild(5); c != nullptr; c = root->PrevChild(c)) back += c->GetText().GetText();
  // The list sits between "e" and "d" on the way back but adds nothing, because its text view is
  // empty.
  EXPECT_EQ(back, "edcba");

  // FindChild and NextSibling step from a key to its value.
  QElement* key = root->FindChild("a", 1);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Bytes(key->NextSibling()), "b");
  EXPECT_EQ(root->NextChild(root->GetChild(5)), nullptr);
  // The root is not one of its own children, so there is no next child to give.
  EXPECT_EQ(root->NextChild(root.get()), nullptr);
  EXPECT_EQ(root->NextSibling(), nullptr);
  // A leaf has no children, so even its own pointer gets null.
  EXPECT_EQ(key->NextChild(key), nullptr);
}

TEST(bencode_text, joins_a_path_list_with_a_separator) {
  // The children are "", "dir", "" and "file.txt". The first is dropped, "dir" starts the text,
  // the empty third adds just a separator and the last adds a separator and its name, which makes
  // two backslashes in a row.
  std::unique_ptr<QElement> path = BencodeParse("l0:3:dir0:8:file.txte", -1);
  ASSERT_NE(path, nullptr);
  // Leading empty texts are dropped; later ones keep their separator.
  EXPECT_STREQ(path->JoinText("\\").GetText(), "dir\\\\file.txt");
  EXPECT_STREQ(path->GetChild(1)->JoinText("\\").GetText(), "dir");
  EXPECT_TRUE(path->GetText().IsEmpty());
}

TEST(bencode_text, converts_a_declared_code_page) {
  // "下载文件" in code page 936, then bytes that code page 936 does not allow.
  const ExactBuffer input(
      "d4:name8:\xcf\xc2\xd4\xd8\xce\xc4\xbc\xfe"
      "3:bad2:\x81\x20"
      "5:plain5:ASCIIe"sv);
  std::unique_ptr<QElement> root = BencodeParse(input.data(), input.size());
  ASSERT_NE(root, nullptr);
  QElement* name = root->FindValue("name", 0);
  QElement* bad = root->FindValue("bad", 0);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(bad, nullptr);
  // Without a code page the bytes are taken as they are.
  EXPECT_EQ(name->GetText().View(), "\xcf\xc2\xd4\xd8\xce\xc4\xbc\xfe"sv);

  // The 6 matches the three keys and three values; the dictionary itself is not counted.
  EXPECT_EQ(root->SetCodePage(936), 6);
  EXPECT_EQ(name->GetText().View(), "下载文件"sv);
  // Bytes that cannot be converted give an empty text, not a partial one. The raw bytes stay
  // available through GetBytes.
  EXPECT_TRUE(bad->GetText().IsEmpty());
  EXPECT_EQ(Bytes(bad), "\x81\x20"sv);
  EXPECT_EQ(root->FindValue("plain", 0)->GetText().View(), "ASCII"sv);
  // JoinText of a leaf is its own bytes, unconverted.
  EXPECT_EQ(name->JoinText("/").View(), "\xcf\xc2\xd4\xd8\xce\xc4\xbc\xfe"sv);
}

// The flag matters only for zero. A value of -5 is written as "i-5e" even with the flag off, while
// 0 needs the flag to appear as "i0e".
TEST(bencode_build, writes_a_built_leaf_by_its_value_and_flag) {
  struct Case {
    std::int64_t value;
    bool has_int;
    std::string_view written;
  };
  for (const Case& c : {Case{0, false, "3:abc"}, Case{0, true, "3:abci0e"}, Case{-5, false, "3:abci-5e"},
                        Case{std::numeric_limits<std::int64_t>::min(), false, "3:abci-9223372036854775808e"}}) {
    SCOPED_TRACE(std::string(c.written));
    std::unique_ptr<QElement> dict = NewEmptyDictionary();
    QElement* leaf = dict->AddLeaf("abc", -1, c.value, c.has_int);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->GetType(), kBencodeLeaf);
    // A built leaf never had input bytes, so it has no source. Its encoded length is that of the
    // text it would be written as.
    EXPECT_EQ(leaf->GetSource(), nullptr);
    EXPECT_EQ(Written(leaf), c.written);
    EXPECT_EQ(leaf->GetEncodedLength(), static_cast<std::int64_t>(c.written.size()));
    // The dictionary adds its two brackets to the length of the leaf.
    EXPECT_EQ(dict->GetEncodedLength(), static_cast<std::int64_t>(c.written.size()) + 2);
    EXPECT_EQ(Written(dict.get()), "d" + std::string(c.written) + "e");
  }
}

TEST(bencode_build, refuses_leaves_it_cannot_write_back) {
  std::unique_ptr<QElement> list = NewEmptyList();
  EXPECT_EQ(list->AddLeaf(nullptr, 3, 0, false), nullptr);
  // An empty leaf cannot be given an integer, whether by a value other than zero or by the flag.
  EXPECT_EQ(list->AddLeaf("", 0, 5, false), nullptr);
  EXPECT_EQ(list->AddLeaf("", 0, 0, true), nullptr);
  QElement* empty = list->AddLeaf("", 0, 0, false);
  ASSERT_NE(empty, nullptr);
  // A leaf is not a container, so it takes no children.
  EXPECT_EQ(empty->AddLeaf("x", 1, 0, false), nullptr);
  EXPECT_EQ(Written(list.get()), "l0:e");
  QElement* first = list->InsertLeaf(0, "first", -1, 1, false);
  EXPECT_EQ(list->GetChild(0), first);
  // An index past the end appends. With two children present, 99 lands at index 2.
  QElement* last = list->InsertLeaf(99, "last", -1, 0, false);
  EXPECT_EQ(list->GetChild(2), last);
  EXPECT_EQ(Written(list.get()), "l5:firsti1e0:4:laste");
}

TEST(bencode_build, moves_an_element_between_containers) {
  std::unique_ptr<QElement> a = BencodeParse("l1:xd1:kl1:vee1:ye", -1);
  std::unique_ptr<QElement> b = NewEmptyList();
  ASSERT_NE(a, nullptr);
  QElement* moved = a->GetChild(1);

  // Adding a child that already has a container moves it: it leaves the first list and the pointer
  // stays valid.
  EXPECT_EQ(b->AddChild(moved), moved);
  EXPECT_EQ(a->GetCount(), 2);
  EXPECT_EQ(b->GetCount(), 1);
  EXPECT_EQ(Written(a.get()), "l1:x1:ye");
  EXPECT_EQ(Written(b.get()), "ld1:kl1:veee");
  EXPECT_EQ(moved->NextSibling(), nullptr);
  // A container that was changed no longer claims a span of the source.
  EXPECT_EQ(a->GetSource(), nullptr);

  // Back, to the front of the first one.
  EXPECT_EQ(a->InsertChild(0, moved), moved);
  EXPECT_EQ(b->GetCount(), 0);
  EXPECT_EQ(Written(a.get()), "ld1:kl1:vee1:x1:ye");

  // A root is handed over by its owner.
  std::unique_ptr<QElement> root = BencodeParse("3:rooi9e", -1);
  QElement* raw = root.get();
  // The raw pointer is refused because the unique_ptr still owns the element; accepting it would
  // leave two owners that both delete it.
  EXPECT_EQ(b->AddChild(raw), nullptr);  // its owner is not a container
  // This overload takes the ownership along, which is why root is null afterwards.
  EXPECT_EQ(b->AddChild(std::move(root)), raw);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Written(b.get()), "l3:rooi9ee");
}

TEST(bencode_build, refuses_to_put_a_container_inside_itself) {
  std::unique_ptr<QElement> root = BencodeParse("ld1:kl1:veee", -1);
  ASSERT_NE(root, nullptr);
  QElement* dict = root->GetChild(0);
  QElement* inner = dict->FindValue("k", 0);
  ASSERT_NE(inner, nullptr);
  // The dictionary is an ancestor of the inner list. Accepting it would close a loop in which the
  // two own each other and no root reaches them.
  EXPECT_EQ(inner->AddChild(dict), nullptr);
  EXPECT_EQ(inner->AddChild(inner), nullptr);
  // std::move is only a cast, so a refused call can leave the pointer with the caller, as the next
  // line checks.
  EXPECT_EQ(inner->AddChild(std::move(root)), nullptr);
  ASSERT_NE(root, nullptr);  // still the caller's
  EXPECT_EQ(Written(root.get()), "ld1:kl1:veee");

  // A list made directly and never parsed is not valid yet, unlike one from NewEmptyList.
  std::unique_ptr<QElement> invalid = std::make_unique<QListElement>();
  EXPECT_EQ(inner->AddChild(std::move(invalid)), nullptr);
  // The cast names the raw-pointer overload explicitly.
  EXPECT_EQ(inner->AddChild(static_cast<QElement*>(nullptr)), nullptr);
}

TEST(bencode_build, deletes_and_detaches_only_its_own_children) {
  std::unique_ptr<QElement> a = BencodeParse("l1:x1:y1:ze", -1);
  std::unique_ptr<QElement> b = BencodeParse("l1:we", -1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  QElement* y = a->GetChild(1);

  // The child belongs to the other list, so both calls refuse and change nothing; the count
  // further down confirms it.
  EXPECT_FALSE(b->DeleteChild(y));
  EXPECT_EQ(b->DetachChild(y), nullptr);
  EXPECT_FALSE(b->DeleteChildAt(5));
  EXPECT_FALSE(y->DeleteChild(y));
  EXPECT_FALSE(y->DeleteAll());
  EXPECT_EQ(a->GetCount(), 3);

  // Detaching hands the ownership to the caller, and the element can still be written on its own.
  std::unique_ptr<QElement> detached = a->DetachChild(y);
  ASSERT_EQ(detached.get(), y);
  EXPECT_EQ(Written(a.get()), "l1:x1:ze");
  EXPECT_EQ(Written(detached.get()), "1:y");
  EXPECT_TRUE(a->DeleteChildAt(0));
  EXPECT_EQ(Written(a.get()), "l1:ze");

  // A child deleted by its own pointer leaves its container.
  delete b->GetChild(0);
  EXPECT_EQ(b->GetCount(), 0);
  EXPECT_TRUE(a->DeleteAll());
  EXPECT_EQ(Written(a.get()), "le");
}

TEST(bencode_build, reset_clears_a_child_but_keeps_it_owned) {
  std::unique_ptr<QElement> root = BencodeParse("ld1:a1:be1:ce", -1);
  ASSERT_NE(root, nullptr);
  QElement* dict = root->GetChild(0);
  // Reset drops the content and makes the element invalid, but it keeps its place in the parent,
  // so the root still counts two children.
  dict->Reset();
  EXPECT_FALSE(dict->HasBytes());
  EXPECT_EQ(dict->GetCount(), 0);
  EXPECT_EQ(root->GetCount(), 2);
  QByteBuffer out;
  EXPECT_FALSE(BencodeWrite(root.get(), out));  // an invalid child fails the write
  EXPECT_EQ(BencodeReserve(root.get(), out), 0);
  // Once the invalid child is gone, the rest of the tree can be written again.
  EXPECT_TRUE(root->DeleteChild(dict));
  EXPECT_EQ(Written(root.get()), "l1:ce");
}

TEST(bencode_write, reserves_so_that_the_write_does_not_reallocate) {
  // Parsed spans that are shorter ("3:abcie") and longer ("005:") than what is written.
  std::string text = "l";
  // Even rounds add 7 bytes that are written as 8, odd rounds add 9 that are written as 7.
  // Together that is 24000 bytes read and 22500 written, so source spans cannot serve as the
  // measure.
  for (int i = 0; i < 3000; ++i) text += (i % 2 == 0) ? "3:abcie" : "005:hello";
  text += "d4:infod6:lengthi123456789eee";
  text += "e";
  std::unique_ptr<QElement> root = BencodeParse(text.data(), static_cast<std::int64_t>(text.size()));
  ASSERT_NE(root, nullptr);
  root->AddLeaf("built", -1, -42, false);

  QByteBuffer buffer;
  buffer.Append("prefix", 6);
  // The result is the exact size of the coming output, without the six bytes already in the
  // buffer.
  const std::int64_t measure = BencodeReserve(root.get(), buffer);
  // Taken after reserving, since reserving may itself move the storage.
  const char* data = buffer.Data();
  const std::int64_t capacity = buffer.Capacity();
  EXPECT_GE(capacity - buffer.Length() - measure, 1024);
  ASSERT_TRUE(BencodeWrite(root.get(), buffer));
  // An unchanged pointer and capacity show that the write stayed inside what was reserved.
  EXPECT_EQ(buffer.Data(), data);
  EXPECT_EQ(buffer.Capacity(), capacity);
  EXPECT_EQ(buffer.Length(), 6 + measure);
  EXPECT_EQ(std::string_view(buffer.Data(), 6), "prefix");

  QByteBuffer whole;
  ASSERT_TRUE(WriteElementToBuffer(root.get(), whole));
  EXPECT_EQ(whole.Length(), measure);
  EXPECT_FALSE(WriteElementToBuffer(nullptr, whole));
}

TEST(bencode_write, fails_on_an_invalid_element) {
  QByteBuffer buffer;
  QIntegerElement never_parsed;
  EXPECT_FALSE(BencodeWrite(&never_parsed, buffer));
  EXPECT_FALSE(BencodeWrite(nullptr, buffer));
  EXPECT_EQ(BencodeReserve(&never_parsed, buffer), 0);
  // Neither the failed writes nor the reserve left a partial output behind.
  EXPECT_EQ(buffer.Length(), 0);
}

TEST(bencode_write, tells_a_dictionary_buffer_by_its_first_byte) {
  QByteBuffer buffer;
  // An empty buffer has no first byte to look at, so the length has to be checked first.
  EXPECT_FALSE(IsBencodedDictionary(buffer));
  buffer.Append("de", 2);
  EXPECT_FALSE(IsBencodedDictionary(buffer));  // needs more than two bytes
  QByteBuffer upper;
  upper.Append("D1:ae", 5);
  EXPECT_TRUE(IsBencodedDictionary(upper));
  QByteBuffer list;
  list.Append("l1:ae", 5);
  EXPECT_FALSE(IsBencodedDictionary(list));
  EXPECT_TRUE(IsDictionaryLeadByte('d'));
  EXPECT_TRUE(IsDictionaryLeadByte('D'));
  EXPECT_FALSE(IsDictionaryLeadByte('l'));
}

}  // namespace
}  // namespace engine::base
