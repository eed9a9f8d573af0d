// SPDX-License-Identifier: MIT
// Torrents made here by real makers (mktorrent, transmission-create, libtorrent; libtorrent's are
// hybrid v1 + v2 with pad files) read by the metainfo reader and checked against what libtorrent
// reads from the same file: the v1 info-hash, the name, the piece length and count and every
// file's length and path inside the torrent. Every path laid out lies under the save folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/task/metainfo_reader.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"

namespace engine::task {
namespace {

using engine::base::QElement;

using test_support::TorrentCase;
using test_support::TorrentLayout;
using test_support::TorrentMaker;
using test_support::TorrentReading;

constexpr const char* kAnnounce = test_support::kTestAnnounce;
constexpr int kPieceLength = 32 * 1024;

using FileFact = std::pair<std::int64_t, std::string>;  // length, path inside the torrent

class torrent_interop : public test_support::SandboxedTest {
 protected:
  std::string MakeContent(TorrentLayout layout) { return test_support::MakeTorrentContent(sandbox_.path(), layout); }
};

class torrent_interop_makers : public torrent_interop, public testing::WithParamInterface<TorrentCase> {};

TEST_P(torrent_interop_makers, reads_info_hash_files_and_pieces_as_libtorrent_does) {
  const TorrentCase c = GetParam();
  const std::string target = MakeContent(c.layout);
  const std::string torrent = sandbox_ / "made.torrent";
  test_support::MakeTorrent(c.maker, target, torrent, kPieceLength);
  ASSERT_FALSE(HasFailure());
  const TorrentReading expected = test_support::ReadWithLibtorrent(torrent, sandbox_ / "libtorrent.txt");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(expected.info_hash.size(), 40u);

  const std::string bytes = test_support::ReadFile(torrent);
  std::unique_ptr<QElement> root = engine::base::BencodeParse(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  ASSERT_NE(root, nullptr);
  MetainfoFields fields;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  EXPECT_EQ(fields.info_hash_text.View(), expected.info_hash);
  ASSERT_GE(fields.trackers.GetCount(), 1);
  EXPECT_EQ(fields.trackers.GetAt(0).View(), kAnnounce);
  EXPECT_EQ(fields.announce.View(), kAnnounce);

  const std::string folder = sandbox_ / "save/";
  InfoLayout layout;
  ASSERT_EQ(ReadInfoDictionary(fields.info, folder, {}, &layout), MetainfoError::kNone);
  EXPECT_EQ(layout.name, expected.name);
  EXPECT_EQ(layout.piece_length, expected.piece_length);
  EXPECT_EQ(layout.piece_count, expected.num_pieces);
  std::vector<FileFact> files;
  std::int64_t offset = 0;
  for (const InfoFile& f : layout.files) {
    files.emplace_back(f.length, f.name);
    EXPECT_EQ(f.offset, offset);
    offset += f.length;
    EXPECT_EQ(f.path, folder + f.name);
  }
  EXPECT_EQ(files, expected.files);
  EXPECT_EQ(layout.total_length, offset);
  EXPECT_EQ(files.size() > 1, c.layout == TorrentLayout::kMultiFile);
}

INSTANTIATE_TEST_SUITE_P(makers_and_layouts, torrent_interop_makers, testing::ValuesIn(test_support::AllTorrentCases()),
                         test_support::TorrentCaseName);

// Real makers accept 8 KiB pieces; the engine's blocks are 16 KiB, so such a torrent is refused
// with its own error rather than mis-assembled.
TEST_F(torrent_interop, refuses_pieces_smaller_than_a_block_made_by_a_real_maker) {
  const std::string target = MakeContent(TorrentLayout::kSingleFile);
  const std::string torrent = sandbox_ / "small.torrent";
  test_support::MakeTorrent(TorrentMaker::kTransmission, target, torrent, 8192);
  ASSERT_FALSE(HasFailure());
  const std::string bytes = test_support::ReadFile(torrent);
  std::unique_ptr<QElement> root = engine::base::BencodeParse(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  ASSERT_NE(root, nullptr);
  MetainfoFields fields;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  InfoLayout layout;
  EXPECT_EQ(ReadInfoDictionary(fields.info, sandbox_ / "save/", {}, &layout), MetainfoError::kPieceLengthNotBlocks);
}

// A v2-only torrent has no v1 piece hashes: there is nothing this engine can check, so it is
// refused (a hybrid one, above, is read by its v1 half).
TEST_F(torrent_interop, refuses_a_v2_only_torrent) {
  const std::string target = MakeContent(TorrentLayout::kSingleFile);
  const std::string torrent = sandbox_ / "v2.torrent";
  test_support::MakeTorrent(TorrentMaker::kLibtorrent, target, torrent, kPieceLength, true);
  ASSERT_FALSE(HasFailure());
  const std::string bytes = test_support::ReadFile(torrent);
  std::unique_ptr<QElement> root = engine::base::BencodeParse(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  ASSERT_NE(root, nullptr);
  MetainfoFields fields;
  ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
  InfoLayout layout;
  EXPECT_EQ(ReadInfoDictionary(fields.info, sandbox_ / "save/", {}, &layout), MetainfoError::kBadPieceHashes);
}

}  // namespace
}  // namespace engine::task
