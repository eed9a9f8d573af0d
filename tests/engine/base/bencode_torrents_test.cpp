// SPDX-License-Identifier: MIT
// Torrents made here by real makers (mktorrent, transmission-create, libtorrent), read with
// `BencodeParse` and checked against what libtorrent reads from the same file: the info-hash over
// the raw "info" span, the name, the piece length and count, and every file's length and path.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/sha1.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"

namespace engine::base {
namespace {

using test_support::TorrentCase;
using test_support::TorrentLayout;
using test_support::TorrentReading;

constexpr const char* kAnnounce = test_support::kTestAnnounce;
// In bytes, 32768. It is handed to the torrent maker and later compared with the value read back.
constexpr int kPieceLength = 32 * 1024;

// The three calls must run in this order on one context. A digest of 20 bytes becomes 40
// lower-case characters, high half first, so 0xa5 gives "a5". EXPECT is used because ASSERT cannot
// return from a function with a result.
std::string Sha1Hex(const char* bytes, std::int64_t n) {
  SHA1Context context;
  std::uint8_t digest[kSha1HashSize];
  EXPECT_EQ(SHA1Reset(&context), shaSuccess);
  EXPECT_EQ(SHA1Input(&context, bytes, n), shaSuccess);
  EXPECT_EQ(SHA1Result(&context, digest), shaSuccess);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// A missing element becomes a visible text, so a lost key shows as a mismatch and not as a null
// dereference.
std::string Text(const QElement* element) { return element != nullptr ? element->GetText().GetText() : "<missing>"; }

// The same facts, read by the engine's parser.
TorrentReading ReadWithEngine(const std::string& torrent_bytes) {
  TorrentReading r;
  std::unique_ptr<QElement> root = BencodeParse(torrent_bytes.data(), static_cast<std::int64_t>(torrent_bytes.size()));
  if (root == nullptr) {
    ADD_FAILURE() << "BencodeParse refused the torrent";
    return r;
  }
  // BencodeParse accepts bytes behind the root, so the length is compared to show that the file
  // was consumed to its end.
  EXPECT_EQ(root->GetEncodedLength(), static_cast<std::int64_t>(torrent_bytes.size()));
  EXPECT_EQ(Text(root->FindValue("announce", 0)), kAnnounce);
  QElement* info = root->FindValue("info", 0);
  if (info == nullptr || info->GetType() != kBencodeDictionary) {
    ADD_FAILURE() << "no info dictionary";
    return r;
  }
  // The hash is taken over the bytes as they stand in the file. Writing the dictionary out again
  // could normalise them and change the hash.
  r.info_hash = Sha1Hex(info->GetSource(), info->GetEncodedLength());
  r.name = Text(info->FindValue("name", 0));
  const QElement* piece_length = info->FindValue("piece length", 0);
  EXPECT_TRUE(piece_length != nullptr && piece_length->HasInteger());
  r.piece_length = piece_length != nullptr ? piece_length->GetInteger() : 0;
  const QElement* pieces = info->FindValue("pieces", 0);
  EXPECT_NE(pieces, nullptr);
  if (pieces != nullptr) {
    EXPECT_EQ(pieces->GetBytesLength() % kSha1HashSize, 0);
    // One digest per piece, so 60 bytes of "pieces" mean 3 pieces.
    r.num_pieces = pieces->GetBytesLength() / kSha1HashSize;
  }
  QElement* files = info->FindValue("files", 0);
  // Without a "files" list the torrent holds a single file: its length stands in the info
  // dictionary and its path is the name. A length of -1 marks a missing one.
  if (files == nullptr) {
    const QElement* length = info->FindValue("length", 0);
    r.files.emplace_back(length != nullptr ? length->GetInteger() : -1, r.name);
    return r;
  }
  for (QElement* file = files->GetChild(0); file != nullptr; file = files->NextChild(file)) {
    const QElement* length = file->FindValue("length", 0);
    const QElement* path = file->FindValue("path", 0);
    EXPECT_TRUE(path != nullptr && path->GetType() == kBencodeList);
    // With the name "top" and the path list "sub", "a.txt" this gives "top/sub/a.txt".
    r.files.emplace_back(length != nullptr ? length->GetInteger() : -1,
                         r.name + "/" + (path != nullptr ? path->JoinText("/").GetText() : ""));
  }
  return r;
}

class bencode_torrents : public test_support::SandboxedTest, public testing::WithParamInterface<TorrentCase> {};

TEST_P(bencode_torrents, reads_name_pieces_files_and_info_hash_as_libtorrent_does) {
  const TorrentCase c = GetParam();
  const std::string target = test_support::MakeTorrentContent(sandbox_.path(), c.layout);
  const std::string torrent = sandbox_ / "made.torrent";
  test_support::MakeTorrent(c.maker, target, torrent, kPieceLength);
  // A failure inside a helper does not stop the caller, so it is checked here before the file is
  // read.
  ASSERT_FALSE(HasFailure());

  const TorrentReading expected = test_support::ReadWithLibtorrent(torrent, sandbox_ / "libtorrent.txt");
  ASSERT_FALSE(HasFailure());
  // Guards the comparisons below: two empty readings would agree with each other.
  ASSERT_EQ(expected.info_hash.size(), 40u);
  ASSERT_FALSE(expected.files.empty());

  const TorrentReading engine = ReadWithEngine(test_support::ReadFile(torrent));
  EXPECT_EQ(engine.info_hash, expected.info_hash);
  EXPECT_EQ(engine.name, expected.name);
  // Compared with the name on disk too, which does not depend on either reader.
  EXPECT_EQ(engine.name, std::filesystem::path(target).filename().string());
  EXPECT_EQ(engine.piece_length, kPieceLength);
  EXPECT_EQ(engine.piece_length, expected.piece_length);
  EXPECT_EQ(engine.num_pieces, expected.num_pieces);
  EXPECT_EQ(engine.files, expected.files);
  // Ties the number of files to the layout, so a multi-file torrent read as one file cannot pass.
  EXPECT_EQ(engine.files.size() > 1, c.layout == TorrentLayout::kMultiFile);
}

INSTANTIATE_TEST_SUITE_P(makers_and_layouts, bencode_torrents, testing::ValuesIn(test_support::AllTorrentCases()),
                         test_support::TorrentCaseName);

}  // namespace
}  // namespace engine::base
