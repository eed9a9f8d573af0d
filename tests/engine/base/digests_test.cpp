// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/adler32.hpp"
#include "engine/base/adler32_detail.hpp"
#include "engine/base/md5.hpp"
#include "engine/base/sha1.hpp"
#include "engine/base/sha1_detail.hpp"

namespace engine::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high half of each byte first, in lower case, so 0x0A becomes "0a". The expected
// digests are written in the same form.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// The sequence of std::mt19937 is fixed by the C++ standard, so a seed gives the same bytes on
// each run and a failure can be repeated. The low 8 bits of each output are kept.
Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Joins the copies into one buffer, so that a long message can be hashed in a single call. An
// empty text gives an empty buffer whatever the count.
Bytes Repeat(std::string_view text, std::size_t times) {
  Bytes b;
  for (std::size_t i = 0; i < times; ++i) b.insert(b.end(), text.begin(), text.end());
  return b;
}

// ---------------------------------------------------------------------------------------------------------
// MD5

std::string Md5Hex(const Bytes& b) {
  std::uint8_t digest[kMd5HashSize];
  MD5Digest(digest, b.data(), static_cast<std::int64_t>(b.size()));
  return Hex(digest, sizeof digest);
}

TEST(digests_md5, gives_the_published_values) {
  struct Case {
    std::string_view text;
    std::size_t times;
    std::string_view md5;
  };
  // The lengths reach the different padding cases. The 62-character text leaves no room in its
  // 64-byte block for the end marker and the 8-byte length, so a second block is needed; the 80
  // digits fill one block and part of the next.
  const Case cases[] = {
      {"", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", 1, "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
      {"a", 1000000, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5Hex(Repeat(c.text, c.times)), c.md5) << c.text << " x " << c.times;
  }
}

TEST(digests_md5, streaming_in_chunks_equals_one_call) {
  // Part verification streams files in 4096-byte blocks; odd chunk sizes exercise a partly filled buffer.
  const Bytes data = RandomBytes(1 << 20 | 4097, 1);
  const std::string whole = Md5Hex(data);
  // Chunks of 64 bytes end on a block boundary each time, 65 moves the boundary by one byte per
  // call, and 1 fills the buffer byte by byte.
  for (std::size_t chunk :
       {std::size_t{4096}, std::size_t{1}, std::size_t{55}, std::size_t{64}, std::size_t{65}, std::size_t{1000}}) {
    MD5Context context;
    MD5Init(&context);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      // The last chunk is cut to what is left: 1052673 bytes make 257 chunks of 4096 and one of a
      // single byte.
      MD5Update(&context, data.data() + at, static_cast<std::int64_t>(std::min(chunk, data.size() - at)));
    }
    std::uint8_t digest[kMd5HashSize];
    MD5Final(digest, &context);
    EXPECT_EQ(Hex(digest, sizeof digest), whole) << "chunk " << chunk;
    const MD5Context zero{};
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0) << "the context is wiped after the digest";
  }
}

TEST(digests_md5, reads_nothing_for_a_null_buffer_or_a_negative_length) {
  // The digest of no input at all. A null buffer with length 100 and a real buffer with length -1
  // must both give it, which shows that neither length was used for reading.
  const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
  std::uint8_t digest[kMd5HashSize];
  MD5Digest(digest, nullptr, 100);
  EXPECT_EQ(Hex(digest, sizeof digest), empty);
  const char byte = 'x';
  MD5Digest(digest, &byte, -1);
  EXPECT_EQ(Hex(digest, sizeof digest), empty);
  MD5Digest(nullptr, &byte, 1);  // must not crash
  MD5Init(nullptr);
  MD5Update(nullptr, &byte, 1);
  MD5Final(digest, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// SHA-1: a literal byte-at-a-time transcription of the reference code, the yardstick for the context bytes.

namespace reference {

// Rotates left. bits must lie between 1 and 31, because 0 would shift a 32-bit value by 32, which
// C++ leaves undefined; the calls here use 1, 5 and 30.
std::uint32_t Shift(int bits, std::uint32_t word) { return (word << bits) | (word >> (32 - bits)); }

// Stretches the 64 buffered bytes to 80 words, runs 80 rounds on a copy of the five hash words and
// adds the outcome to them. Setting the index to 0 lets Input and PadMessage go on filling. The
// bytes of Message_Block stay as they were, and because the tests compare whole contexts, the
// tested paths must leave the same old bytes there.
void ProcessMessageBlock(SHA1Context* context) {
  const std::uint32_t K[] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  std::uint32_t W[80];
  for (int t = 0; t < 16; t++) {
    // Words are read with the most significant byte first, whatever the processor's byte order: 61
    // 62 63 80 in hex becomes 0x61626380.
    W[t] = static_cast<std::uint32_t>(context->Message_Block[t * 4]) << 24;
    W[t] |= static_cast<std::uint32_t>(context->Message_Block[t * 4 + 1]) << 16;
    W[t] |= static_cast<std::uint32_t>(context->Message_Block[t * 4 + 2]) << 8;
    W[t] |= static_cast<std::uint32_t>(context->Message_Block[t * 4 + 3]);
  }
  // Each word needs words up to 16 places back, so they must be built in rising order.
  for (int t = 16; t < 80; t++) W[t] = Shift(1, W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16]);
  std::uint32_t A = context->Intermediate_Hash[0], B = context->Intermediate_Hash[1], C = context->Intermediate_Hash[2],
                D = context->Intermediate_Hash[3], E = context->Intermediate_Hash[4];
  for (int t = 0; t < 80; t++) {
    std::uint32_t f;
    if (t < 20) {
      f = ((B & C) | ((~B) & D)) + K[0];
    } else if (t < 40) {
      f = (B ^ C ^ D) + K[1];
    } else if (t < 60) {
      f = ((B & C) | (B & D) | (C & D)) + K[2];
    } else {
      f = (B ^ C ^ D) + K[3];
    }
    // The round constant is already part of f. temp has to be formed before the moves below, since
    // it needs the old A and E; the moves run from E to A so that each variable takes its
    // neighbour's old value.
    const std::uint32_t temp = Shift(5, A) + f + E + W[t];
    E = D;
    D = C;
    C = Shift(30, B);
    B = A;
    A = temp;
  }
  // Unsigned addition wraps modulo 2^32, which is what SHA-1 asks for.
  context->Intermediate_Hash[0] += A;
  context->Intermediate_Hash[1] += B;
  context->Intermediate_Hash[2] += C;
  context->Intermediate_Hash[3] += D;
  context->Intermediate_Hash[4] += E;
  context->Message_Block_Index = 0;
}

void Reset(SHA1Context* context) {
  // Clears the whole struct, including bytes between fields if there are any, because ContextDiff
  // compares those as well.
  std::memset(context, 0, sizeof *context);
  context->Intermediate_Hash[0] = 0x67452301;
  context->Intermediate_Hash[1] = 0xEFCDAB89;
  context->Intermediate_Hash[2] = 0x98BADCFE;
  context->Intermediate_Hash[3] = 0x10325476;
  context->Intermediate_Hash[4] = 0xC3D2E1F0;
}

// Takes one byte at a time: store it, add 8 to the bit count, process the block when it is full.
// The length is tested first, so an empty call is harmless even after the result; a call with
// bytes at that point marks the context with shaStateError.
void Input(SHA1Context* context, const std::uint8_t* message_array, std::size_t length) {
  if (!length) return;
  if (context->Computed) {
    context->Corrupted = shaStateError;
    return;
  }
  if (context->Corrupted) return;
  while (length-- && !context->Corrupted) {
    context->Message_Block[context->Message_Block_Index++] = (*message_array & 0xFF);
    context->Length_Low += 8;
    // The count is one 64-bit number in two halves. When the low half wraps from 0xFFFFFFF8 to 0,
    // one is carried into the high half; if that wraps too, the context is marked. The byte is
    // already stored by then, and a full block is still processed before the loop ends.
    if (context->Length_Low == 0) {
      context->Length_High++;
      if (context->Length_High == 0) context->Corrupted = 1;
    }
    if (context->Message_Block_Index == 64) ProcessMessageBlock(context);
    message_array++;
  }
}

// Adds 0x80, zeros up to byte 56 and the bit count in the last 8 bytes. With 55 bytes waiting,
// 0x80 goes to index 55 and one block is enough. With 56 the count no longer fits, so this block
// is filled with zeros and processed, and another one carries the count.
void PadMessage(SHA1Context* context) {
  if (context->Message_Block_Index > 55) {
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    while (context->Message_Block_Index < 64) context->Message_Block[context->Message_Block_Index++] = 0;
    ProcessMessageBlock(context);
    while (context->Message_Block_Index < 56) context->Message_Block[context->Message_Block_Index++] = 0;
  } else {
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    while (context->Message_Block_Index < 56) context->Message_Block[context->Message_Block_Index++] = 0;
  }
  for (int i = 0; i < 4; ++i) {
    // The high half goes to bytes 56 to 59 and the low half to 60 to 63, most significant byte
    // first: the shift is 24 for i = 0 and 0 for i = 3.
    context->Message_Block[56 + i] = static_cast<std::uint8_t>(context->Length_High >> (24 - 8 * i));
    context->Message_Block[60 + i] = static_cast<std::uint8_t>(context->Length_Low >> (24 - 8 * i));
  }
  ProcessMessageBlock(context);
}

// Pads on the first call and sets Computed, so that a later call skips padding and copies the same
// digest. For a corrupted context the digest buffer is left untouched.
void Result(SHA1Context* context, std::uint8_t* digest) {
  if (context->Corrupted) return;
  if (!context->Computed) {
    PadMessage(context);
    // The message bytes and the count are cleared while the hash words stay for repeated calls.
    // Comparisons made after the result expect this same cleared state from each path.
    for (int i = 0; i < 64; ++i) context->Message_Block[i] = 0;
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Computed = 1;
  }
  for (int i = 0; i < kSha1HashSize; ++i) {
    // i >> 2 picks the word and i & 3 the byte within it, from the top: for i = 5 that is word 1
    // shifted right by 16.
    digest[i] = static_cast<std::uint8_t>(context->Intermediate_Hash[i >> 2] >> 8 * (3 - (i & 0x03)));
  }
}

}  // namespace reference

// One block function under test, with a name for failure messages. A null function stands for the
// public SHA1Input and SHA1Result, as Sha1Hex handles it.
struct Sha1Path {
  const char* name;
  detail::Sha1BlockFunction blocks;
};

// The portable path always; the SHA-NI and AVX2 paths where this processor has them.
std::vector<Sha1Path> Sha1Paths() {
  std::vector<Sha1Path> paths{{"portable", &detail::Sha1BlocksPortable}};
  // A null result means that the path is not available here, so the list has between one and three
  // entries and a processor without the extensions tests fewer paths.
  if (const auto shani = detail::Sha1BlocksShaNiIfSupported()) paths.push_back({"sha-ni", shani});
  if (const auto avx2 = detail::Sha1BlocksAvx2IfSupported()) paths.push_back({"avx2", avx2});
  return paths;
}

// Compares raw bytes, not fields, so leftovers in the block buffer count as differences too. An
// empty string means equal; otherwise the offset tells which field to look at.
std::string ContextDiff(const SHA1Context& expected, const SHA1Context& actual) {
  const auto* e = reinterpret_cast<const std::uint8_t*>(&expected);
  const auto* a = reinterpret_cast<const std::uint8_t*>(&actual);
  for (std::size_t i = 0; i < sizeof(SHA1Context); ++i) {
    if (e[i] != a[i]) return "first difference at byte " + std::to_string(i);
  }
  return {};
}

// The digest of chunk fed times over, through the given path or, for nullptr, the one chosen for this processor.
std::string Sha1Hex(detail::Sha1BlockFunction blocks, const Bytes& chunk, std::size_t times) {
  SHA1Context context;
  // EXPECT is used throughout because the function returns a string, and the ASSERT macros work
  // only in functions that return void.
  EXPECT_EQ(SHA1Reset(&context), shaSuccess);
  const auto n = static_cast<std::int64_t>(chunk.size());
  for (std::size_t i = 0; i < times; ++i) {
    EXPECT_EQ(blocks != nullptr ? detail::SHA1InputWith(blocks, &context, chunk.data(), n)
                                : SHA1Input(&context, chunk.data(), n),
              shaSuccess);
  }
  std::uint8_t digest[kSha1HashSize];
  EXPECT_EQ(blocks != nullptr ? detail::SHA1ResultWith(blocks, &context, digest) : SHA1Result(&context, digest),
            shaSuccess);
  return Hex(digest, sizeof digest);
}

TEST(digests_sha1, gives_the_published_values) {
  struct Case {
    std::string_view text;
    std::size_t times;
    std::string_view sha1;
  };
  const Case cases[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 448 bits: the padding needs a second block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  std::vector<Sha1Path> paths = Sha1Paths();
  // Adds the public functions to the explicit paths, so whichever implementation they select is
  // checked against the same values.
  paths.push_back({"chosen", nullptr});
  for (const Sha1Path& path : paths) {
    for (const Case& c : cases) {
      const Bytes chunk(c.text.begin(), c.text.end());
      // Feeds the text in separate calls: a million calls of one byte exercise the buffered case.
      // The check after it passes the same message in one call, where many whole blocks arrive
      // together.
      EXPECT_EQ(Sha1Hex(path.blocks, chunk, c.times), c.sha1)
          << path.name << ": " << c.text << " in " << c.times << " calls";
      EXPECT_EQ(Sha1Hex(path.blocks, Repeat(c.text, c.times), 1), c.sha1)
          << path.name << ": " << c.text << " x " << c.times << " in one call";
    }
  }
}

TEST(digests_sha1, reports_null_pointers_and_use_after_the_result) {
  SHA1Context context;
  std::uint8_t digest[kSha1HashSize];
  const std::uint8_t byte = 'a';
  EXPECT_EQ(SHA1Reset(nullptr), shaNull);
  ASSERT_EQ(SHA1Reset(&context), shaSuccess);
  EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), shaSuccess) << "n = 0 succeeds before the pointers are tested";
  EXPECT_EQ(SHA1Input(&context, &byte, -5), shaSuccess) << "a negative n is taken as 0";
  EXPECT_EQ(SHA1Input(nullptr, &byte, 1), shaNull);
  EXPECT_EQ(SHA1Input(&context, nullptr, 1), shaNull);
  EXPECT_EQ(SHA1Result(nullptr, digest), shaNull);
  EXPECT_EQ(SHA1Result(&context, nullptr), shaNull);
  EXPECT_EQ(context.Length_Low, 0u) << "rejected calls leave the context alone";
  EXPECT_EQ(context.Corrupted, 0);

  ASSERT_EQ(SHA1Input(&context, &byte, 1), shaSuccess);
  ASSERT_EQ(SHA1Result(&context, digest), shaSuccess);
  EXPECT_EQ(Hex(digest, sizeof digest), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");
  std::uint8_t again[kSha1HashSize];
  ASSERT_EQ(SHA1Result(&context, again), shaSuccess);
  EXPECT_EQ(std::memcmp(digest, again, sizeof digest), 0) << "a second result copies the same digest";

  // Input after a result is refused, and the code is stored in the context. That is why the next
  // SHA1Result fails, although repeating it succeeded a moment ago.
  EXPECT_EQ(SHA1Input(&context, &byte, 1), shaStateError);
  EXPECT_EQ(context.Corrupted, shaStateError);
  EXPECT_EQ(SHA1Result(&context, digest), shaStateError);
  EXPECT_EQ(SHA1Input(&context, &byte, 1), shaStateError);

  // Reset clears the stored error and makes the context usable for a new message.
  ASSERT_EQ(SHA1Reset(&context), shaSuccess);
  EXPECT_EQ(SHA1Input(&context, "abc", 3), shaSuccess);
  ASSERT_EQ(SHA1Result(&context, digest), shaSuccess);
  EXPECT_EQ(Hex(digest, sizeof digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Every path must leave the 104 bytes exactly as the byte-at-a-time reference does, after every call,
// because a context saved by one build may be continued by another.
TEST(digests_sha1, every_path_leaves_the_reference_context_after_every_call) {
  const std::vector<Sha1Path> paths = Sha1Paths();
  const std::size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 191, 1000, 4096 + 17};
  for (const std::size_t length : lengths) {
    const Bytes data = RandomBytes(length, static_cast<std::uint32_t>(length) + 7);
    std::vector<std::size_t> splits = {0, 1, 2, 55, 56, 63, 64, 65, 127, 128, 129, length / 2, length - 1, length};
    // For length 0, length - 1 wraps round to the largest std::size_t; this step removes it
    // together with the other cuts beyond the end.
    std::erase_if(splits, [&](std::size_t s) { return s > length; });
    for (const std::size_t first : splits) {
      for (const std::size_t second : splits) {
        if (second < first) continue;
        // Two cuts make three calls. Length 64 with cuts at 1 and 63 gives calls of 1, 62 and 1
        // byte; equal neighbours give empty calls, which must leave the context unchanged.
        const std::size_t bounds[] = {0, first, second, length};
        SCOPED_TRACE("length " + std::to_string(length) + ", calls end at " + std::to_string(first) + ", " +
                     std::to_string(second));
        SHA1Context expected;
        reference::Reset(&expected);
        std::vector<SHA1Context> actual(paths.size());
        for (auto& context : actual) ASSERT_EQ(SHA1Reset(&context), shaSuccess);
        // Checked before any input, so that a difference left by SHA1Reset is not blamed on a
        // path.
        for (std::size_t p = 0; p < paths.size(); ++p) ASSERT_EQ(ContextDiff(expected, actual[p]), "");

        for (int call = 0; call < 3; ++call) {
          const std::uint8_t* from = data.data() + bounds[call];
          const std::size_t n = bounds[call + 1] - bounds[call];
          reference::Input(&expected, from, n);
          for (std::size_t p = 0; p < paths.size(); ++p) {
            ASSERT_EQ(detail::SHA1InputWith(paths[p].blocks, &actual[p], from, static_cast<std::int64_t>(n)),
                      shaSuccess);
            ASSERT_EQ(ContextDiff(expected, actual[p]), "") << paths[p].name << " after call " << call;
          }
        }
        std::uint8_t expected_digest[kSha1HashSize];
        reference::Result(&expected, expected_digest);
        for (std::size_t p = 0; p < paths.size(); ++p) {
          std::uint8_t digest[kSha1HashSize];
          ASSERT_EQ(detail::SHA1ResultWith(paths[p].blocks, &actual[p], digest), shaSuccess);
          EXPECT_EQ(Hex(digest, sizeof digest), Hex(expected_digest, sizeof expected_digest)) << paths[p].name;
          // The result changes the context as well, by padding, clearing the buffer and setting
          // Computed, so it is compared once more.
          EXPECT_EQ(ContextDiff(expected, actual[p]), "") << paths[p].name << " after the result";
        }
      }
    }
  }
}

// Every length up to a few blocks in one call, from every misalignment: the vector paths load 16 bytes at a
// time and schedule blocks in pairs, so the odd last block and the input's end are where they could go wrong.
// Each input sits at the very end of its own allocation, so a read past it is caught by the sanitizers.
TEST(digests_sha1, every_path_equals_the_reference_for_short_inputs_at_any_alignment) {
  const std::vector<Sha1Path> paths = Sha1Paths();
  // Leaves room for the longest input, 300 bytes, behind the largest offset, 15.
  const Bytes data = RandomBytes(300 + 16, 300);
  for (std::size_t length = 0; length <= 300; ++length) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
      const Bytes input(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offset + length));
      // The skipped bytes at the front shift the start while the hashed bytes still end where the
      // vector ends.
      const std::uint8_t* from = input.data() + offset;
      SHA1Context expected;
      reference::Reset(&expected);
      reference::Input(&expected, from, length);
      std::uint8_t expected_digest[kSha1HashSize];
      reference::Result(&expected, expected_digest);
      for (const Sha1Path& path : paths) {
        SHA1Context context;
        ASSERT_EQ(SHA1Reset(&context), shaSuccess);
        ASSERT_EQ(detail::SHA1InputWith(path.blocks, &context, from, static_cast<std::int64_t>(length)), shaSuccess);
        std::uint8_t digest[kSha1HashSize];
        ASSERT_EQ(detail::SHA1ResultWith(path.blocks, &context, digest), shaSuccess);
        EXPECT_EQ(Hex(digest, sizeof digest), Hex(expected_digest, sizeof expected_digest)) << path.name;
        EXPECT_EQ(ContextDiff(expected, context), "") << path.name;
      }
    }
  }
}

// Long inputs cut at random points into calls of random size (some empty, some of many blocks), the way
// blocks arrive from peers: after every call each path must hold the reference context.
TEST(digests_sha1, every_path_equals_the_reference_for_long_inputs_split_at_random) {
  const std::vector<Sha1Path> paths = Sha1Paths();
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 rng(seed);
    const std::size_t length = 20000 + rng() % 100000;
    const Bytes data = RandomBytes(length, seed * 31);
    SHA1Context expected;
    reference::Reset(&expected);
    std::vector<SHA1Context> actual(paths.size());
    for (auto& context : actual) ASSERT_EQ(SHA1Reset(&context), shaSuccess);
    // The step is the random size n, which may be 0, so at is advanced at the end of the body and
    // not in the loop header.
    for (std::size_t at = 0; at < length;) {
      // About one call in three is shorter than a block, the others go up to 8999 bytes, or 140
      // full blocks. The minimum keeps the last call inside the data.
      const std::size_t n = std::min<std::size_t>(length - at, rng() % 3 == 0 ? rng() % 64 : rng() % 9000);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", call of " + std::to_string(n) + " bytes at " +
                   std::to_string(at));
      reference::Input(&expected, data.data() + at, n);
      for (std::size_t p = 0; p < paths.size(); ++p) {
        ASSERT_EQ(detail::SHA1InputWith(paths[p].blocks, &actual[p], data.data() + at, static_cast<std::int64_t>(n)),
                  shaSuccess);
        ASSERT_EQ(ContextDiff(expected, actual[p]), "") << paths[p].name;
      }
      at += n;
    }
    std::uint8_t expected_digest[kSha1HashSize];
    reference::Result(&expected, expected_digest);
    for (std::size_t p = 0; p < paths.size(); ++p) {
      std::uint8_t digest[kSha1HashSize];
      ASSERT_EQ(detail::SHA1ResultWith(paths[p].blocks, &actual[p], digest), shaSuccess);
      EXPECT_EQ(Hex(digest, sizeof digest), Hex(expected_digest, sizeof expected_digest)) << paths[p].name;
      EXPECT_EQ(ContextDiff(expected, actual[p]), "") << paths[p].name << " after the result";
    }
  }
}

TEST(digests_sha1, a_context_restored_into_fresh_memory_continues_on_any_path) {
  const std::vector<Sha1Path> paths = Sha1Paths();
  const Bytes data = RandomBytes(3000, 42);
  SHA1Context whole;
  ASSERT_EQ(SHA1Reset(&whole), shaSuccess);
  // The yardstick is the whole message in one call through the public functions, without any save.
  ASSERT_EQ(SHA1Input(&whole, data.data(), static_cast<std::int64_t>(data.size())), shaSuccess);
  std::uint8_t expected[kSha1HashSize];
  ASSERT_EQ(SHA1Result(&whole, expected), shaSuccess);

  for (const std::size_t saved_at :
       {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000}, std::size_t{2999}}) {
    // Each path is paired with each, itself included, so a context is also handed from one
    // implementation to another.
    for (const Sha1Path& writer : paths) {
      for (const Sha1Path& reader : paths) {
        SCOPED_TRACE(std::to_string(saved_at) + " bytes saved by " + writer.name + ", resumed by " + reader.name);
        SHA1Context context;
        ASSERT_EQ(SHA1Reset(&context), shaSuccess);
        ASSERT_EQ(detail::SHA1InputWith(writer.blocks, &context, data.data(), static_cast<std::int64_t>(saved_at)),
                  shaSuccess);
        // Stands in for a saved file: the raw bytes of the context and nothing else.
        std::array<std::uint8_t, sizeof(SHA1Context)> file{};
        std::memcpy(file.data(), &context, file.size());
        // The old context is overwritten, and the new memory is filled with a different pattern
        // before the copy. Anything a path kept outside the saved bytes, such as a pointer into
        // the old object, would be lost and change the digest.
        std::memset(&context, 0xA5, sizeof context);

        auto restored = std::make_unique<SHA1Context>();
        std::memset(restored.get(), 0x5A, sizeof *restored);
        std::memcpy(restored.get(), file.data(), file.size());
        ASSERT_EQ(detail::SHA1InputWith(reader.blocks, restored.get(), data.data() + saved_at,
                                        static_cast<std::int64_t>(data.size() - saved_at)),
                  shaSuccess);
        std::uint8_t digest[kSha1HashSize];
        ASSERT_EQ(detail::SHA1ResultWith(reader.blocks, restored.get(), digest), shaSuccess);
        EXPECT_EQ(Hex(digest, sizeof digest), Hex(expected, sizeof expected));
      }
    }
  }
}

// A restored context can claim a bit count near 2^64. The byte that brings the count to 2^64 is the last one
// taken, as in the reference loop; unlike the reference, the call that overflows says so.
TEST(digests_sha1, stops_and_reports_when_the_bit_count_overflows) {
  const Bytes data = RandomBytes(300, 9);
  struct Case {
    std::size_t index;   // bytes waiting in the block before the call
    std::uint64_t room;  // bytes that still fit in the count
    std::size_t n;       // bytes offered
  };
  // In {61, 3, 10} the third byte both fills the block and brings the count to 2^64, so that block
  // is processed and 7 bytes are not taken. {5, 200, 199} stays one byte below the limit and must
  // succeed.
  const Case cases[] = {{0, 1, 10}, {61, 3, 10}, {63, 1, 1}, {10, 54, 54}, {0, 100, 130}, {5, 200, 199}};
  for (const Sha1Path& path : Sha1Paths()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": index " + std::to_string(c.index) + ", room " + std::to_string(c.room) +
                   ", n " + std::to_string(c.n));
      SHA1Context start;
      reference::Reset(&start);
      // Puts real bytes into the block first; the count written below then replaces the one these
      // bytes produced.
      reference::Input(&start, data.data(), c.index);
      // Unsigned subtraction wraps, giving 2^64 minus the free bits. For a room of 3 bytes this is
      // 2^64 - 24: the low half is 0xFFFFFFE8, the high half 0xFFFFFFFF.
      const std::uint64_t bits = 0 - c.room * 8;
      start.Length_Low = static_cast<std::uint32_t>(bits);
      start.Length_High = static_cast<std::uint32_t>(bits >> 32);

      SHA1Context expected = start;
      reference::Input(&expected, data.data() + c.index, c.n);
      SHA1Context actual = start;
      // Equality already overflows, because the byte that uses up the room brings the count to
      // exactly 2^64. {63, 1, 1} tests this with a single byte.
      const int overflowed = c.n >= c.room ? shaInputTooLong : shaSuccess;
      EXPECT_EQ(detail::SHA1InputWith(path.blocks, &actual, data.data() + c.index, static_cast<std::int64_t>(c.n)),
                overflowed);
      // The return codes may differ from the reference but the contexts may not, so the mark
      // stored in Corrupted has to be the reference's 1.
      EXPECT_EQ(ContextDiff(expected, actual), "");
      if (overflowed != shaSuccess) {
        std::uint8_t digest[kSha1HashSize];
        // The overflow sticks: further input and the result both report shaInputTooLong, so no
        // digest is given for a message cut short.
        EXPECT_EQ(detail::SHA1InputWith(path.blocks, &actual, data.data(), 1), shaInputTooLong);
        EXPECT_EQ(detail::SHA1ResultWith(path.blocks, &actual, digest), shaInputTooLong);
      }
    }
  }
}

TEST(digests_sha1, refuses_a_restored_context_whose_block_index_is_out_of_range) {
  // Valid indexes run from 0 to 63. These are the first one past the end, a negative one and the
  // largest a 16-bit field can hold; used unchecked, they would address bytes outside
  // Message_Block.
  for (const std::int16_t index : {std::int16_t{64}, std::int16_t{-1}, std::int16_t{0x7FFF}}) {
    SCOPED_TRACE("index " + std::to_string(index));
    SHA1Context context;
    ASSERT_EQ(SHA1Reset(&context), shaSuccess);
    context.Message_Block_Index = index;
    SHA1Context before = context;
    const std::uint8_t byte = 1;
    EXPECT_EQ(SHA1Input(&context, &byte, 1), shaStateError);
    before.Corrupted = shaStateError;
    EXPECT_EQ(ContextDiff(before, context), "") << "nothing but the stored code changes";

    // Starts afresh, because the error stored by the input call would make SHA1Result fail by
    // itself and hide whether it checks the index.
    ASSERT_EQ(SHA1Reset(&context), shaSuccess);
    context.Message_Block_Index = index;
    std::uint8_t digest[kSha1HashSize];
    EXPECT_EQ(SHA1Result(&context, digest), shaStateError);
    EXPECT_EQ(context.Corrupted, shaStateError);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Adler-32

// The definition, one byte at a time in 64-bit sums: an oracle for any seed, also those whose halves are
// 65521 or more (where zlib's answers depend on how it splits the input).
std::uint32_t AdlerDefinition(std::uint32_t seed, const Bytes& data, std::size_t from, std::size_t n) {
  if (n == 0) return seed;
  // The halves are taken as they are, even from 65521 up; the first byte's remainder brings them
  // into range.
  std::uint64_t s1 = seed & 0xFFFF, s2 = seed >> 16;
  for (std::size_t i = from; i < from + n; ++i) {
    s1 = (s1 + data[i]) % 65521;
    // Uses the s1 just updated, so the order of the two lines matters. With seed 1 and the byte
    // 'a' (97), s1 becomes 98 and s2 becomes 0 + 98, which gives 0x00620062.
    s2 = (s2 + s1) % 65521;
  }
  return static_cast<std::uint32_t>(s2 << 16 | s1);
}

// A checksum routine called directly, past the handling of null pointers and negative lengths that
// the tests check through Adler32.
struct AdlerPath {
  const char* name;
  detail::Adler32Function run;
};

std::vector<AdlerPath> AdlerPaths() {
  std::vector<AdlerPath> paths{{"portable", &detail::Adler32Portable}};
  // Added just where the lookup returns a function, as with the SHA-1 paths.
  if (const auto avx2 = detail::Adler32Avx2IfSupported()) paths.push_back({"avx2", avx2});
  return paths;
}

TEST(digests_adler32, gives_the_known_values) {
  struct Case {
    std::uint32_t seed;
    std::string_view text;
    std::uint32_t adler;
  };
  // For "abc" the low sum goes 98, 196, 295 and the high sum 98, 294, 589, which is 0x0127 and
  // 0x024D.
  const Case cases[] = {
      {1, "abc", 0x024D0127},       {1, "", 1}, {1, "a", 0x00620062}, {1, "Wikipedia", 0x11E60398},
      {0xDEADBEEF, "", 0xDEADBEEF},  // no bytes: the seed comes back as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Adler32(c.seed, c.text.data(), static_cast<std::int64_t>(c.text.size())), c.adler) << c.text;
  }
  const char byte = 'a';
  EXPECT_EQ(Adler32(0x12345678, &byte, -1), 0x12345678u) << "a negative n is taken as 0";
  // A null pointer gives 1 for whatever seed and length are passed here. That differs from an
  // empty input with a valid pointer, which returns the seed.
  for (const std::uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
    EXPECT_EQ(Adler32(seed, nullptr, 0), 1u);
    EXPECT_EQ(Adler32(seed, nullptr, 10), 1u);
  }
}

TEST(digests_adler32, split_calls_equal_one_call_and_zlib) {
  struct Data {
    const char* name;
    Bytes bytes;
  };
  // Long runs of 0xFF give the largest sums, where a missed reduction would show.
  const Data inputs[] = {{"0xFF", Bytes(3 * 5552 + 100, 0xFF)}, {"random", RandomBytes(3 * 5552 + 100, 3)}};
  // zlib agrees for seeds whose halves are below 65521 (a UDP connection id is an arbitrary seed).
  const std::uint32_t seeds[] = {1, 0, 0x12345678, 0xFFF0FFF0, 0x7A3B0C91, 0x0000FFF0};
  // 5552 is the number of bytes zlib adds up before it reduces its sums, so the cuts lie on and
  // beside that boundary, its double 11104, and the 16-byte step.
  const std::size_t splits[] = {0, 1, 15, 16, 17, 5551, 5552, 5553, 11104, 16000};
  for (const Data& input : inputs) {
    const std::size_t size = input.bytes.size();
    const auto* p = input.bytes.data();
    for (const std::uint32_t seed : seeds) {
      const std::uint32_t whole = Adler32(seed, p, static_cast<std::int64_t>(size));
      EXPECT_EQ(whole, adler32(seed, p, static_cast<uInt>(size))) << input.name << " seed " << seed;
      for (const std::size_t split : splits) {
        // The checksum carries the whole state, so the value for the first part serves as the seed
        // for the rest. A split at 0 must hand back the seed itself.
        const std::uint32_t head = Adler32(seed, p, static_cast<std::int64_t>(split));
        EXPECT_EQ(head, adler32(seed, p, static_cast<uInt>(split))) << input.name << " seed " << seed;
        EXPECT_EQ(Adler32(head, p + split, static_cast<std::int64_t>(size - split)), whole)
            << input.name << " seed " << seed << " split at " << split;
      }
    }
  }
}

TEST(digests_adler32, every_path_equals_the_definition_for_any_seed) {
  const Bytes ones(4 * 5552 + 77, 0xFF);
  const Bytes random = RandomBytes(4 * 5552 + 77, 5);
  // Several halves are 0xFFF1, which is 65521, or 0xFFFF, so they start out unreduced. zlib is no
  // yardstick for those, and the results are compared with AdlerDefinition instead.
  const std::uint32_t seeds[] = {1, 0, 0xFFFFFFFF, 0xFFF1FFF1, 0x0000FFFF, 0xFFFF0000, 0x7A3B0C91};
  std::vector<std::size_t> lengths;
  // Covers each short length, where a vector path has to deal with leftover bytes; the longer ones
  // added next gather around multiples of 5552.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {5551, 5552, 5553, 5584, 5600, 11104, 11200, 4 * 5552 + 77}) lengths.push_back(n);
  for (const AdlerPath& path : AdlerPaths()) {
    for (const Bytes* data : {&ones, &random}) {
      for (const std::uint32_t seed : seeds) {
        for (const std::size_t n : lengths) {
          // An odd start puts the vector loads off their natural alignment.
          const std::size_t from = n % 3;
          if (from + n > data->size()) continue;
          ASSERT_EQ(path.run(seed, data->data() + from, n), AdlerDefinition(seed, *data, from, n))
              << path.name << (data == &ones ? " 0xFF" : " random") << " seed " << seed << " n " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine::base
