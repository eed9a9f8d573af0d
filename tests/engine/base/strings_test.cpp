// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/q_ptr_array.hpp"
#include "engine/base/q_str.hpp"
#include "engine/base/q_str_list.hpp"

namespace engine::base {
namespace {

using namespace std::string_literals;

// Checks a byte string, a pointer array and a string list against expected contents, mostly
// through tables of cases whose loop names the failing row with SCOPED_TRACE. Small helpers turn a
// container into standard types, so that one EXPECT_EQ compares the whole contents: Bytes for a
// string, Slots for the pointers of an array, Entries for the texts of a list. Longer expected
// results are built beside the tested object with std::string and std::vector. ExpectWellFormed
// adds terminator and capacity checks after string operations that may change the buffer. The only
// state outside the test bodies is the key range in SortItems, which must be set before each sort.
std::string Bytes(const QStr& s) { return std::string(s.View()); }

// Passes the size explicitly, so NUL bytes inside the text survive; reading up to a terminator
// would cut the string at the first of them.
QStr Make(const std::string& bytes) { return QStr::InitBytes(bytes.data(), static_cast<std::int64_t>(bytes.size())); }

// Every string keeps a NUL at its length and a capacity that holds it.
void ExpectWellFormed(const QStr& s) {
  EXPECT_NE(s.GetText(), nullptr);
  EXPECT_EQ(s.GetText()[s.Length()], '\0');
  // A string that holds nothing must still give a readable NUL, but its capacity is left
  // unchecked.
  if (s.HasText()) {
    EXPECT_GE(s.Capacity(), s.Length());
  }
}

// ---------------------------------------------------------------------------------------------------------
// QStr: reading, assigning, binary contents

TEST(q_str, reads_as_an_empty_text_when_it_holds_nothing) {
  // EXPECT_STREQ fails on a null pointer, so both getters have to return a real empty text here.
  QStr s;
  EXPECT_STREQ(s.GetText(), "");
  EXPECT_STREQ(s.Text(), "");
  EXPECT_FALSE(s.HasText());
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.Length(), 0);
  EXPECT_EQ(s.BitLength(), 0);
  EXPECT_EQ(s.tag(), 0);
}

TEST(q_str, keeps_binary_bytes_that_begin_with_zero) {
  // The s suffix keeps all four literal bytes although the first is NUL. With the 16 zero bytes
  // that makes 20 bytes, or 160 bits; a length found by looking for a NUL would be 0.
  const std::string hash = "\x00\x01\x00\xff"s + std::string(16, '\x00');
  QStr s = Make(hash);
  EXPECT_EQ(s.Length(), 20);
  EXPECT_EQ(s.BitLength(), 160);
  EXPECT_FALSE(s.IsEmpty());
  EXPECT_TRUE(s.HasText());
  EXPECT_EQ(Bytes(s), hash);
  ExpectWellFormed(s);

  QStr copy;
  // Copying and appending must go by the stored length. Stopping at a NUL would leave copy empty
  // and appended as just "id:".
  copy.AssignStr(s);
  EXPECT_EQ(Bytes(copy), hash);
  QStr appended = QStr::InitText("id:");
  appended.AppendStr(s);
  EXPECT_EQ(Bytes(appended), "id:" + hash);
}

TEST(q_str, makes_an_empty_string_of_null_zero_length_or_an_empty_text) {
  struct Case {
    const char* name;
    const void* bytes;
    std::int64_t n;
  };
  // A count of -1 means that the text runs to its NUL. A null pointer gives an empty string even
  // with a count of 5, and a count of 0 gives one even with bytes to read.
  const Case cases[] = {
      {"null", nullptr, 5},
      {"zero length", "abc", 0},
      {"empty C text", "", -1},
      {"C text beginning with NUL", "\0abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a text, so an assignment that returned early without clearing it would show.
    QStr s = QStr::InitText("was here");
    s.AssignBytes(c.bytes, c.n);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Length(), 0);
    EXPECT_STREQ(s.GetText(), "");
  }
  QStr c_text;
  c_text.AssignBytes("a C text", -1);
  EXPECT_EQ(Bytes(c_text), "a C text");
}

TEST(q_str, holds_every_length_across_the_inline_and_heap_buffers) {
  // Grown one byte at a time, then assigned at each length: the 15/16 step moves the text out of
  // the inline buffer, later steps move it from heap buffer to heap buffer.
  QStr grown;
  std::string expected;
  for (int n = 1; n <= 120; ++n) {
    // Neighbouring bytes differ (n = 1 gives 'b', n = 25 gives 'z', n = 26 gives 'a'), so a lost
    // or shifted byte changes the result.
    const char c = static_cast<char>('a' + n % 26);
    grown.AppendBytes(&c, 1);
    expected += c;
    SCOPED_TRACE(n);
    ASSERT_EQ(Bytes(grown), expected);
    ExpectWellFormed(grown);

    // A fresh string reaches the same length in one step, without the history of growth that grown
    // carries.
    QStr assigned;
    assigned.Assign(expected.c_str());
    EXPECT_EQ(Bytes(assigned), expected);
    ExpectWellFormed(assigned);
  }
}

TEST(q_str, moves_an_inline_text_into_its_own_buffer) {
  QStr a = QStr::InitText("fifteen chars!!");
  ASSERT_EQ(a.Length(), 15);
  // An inline text lives inside the object, so the move has to copy its bytes; taking over the
  // pointer would leave b reading a's memory.
  QStr b = std::move(a);
  a.Assign("overwritten text");
  EXPECT_EQ(Bytes(b), "fifteen chars!!");
  EXPECT_TRUE(a.GetText() != b.GetText());

  QStr heap = QStr::InitText("a text long enough for the heap");
  // A heap text moves by handing over its buffer: the address must be the same afterwards, and the
  // source must be empty so that the buffer has one owner.
  const char* buffer = heap.GetText();
  QStr c;
  c = std::move(heap);
  EXPECT_EQ(c.GetText(), buffer);
  EXPECT_TRUE(heap.IsEmpty());
}

TEST(q_str, copies_the_tag_only_with_copy_from) {
  QStr a = QStr::InitText("value");
  a.set_tag(7);
  QStr by_copy;
  by_copy.CopyFrom(a);
  // AssignStr takes the bytes alone, so this string still shows the tag 0 of a fresh one.
  QStr by_assign;
  by_assign.AssignStr(a);
  EXPECT_EQ(by_copy.tag(), 7);
  EXPECT_EQ(Bytes(by_copy), "value");
  EXPECT_EQ(by_assign.tag(), 0);
  EXPECT_EQ(Bytes(by_assign), "value");
}

TEST(q_str, adopts_a_heap_text_and_grows_it_later) {
  QStr s = QStr::InitText("replaced");
  // Five letters and the NUL. AttachText gets no length, so the 5 expected below has to come from
  // the terminator. The array is not deleted here because the string takes ownership of it.
  char* heap = new char[6];
  std::memcpy(heap, "hello", 6);
  s.AttachText(heap);
  EXPECT_EQ(s.GetText(), heap);
  EXPECT_EQ(s.Length(), 5);
  // The result no longer fits the six adopted bytes, so the text has to move to a larger buffer
  // with "hello" intact.
  s.AppendText(", world and more than the adopted buffer holds");
  EXPECT_EQ(Bytes(s), "hello, world and more than the adopted buffer holds");
  s.AttachText(nullptr);
  EXPECT_TRUE(s.IsEmpty());
}

TEST(q_str, assigns_the_decimal_text_of_numbers) {
  QStr s;
  // The magnitude 2147483648 does not fit a signed 32-bit integer, so negating the value in that
  // type before converting it would overflow.
  s.AssignInt(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(Bytes(s), "-2147483648");
  s.AssignInt(0);
  EXPECT_EQ(Bytes(s), "0");
  // Read as signed, this value would come out as "-1".
  s.AssignUInt(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(Bytes(s), "4294967295");
}

TEST(q_str, concatenates_with_either_side_empty) {
  const QStr empty;
  const QStr left = QStr::InitText("left");
  const QStr right = QStr::InitText("right");
  EXPECT_EQ(Bytes(left.Concat(right)), "leftright");
  EXPECT_EQ(Bytes(left.Concat(empty)), "left");
  EXPECT_EQ(Bytes(empty.Concat(right)), "right");
  EXPECT_TRUE(empty.Concat(empty).IsEmpty());
  EXPECT_EQ(Bytes(left.ConcatText("+text")), "left+text");
  // A null text counts as empty rather than as an error.
  EXPECT_EQ(Bytes(left.ConcatText(nullptr)), "left");
  EXPECT_EQ(Bytes(empty.ConcatText("text")), "text");
  // Concat and ConcatText return a new string, so after all the calls above the left operand must
  // be unchanged.
  EXPECT_EQ(Bytes(left), "left");
}

// ---------------------------------------------------------------------------------------------------------
// QStr: a string's own bytes as the argument

TEST(q_str, assigns_and_appends_its_own_bytes) {
  // Each row pairs an operation whose source lies in the string's own buffer with the same result
  // computed on a separate std::string. An implementation that frees, clears or overwrites the
  // buffer before it has read the source fails here.
  struct Case {
    const char* name;
    std::function<void(QStr&)> apply;
    std::function<std::string(const std::string&)> expected;
  };
  const Case cases[] = {
      {"Assign of its own text", [](QStr& s) { s.Assign(s.GetText()); }, [](const std::string& t) { return t; }},
      {"Assign of its own tail", [](QStr& s) { s.Assign(s.GetText() + 2); },
       [](const std::string& t) { return t.substr(2); }},
      {"AssignBytes of all its bytes", [](QStr& s) { s.AssignBytes(s.GetText(), s.Length()); },
       [](const std::string& t) { return t; }},
      {"AssignBytes of its middle", [](QStr& s) { s.AssignBytes(s.GetText() + 1, s.Length() - 2); },
       [](const std::string& t) { return t.substr(1, t.size() - 2); }},
      {"AssignStr of itself", [](QStr& s) { s.AssignStr(s); }, [](const std::string& t) { return t; }},
      {"CopyFrom itself", [](QStr& s) { s.CopyFrom(s); }, [](const std::string& t) { return t; }},
      {"AppendStr of itself", [](QStr& s) { s.AppendStr(s); }, [](const std::string& t) { return t + t; }},
      {"AppendText of its own text", [](QStr& s) { s.AppendText(s.GetText()); },
       [](const std::string& t) { return t + t; }},
      {"AppendText of its own tail", [](QStr& s) { s.AppendText(s.GetText() + 3); },
       [](const std::string& t) { return t + t.substr(3); }},
      {"AppendBytes of its own bytes", [](QStr& s) { s.AppendBytes(s.GetText(), s.Length()); },
       [](const std::string& t) { return t + t; }},
      {"AppendBytes of its own bytes, three times",
       [](QStr& s) {
         // GetText and Length are read again in each round, because the append may have moved the
         // buffer and has doubled the length: 5 bytes become 10, 20 and then 40, eight copies of
         // the text.
         for (int i = 0; i < 3; ++i) s.AppendBytes(s.GetText(), s.Length());
       },
       [](const std::string& t) { return t + t + t + t + t + t + t + t; }},
  };
  // Lengths on both sides of the inline limit, and one whose doubling stays within the heap slack.
  for (const std::size_t length : {5u, 8u, 15u, 16u, 20u, 40u}) {
    // The shortest length, 5, keeps the offsets in the table inside the text: the tail at 3 has
    // two bytes left, and the middle is 5 - 2 = 3 bytes long.
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", length " + std::to_string(length));
      QStr s = QStr::InitText(text.c_str());
      c.apply(s);
      EXPECT_EQ(Bytes(s), c.expected(text));
      ExpectWellFormed(s);

      // The same after a Trim has moved the text into a buffer of its own length.
      QStr trimmed = QStr::InitText(("  \t" + text + "\r\n ").c_str());
      trimmed.Trim();
      ASSERT_EQ(Bytes(trimmed), text);
      c.apply(trimmed);
      EXPECT_EQ(Bytes(trimmed), c.expected(text));
      ExpectWellFormed(trimmed);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// QStr::Trim

TEST(q_str_trim, removes_controls_and_blanks_from_both_ends_only) {
  struct Case {
    // Input and output are std::string and not C texts, because some rows contain NUL bytes.
    std::string in;
    std::string out;
  };
  // Bytes 0x01 to 0x20 are stripped, while NUL, 0x7f and the bytes from 0x80 up stay. A NUL also
  // ends the trimming on its side: "\x00 a " loses only its last blank. The high bytes catch a
  // comparison on signed char, where 0xA1 is negative and would pass as smaller than a blank. The
  // rows of 15 and 16 'y' leave results on both sides of the inline limit.
  const Case cases[] = {
      {"  abc\t", "abc"},
      {"abc", "abc"},
      {"", ""},
      {" ", ""},
      {"     ", ""},
      {"\x01\x1f\t\r\n ", ""},
      {"\r\nline\r\n", "line"},
      {"a b", "a b"},
      {"  a \t b  ", "a \t b"},
      {"\xA1"
       "abc ",
       "\xA1"
       "abc"},
      {" abc\x80", "abc\x80"},
      {"\xff", "\xff"},
      {"!", "!"},
      {" \x21 ", "!"},
      {"\x7f", "\x7f"},
      {"\x00 a "s, "\x00 a"s},
      {" a\x00"s, "a\x00"s},
      {"   " + std::string(40, 'x') + "  ", std::string(40, 'x')},
      {" " + std::string(15, 'y'), std::string(15, 'y')},
      {" " + std::string(16, 'y') + " ", std::string(16, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    QStr s = Make(c.in);
    s.Trim();
    EXPECT_EQ(Bytes(s), c.out);
    EXPECT_EQ(s.IsEmpty(), c.out.empty());
    ExpectWellFormed(s);
  }
}

TEST(q_str_trim, leaves_an_untouched_string_in_its_buffer) {
  // The last text has blanks inside but 0xA1 at both ends, so there is nothing to strip in any of
  // the three.
  for (const std::string& text : {"inline"s, "a text that lives on the heap"s, "\xA1\xA1 text \xA1"s}) {
    SCOPED_TRACE(text);
    QStr s = Make(text);
    const char* buffer = s.GetText();
    s.Trim();
    // With nothing to remove, Trim must not reallocate, so a pointer taken before the call still
    // points at the text.
    EXPECT_EQ(s.GetText(), buffer);
    EXPECT_EQ(Bytes(s), text);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Case-insensitive compares

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(q_str_compare, folds_ascii_letters_only) {
  struct Case {
    const char* a;
    const char* b;
    // Only the sign is expected, so a compare may return any magnitude.
    int sign;
  };
  // '[' and '{' differ only in bit 0x20, just as 'A' and 'a' do, and so do the second bytes 0x89
  // and 0xa9 of the accented pair. Folding by setting that bit without checking for a letter would
  // call them equal.
  const Case cases[] = {
      {"ABC", "abc", 0},
      {"Content-Length", "content-length", 0},
      {"abc", "abd", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},
      {"abc", "AB", 1},
      {"", "", 0},
      {"", "a", -1},
      {"[", "{", -1},                // '[' sorts after 'A'..'Z' but before 'a'..'z': no folding of punctuation
      {"\xc3\x89", "\xc3\xa9", -1},  // UTF-8 E and e with acute: not ASCII, not folded
      {"\xe4\xb8\x8b", "\xe4\xb8\x8b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const QStr a = QStr::InitText(c.a);
    const QStr b = QStr::InitText(c.b);
    EXPECT_EQ(Sign(a.CompareNoCase(b)), c.sign);
    EXPECT_EQ(Sign(MbsiCompare(c.a, b)), c.sign);
    // 64 is longer than any text in the table, so the bounded compare has to stop at the NUL and
    // agree with the two unbounded ones.
    EXPECT_EQ(Sign(MbsnbiCompare(c.a, c.b, 64)), c.sign);
  }
  const QStr s = QStr::InitText("same");
  EXPECT_EQ(s.CompareNoCase(s), 0);
  // A null text and a string that holds nothing compare as equal.
  EXPECT_EQ(MbsiCompare(nullptr, QStr()), 0);
}

TEST(q_str_compare, compares_a_prefix_of_n_bytes_without_reading_past_a_shorter_text) {
  struct Case {
    const char* text;
    const char* literal;
    std::size_t n;
    int sign;
  };
  // With "htt" the compare ends at the fourth byte, where NUL is less than 'p'. A count of 100
  // runs past both texts, and their common NUL makes them equal. A count of 0 compares nothing, so
  // even "abc" and "xyz" are equal.
  const Case cases[] = {
      {"HTTP://host/path", "http://", 7, 0},
      {"Http/1.1 200", "HTTP/", 5, 0},
      {"ftp://host", "http://", 7, -1},
      {"htt", "http://", 7, -1},
      {"http://", "http://", 100, 0},
      {"abcX", "ABCy", 3, 0},
      {"", "http://", 7, -1},
      {"abc", "xyz", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " vs " + c.literal);
    // The text sits in a buffer of exactly its size, so a read past its NUL is caught.
    const std::size_t size = std::strlen(c.text) + 1;
    std::vector<char> exact(c.text, c.text + size);
    EXPECT_EQ(Sign(MbsnbiCompare(exact.data(), c.literal, c.n)), c.sign);
  }
}

TEST(q_str, converts_a_code_page_936_name_into_the_program_texts_and_back) {
  const std::string gbk = "\xcf\xc2\xd4\xd8";           // "download" in code page 936
  const std::string utf8 = "\xe4\xb8\x8b\xe8\xbd\xbd";  // the same two characters in UTF-8
  // Two characters of two bytes each become three bytes each in UTF-8, so the result is longer
  // than the input and cannot be sized by the source length.
  const QStr from = QStr::FromCodePage(gbk.data(), static_cast<std::int64_t>(gbk.size()), 936);
  EXPECT_EQ(Bytes(from), utf8);
  const QStr back = QStr::ToCodePage(utf8.data(), -1, 936);
  EXPECT_EQ(Bytes(back), gbk);
  EXPECT_EQ(Bytes(QStr::FromCodePage("plain ascii", -1, 936)), "plain ascii");
  // 0xcf is the first half of a two-byte character. Without its second byte the conversion gives
  // an empty string, as does the unsupported page number on the next line.
  EXPECT_TRUE(QStr::FromCodePage("\xcf", 1, 936).IsEmpty());
  EXPECT_TRUE(QStr::FromCodePage(gbk.data(), 4, 12345).IsEmpty());
}

// ---------------------------------------------------------------------------------------------------------
// QPtrArray

// Items are the addresses of a vector's elements; the tests compare by address.
std::vector<int> Values(int n) {
  // Each element holds its own index, so a test can tell from a pointer which position it came
  // from. The vector must not be resized once addresses are taken, since that could move the
  // elements.
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// Reads through GetCount and GetAt, so it compares what a caller would see, not the spare storage.
std::vector<void*> Slots(const QPtrArray& a) {
  std::vector<void*> out;
  for (std::int32_t i = 0; i < a.GetCount(); ++i) out.push_back(a.GetAt(i));
  return out;
}

TEST(q_ptr_array, answers_null_and_zero_without_storage) {
  QPtrArray a;
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.IsIndexValid(0));
  EXPECT_EQ(a.GetAt(0), nullptr);
  EXPECT_EQ(a.GetAt(-1), nullptr);
  // An array without items has no null item either, so the search must report -1 instead of slot
  // 0.
  EXPECT_EQ(a.Find(nullptr), -1);
  a.SetAt(0, &a);
  a.RemoveAt(0);
  EXPECT_FALSE(a.Remove(&a));
  EXPECT_EQ(a.RemoveValue(nullptr), 0);
  a.RemoveDuplicates();
  a.Sort([](void* const*, void* const*) { return 0; });
  EXPECT_FALSE(a.MoveNext());
  EXPECT_EQ(a.Current(), nullptr);
  EXPECT_EQ(a.GetCount(), 0);
}

TEST(q_ptr_array, keeps_every_item_across_growth_steps) {
  std::vector<int> v = Values(600);
  QPtrArray a;
  for (int i = 0; i < 600; ++i) {
    // Add returns the index of the new item, which is the count before the call.
    ASSERT_EQ(a.Add(&v[static_cast<std::size_t>(i)]), i);
    ASSERT_GE(a.Capacity(), a.GetCount());
    // Check the whole array at the steps where the items move.
    if (i == 14 || i == 15 || i == 16 || i == 270 || i == 271 || i == 599) {
      SCOPED_TRACE(i);
      for (int k = 0; k <= i; ++k) ASSERT_EQ(a.GetAt(k), &v[static_cast<std::size_t>(k)]);
    }
  }
  EXPECT_EQ(a.GetAt(600), nullptr);
  EXPECT_EQ(a.Find(&v[599]), 599);
  EXPECT_EQ(a.Find(&v[0]), 0);
  // No item was null, so a match could only come from spare slots beyond the count.
  EXPECT_EQ(a.Find(nullptr), -1);
}

TEST(q_ptr_array, clamps_the_index_of_an_insert) {
  struct Case {
    int count;
    std::int32_t index;
    // The slot the insert really takes and returns: a negative index becomes 0 and one past the
    // count becomes the count. With 3 items, -5 gives 0 and 99 gives 3.
    std::int32_t used;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, -5, 0},
      {0, 3, 0},
      {3, -5, 0},
      {3, 0, 0},
      {3, 1, 1},
      {3, 3, 3},
      {3, 99, 3},
      {15, 0, 0},
      {15, 7, 7},
      {15, 15, 15},
      {15, -1, 0},
      {16, 8, 8},
      {271, 0, 0},
      {271, 271, 271},
      {271, std::numeric_limits<std::int32_t>::max(), 271},
      {3, std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", index " + std::to_string(c.index));
    // One element more than the array starts with; the last one is the item to insert, so its
    // address differs from all the others.
    std::vector<int> v = Values(c.count + 1);
    QPtrArray a;
    std::vector<void*> expected;
    for (int i = 0; i < c.count; ++i) {
      a.Add(&v[static_cast<std::size_t>(i)]);
      expected.push_back(&v[static_cast<std::size_t>(i)]);
    }
    void* item = &v[static_cast<std::size_t>(c.count)];
    EXPECT_EQ(a.InsertAt(c.index, item), c.used);
    expected.insert(expected.begin() + c.used, item);
    EXPECT_EQ(Slots(a), expected);
  }
}

TEST(q_ptr_array, removes_exactly_the_slots_set_to_null) {
  std::vector<int> v = Values(20);
  QPtrArray a;
  for (int& x : v) a.Add(&x);
  std::vector<void*> expected;
  for (int i = 0; i < 20; ++i) {
    // Clears slots 0, 3, 6, 9, 12, 15 and 18, and also 19: eight in all. They include the first
    // slot, the last, and two neighbours, 18 and 19, which a loop that skips a slot after each
    // removal would get wrong.
    if (i % 3 == 0 || i == 19) {
      a.SetAt(i, nullptr);
    } else {
      expected.push_back(&v[static_cast<std::size_t>(i)]);
    }
  }
  a.SetAt(20, nullptr);  // outside: ignored
  a.SetAt(-1, nullptr);
  EXPECT_EQ(a.RemoveValue(nullptr), 8);
  EXPECT_EQ(Slots(a), expected);
  EXPECT_EQ(a.RemoveValue(nullptr), 0);
}

TEST(q_ptr_array, removes_the_first_match_one_slot_or_every_duplicate) {
  int x = 0, y = 0, z = 0;
  QPtrArray a;
  // Remove takes out only the first &x, leaving six items in slots 0 to 5. RemoveAt(6) and
  // RemoveAt(-1) are then out of range and change nothing, while RemoveAt(5) drops the last &x.
  // RemoveDuplicates keeps the first of each pointer in order, so y, x, z, y, x becomes y, x, z.
  for (void* p : {&x, &y, &x, &z, &y, &x, &x}) a.Add(p);
  EXPECT_TRUE(a.Remove(&x));
  EXPECT_EQ(Slots(a), (std::vector<void*>{&y, &x, &z, &y, &x, &x}));
  a.RemoveAt(6);
  a.RemoveAt(-1);
  a.RemoveAt(5);
  EXPECT_EQ(Slots(a), (std::vector<void*>{&y, &x, &z, &y, &x}));
  a.RemoveDuplicates();
  EXPECT_EQ(Slots(a), (std::vector<void*>{&y, &x, &z}));
  // On a list without duplicates the call must change nothing.
  a.RemoveDuplicates();
  EXPECT_EQ(Slots(a), (std::vector<void*>{&y, &x, &z}));
  EXPECT_EQ(a.RemoveValue(&x), 1);
  EXPECT_FALSE(a.Remove(&x));
  EXPECT_EQ(Slots(a), (std::vector<void*>{&y, &z}));
}

TEST(q_ptr_array, removes_duplicates_across_the_heap_step) {
  std::vector<int> v = Values(7);
  QPtrArray a;
  std::vector<void*> expected;
  // The index runs 0, 5, 3, 1, 6, 4, 2 and then repeats, so the first seven items are distinct and
  // the other 293 are duplicates. The survivors must stay in this order of first appearance;
  // removing duplicates by sorting would give 0 to 6.
  for (int i = 0; i < 300; ++i) a.Add(&v[static_cast<std::size_t>((i * 5) % 7)]);
  for (int i = 0; i < 7; ++i) expected.push_back(&v[static_cast<std::size_t>((i * 5) % 7)]);
  a.RemoveDuplicates();
  EXPECT_EQ(Slots(a), expected);
}

TEST(q_ptr_array, copies_another_array_of_any_size) {
  for (const int from : {0, 1, 13, 14, 15, 40, 300}) {
    for (const int to : {0, 3, 15, 40, 300}) {
      SCOPED_TRACE(std::to_string(from) + " into " + std::to_string(to));
      // Source and target take their items from separate parts of one vector, so an old target
      // item that survives the copy cannot pass for a copied one.
      std::vector<int> v = Values(from + to);
      QPtrArray source, target;
      for (int i = 0; i < from; ++i) source.Add(&v[static_cast<std::size_t>(i)]);
      for (int i = 0; i < to; ++i) target.Add(&v[static_cast<std::size_t>(from + i)]);
      // The copy replaces the contents and does not append: 0 into 300 must leave an empty target.
      target.CopyFrom(source);
      EXPECT_EQ(Slots(target), Slots(source));
      // The copy is independent storage and can still grow.
      int extra = 0;
      target.Add(&extra);
      EXPECT_EQ(target.GetCount(), from + 1);
      EXPECT_EQ(source.GetCount(), from);
    }
  }
  int x = 0;
  QPtrArray self;
  self.Add(&x);
  // Releasing or clearing the target before reading the source would lose the item here, as both
  // are the same array.
  self.CopyFrom(self);
  EXPECT_EQ(Slots(self), (std::vector<void*>{&x}));
}

TEST(q_ptr_array, clears_keeping_its_storage_and_frees_releasing_it) {
  std::vector<int> v = Values(40);
  QPtrArray a;
  for (int& x : v) a.Add(&x);
  const std::int32_t capacity = a.Capacity();
  a.Clear();
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(a.Capacity(), capacity);
  for (int& x : v) a.Add(&x);
  // The same 40 items fit the storage kept by Clear, so refilling must not grow it.
  EXPECT_EQ(a.Capacity(), capacity);
  a.Free();
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(a.Capacity(), 0);
  // Free leaves the array usable; the next Add has to allocate again.
  a.Add(&v[0]);
  EXPECT_EQ(Slots(a), (std::vector<void*>{&v[0]}));
}

TEST(q_ptr_array, visits_in_order_until_told_to_stop_then_frees_or_clears) {
  std::vector<int> v = Values(30);
  struct Walk {
    std::vector<std::int32_t> indexes;
    std::int32_t stop_at;
  };
  // The visitor captures nothing and gets its state through the user pointer. Returning false ends
  // the walk, but only after the index is recorded, so stop_at 4 gives 0 to 4; a stop_at of -1
  // matches no index and visits everything.
  auto visit = [](void* item, std::int32_t index, void* user) {
    auto* walk = static_cast<Walk*>(user);
    // A fatal ASSERT returns without a value, which a lambda returning bool does not allow, so
    // this check is an EXPECT.
    EXPECT_EQ(*static_cast<int*>(item), index);
    walk->indexes.push_back(index);
    return index != walk->stop_at;
  };

  QPtrArray a;
  for (int& x : v) a.Add(&x);
  Walk all{{}, -1};
  a.ForEachAndClear(visit, &all);
  EXPECT_EQ(all.indexes.size(), 30u);
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_GT(a.Capacity(), 0);

  for (int& x : v) a.Add(&x);
  Walk part{{}, 4};
  // Stopping early ends only the visits: the items never reached are dropped too, and the storage
  // is released.
  a.ForEachAndFree(visit, &part);
  EXPECT_EQ(part.indexes, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(a.Capacity(), 0);
}

TEST(q_ptr_array, walks_its_cursor_from_the_given_slot) {
  QPtrArray empty;
  empty.ResetCursor(0);
  EXPECT_FALSE(empty.MoveNext());
  EXPECT_FALSE(empty.HasCurrent());
  EXPECT_EQ(empty.Current(), nullptr);

  std::vector<int> v = Values(5);
  QPtrArray a;
  for (int& x : v) a.Add(&x);
  struct Case {
    // The slot that the first MoveNext lands on. Start 2 visits 2, 3 and 4, while 5, -1 and 1000
    // lie outside the five items and visit nothing.
    std::int32_t start;
    std::vector<int> visited;
  };
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4}}, {2, {2, 3, 4}}, {4, {4}}, {5, {}}, {-1, {}}, {1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The cases share one array, so each reset also has to revive a cursor that has already run
    // off the end.
    a.ResetCursor(c.start);
    std::vector<int> visited;
    while (a.MoveNext()) {
      ASSERT_TRUE(a.HasCurrent());
      visited.push_back(*static_cast<int*>(a.Current()));
      // Stops the test if the cursor never reaches an end; the while loop would otherwise run
      // forever.
      ASSERT_LE(visited.size(), 5u);
    }
    EXPECT_EQ(visited, c.visited);
    EXPECT_FALSE(a.HasCurrent());
    EXPECT_EQ(a.Current(), nullptr);
    EXPECT_FALSE(a.MoveNext());
  }
}

// The comparator checks that it only ever sees slots holding the test's items.
struct SortItems {
  // Static because Sort takes a comparator without a user pointer. The range is half open, from
  // first up to but not including last, and has to cover the keys of the array being sorted.
  static inline const int* first = nullptr;
  static inline const int* last = nullptr;
  // The arguments are the addresses of two slots, so one dereference gives the stored item and a
  // second one its key.
  static int Compare(void* const* a, void* const* b) {
    const int* x = static_cast<const int*>(*a);
    const int* y = static_cast<const int*>(*b);
    EXPECT_TRUE(x >= first && x < last && y >= first && y < last) << "compared a slot that holds no item";
    // EXPECT_TRUE does not leave the function, so this return keeps a stray pointer from being
    // dereferenced below.
    if (!(x >= first && x < last && y >= first && y < last)) return 0;
    return (*x > *y) - (*x < *y);
  }
};

TEST(q_ptr_array, sorts_with_a_comparator_whatever_the_order_and_duplicates) {
  struct Pattern {
    const char* name;
    std::function<int(int i, int n, std::mt19937& rng)> key;
  };
  // Input shapes that tend to trouble partitioning sorts. For n = 8 the organ pipe gives 0, 1, 2,
  // 3, 4, 3, 2, 1, and the item out of place is a -1 in the middle that has to travel to the
  // front.
  const Pattern patterns[] = {
      {"random", [](int, int, std::mt19937& rng) { return static_cast<int>(rng() % 100000); }},
      {"sorted", [](int i, int, std::mt19937&) { return i; }},
      {"reversed", [](int i, int n, std::mt19937&) { return n - i; }},
      {"all equal", [](int, int, std::mt19937&) { return 7; }},
      {"three keys", [](int, int, std::mt19937& rng) { return static_cast<int>(rng() % 3); }},
      {"organ pipe", [](int i, int n, std::mt19937&) { return i < n / 2 ? i : n - i; }},
      {"sorted with one out of place", [](int i, int n, std::mt19937&) { return i == n / 2 ? -1 : i; }},
  };
  for (const int n : {1, 2, 3, 8, 9, 10, 16, 17, 1000}) {
    for (const Pattern& p : patterns) {
      SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(n) + " items");
      // A fixed seed, set anew for each pattern, gives the same keys on every run, whatever cases
      // ran before.
      std::mt19937 rng(12345);
      std::vector<int> keys(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = p.key(i, n, rng);
      SortItems::first = keys.data();
      SortItems::last = keys.data() + keys.size();

      QPtrArray a;
      for (int& k : keys) a.Add(&k);
      a.Sort(&SortItems::Compare);

      ASSERT_EQ(a.GetCount(), n);
      // Still in the array's order, so the order check must come before the sort by address below,
      // which destroys it.
      std::vector<void*> sorted = Slots(a);
      for (std::size_t i = 1; i < sorted.size(); ++i) {
        ASSERT_LE(*static_cast<int*>(sorted[i - 1]), *static_cast<int*>(sorted[i])) << "at " << i;
      }
      // A permutation: every item exactly once.
      std::vector<void*> original;
      for (int& k : keys) original.push_back(&k);
      std::sort(sorted.begin(), sorted.end());
      std::sort(original.begin(), original.end());
      EXPECT_EQ(sorted, original);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// QStrList

std::vector<std::string> Entries(const QStrList& list) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < list.GetCount(); ++i) out.push_back(Bytes(list.GetAt(i)));
  return out;
}

TEST(q_str_list, splits_lines_at_cr_lf_and_cr_lf) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  // CR LF is one break, while a lone CR or LF is a break of its own. In "x\r\r\ny" the first CR
  // ends "x" and the CR LF after it ends an empty line; "\n\r" is two breaks. A break at the end
  // of the text opens no further entry, so "a\n" gives one line. Blanks around a line are kept.
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"x\r\r\ny", {"x", "", "y"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"\n\r", {"", ""}},
      {"abc", {"abc"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\nb", {"a", "", "b"}},
      {" padded \t\n", {" padded \t"}},
      {"a line longer than the inline buffer\nshort", {"a line longer than the inline buffer", "short"}},
  };
  for (const Case& c : cases) {
    // PrintToString shows control characters as escapes, so the line breaks of a failing row can
    // be read in the trace.
    SCOPED_TRACE(testing::PrintToString(c.text != nullptr ? c.text : "(null)"));
    QStrList list;
    EXPECT_EQ(list.AddLines(c.text), static_cast<std::int32_t>(c.lines.size()));
    EXPECT_EQ(Entries(list), c.lines);
  }
}

TEST(q_str_list, appends_lines_after_the_entries_it_has) {
  QStrList list;
  list.Add("first", -1);
  // The result counts the lines added by this call, not the three entries then in the list.
  EXPECT_EQ(list.AddLines("second\nthird"), 2);
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(q_str_list, gives_an_empty_string_for_an_index_outside_the_list) {
  QStrList list;
  // The const reference selects the read-only GetAt; calls through list use the writable one. Both
  // have to cope with a bad index.
  const QStrList& readonly = list;
  EXPECT_STREQ(readonly.GetAt(-1).GetText(), "");
  EXPECT_STREQ(readonly.GetAt(0).GetText(), "");
  list.Add("one", -1);
  for (const std::int32_t i : {-1, 1, 2, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(readonly.GetAt(i).IsEmpty());
    EXPECT_TRUE(list.GetAt(i).IsEmpty());
  }
  // A caller that wrote into the fallback does not leave its text for the next bad index.
  list.GetAt(-1).Assign("scribble");
  EXPECT_TRUE(list.GetAt(5).IsEmpty());
  EXPECT_EQ(Bytes(list.GetAt(0)), "one");
}

TEST(q_str_list, finds_entries_by_exact_text_or_ignoring_ascii_case) {
  QStrList list;
  // The blank third line becomes an empty entry, so the list is "Alpha", "beta", "", "Beta". That
  // is why the search for "" gives 2, while null finds nothing although an empty entry exists.
  list.AddLines("Alpha\nbeta\n\nBeta");
  EXPECT_EQ(list.IndexOf("beta"), 1);
  EXPECT_EQ(list.IndexOf("Beta"), 3);
  EXPECT_EQ(list.IndexOf("alpha"), -1);
  EXPECT_EQ(list.IndexOf(""), 2);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  EXPECT_EQ(list.IndexOf("gamma"), -1);
  EXPECT_EQ(list.IndexOfEntry(QStr::InitText("Beta")), 3);
  EXPECT_NE(list.CompareText("a", "A"), 0);

  list.set_case_insensitive(true);
  EXPECT_EQ(list.IndexOf("alpha"), 0);
  // "beta" at 1 and "Beta" at 3 both match now, and the first one wins.
  EXPECT_EQ(list.IndexOf("BETA"), 1);
  EXPECT_EQ(list.CompareText("a", "A"), 0);
  // CompareText takes null for an empty text, unlike IndexOf, which never matches it.
  EXPECT_EQ(list.CompareText(nullptr, ""), 0);
}

TEST(q_str_list, trims_every_entry) {
  QStrList list;
  list.AddLines("  one \n\t\n two\t");
  // The tab entry shrinks to nothing but stays in the list, so the indexes of the later entries do
  // not shift.
  EXPECT_EQ(list.TrimAll(), 3);
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"one", "", "two"}));
}

TEST(q_str_list, owns_binary_entries_and_can_be_refilled_after_delete_all) {
  QStrList list;
  const std::string binary = "\x00\x00\x01"s;
  // Add returns the entry that the list itself stores, not a copy, which the address check below
  // confirms.
  QStr* entry = list.Add(binary.data(), 3);
  EXPECT_EQ(Bytes(*entry), binary);
  EXPECT_EQ(&list.GetAt(0), entry);
  for (int i = 0; i < 40; ++i) list.Add("entry", -1);
  // The list owns its entries, so the pointer in entry must not be used after this call.
  list.DeleteAll();
  EXPECT_EQ(list.GetCount(), 0);
  list.Add("again", -1);
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"again"}));
}

}  // namespace
}  // namespace engine::base
