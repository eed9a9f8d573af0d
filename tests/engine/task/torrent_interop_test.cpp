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

namespace engine::task {
namespace {

using engine::base::QElement;

constexpr const char* kAnnounce = "http://127.0.0.1:6969/announce";
constexpr int kPieceLength = 32 * 1024;

enum class Maker { kMktorrent, kTransmission, kLibtorrent };
enum class Layout { kSingleFile, kMultiFile };

struct TorrentCase {
  Maker maker;
  Layout layout;
};

std::string CaseName(const testing::TestParamInfo<TorrentCase>& info) {
  const char* maker = info.param.maker == Maker::kMktorrent      ? "mktorrent"
                      : info.param.maker == Maker::kTransmission ? "transmission_create"
                                                                 : "libtorrent";
  return std::string(maker) + (info.param.layout == Layout::kSingleFile ? "_single_file" : "_multi_file");
}

using FileFact = std::pair<std::int64_t, std::string>;  // length, path inside the torrent

struct Reading {
  std::string info_hash;
  std::string name;
  std::int64_t piece_length = 0;
  std::int64_t num_pieces = 0;
  std::vector<FileFact> files;
};

constexpr const char* kCreateWithLibtorrent = R"(
import sys, os, libtorrent as lt
target, out, announce, piece_length = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
fs = lt.file_storage()
lt.add_files(fs, target)
flags = lt.create_torrent.v2_only if len(sys.argv) > 5 and sys.argv[5] == "v2_only" else 0
t = lt.create_torrent(fs, piece_length, flags=flags)
t.add_tracker(announce)
lt.set_piece_hashes(t, os.path.dirname(target))
with open(out, "wb") as f:
    f.write(lt.bencode(t.generate()))
)";

// `info_hashes().v1` is the SHA-1 info-hash; for a hybrid torrent `info_hash()` would give the
// truncated v2 hash instead.
constexpr const char* kReadWithLibtorrent = R"(
import sys, warnings, libtorrent as lt
warnings.simplefilter("ignore")
ti = lt.torrent_info(sys.argv[1])
hashes = ti.info_hashes()
lines = ["hash %s" % (hashes.v1 if hashes.has_v1() else "none"), "name %s" % ti.name(),
         "piece_length %d" % ti.piece_length(), "num_pieces %d" % ti.num_pieces()]
fs = ti.files()
for i in range(fs.num_files()):
    lines.append("file %d %s" % (fs.file_size(i), fs.file_path(i)))
with open(sys.argv[2], "wb") as f:
    f.write(("\n".join(lines) + "\n").encode("utf-8"))
)";

Reading ReadWithLibtorrent(const std::string& torrent, const std::string& report) {
  test_support::RunPython(kReadWithLibtorrent, {torrent, report}, "libtorrent", "python3-libtorrent");
  Reading r;
  std::istringstream lines(test_support::ReadFile(report));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string tag = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (tag == "hash") r.info_hash = rest;
    if (tag == "name") r.name = rest;
    if (tag == "piece_length") r.piece_length = std::stoll(rest);
    if (tag == "num_pieces") r.num_pieces = std::stoll(rest);
    if (tag == "file") {
      const std::size_t gap = rest.find(' ');
      r.files.emplace_back(std::stoll(rest.substr(0, gap)), rest.substr(gap + 1));
    }
  }
  return r;
}

std::string Content(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class torrent_interop : public test_support::SandboxedTest {
 protected:
  std::string MakeContent(Layout layout) {
    if (layout == Layout::kSingleFile) {
      const std::string file = sandbox_ / "payload.bin";
      test_support::WriteFile(file, Content(100000, 1));
      return file;
    }
    const std::string folder = sandbox_ / "Bücher 中文";
    std::filesystem::create_directories(folder + "/sub/deeper");
    test_support::WriteFile(folder + "/a.txt", Content(1000, 2));
    test_support::WriteFile(folder + "/empty.txt", "");
    test_support::WriteFile(folder + "/sub/c 文件.dat", Content(70000, 3));
    test_support::WriteFile(folder + "/sub/deeper/b.bin", Content(40000, 4));
    return folder;
  }

  void MakeTorrent(Maker maker, const std::string& target, const std::string& out, int piece_length) {
    int log2 = 0;
    while ((1 << log2) < piece_length) ++log2;
    switch (maker) {
      case Maker::kMktorrent: {
        const std::string program = test_support::RequireProgram("mktorrent", "mktorrent");
        if (program.empty()) return;
        test_support::RunChecked({program, "-a", kAnnounce, "-l", std::to_string(log2), "-o", out, target});
        return;
      }
      case Maker::kTransmission: {
        const std::string program = test_support::RequireProgram("transmission-create", "transmission-cli");
        if (program.empty()) return;
        test_support::RunChecked(
            {program, "-o", out, "-t", kAnnounce, "-s", std::to_string(piece_length / 1024), target});
        return;
      }
      case Maker::kLibtorrent:
        test_support::RunPython(kCreateWithLibtorrent, {target, out, kAnnounce, std::to_string(piece_length)},
                                "libtorrent", "python3-libtorrent");
        return;
    }
  }
};

class torrent_interop_makers : public torrent_interop, public testing::WithParamInterface<TorrentCase> {};

TEST_P(torrent_interop_makers, reads_info_hash_files_and_pieces_as_libtorrent_does) {
  const TorrentCase c = GetParam();
  const std::string target = MakeContent(c.layout);
  const std::string torrent = sandbox_ / "made.torrent";
  MakeTorrent(c.maker, target, torrent, kPieceLength);
  ASSERT_FALSE(HasFailure());
  const Reading expected = ReadWithLibtorrent(torrent, sandbox_ / "libtorrent.txt");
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
  EXPECT_EQ(files.size() > 1, c.layout == Layout::kMultiFile);
}

INSTANTIATE_TEST_SUITE_P(makers_and_layouts, torrent_interop_makers,
                         testing::Values(TorrentCase{Maker::kMktorrent, Layout::kSingleFile},
                                         TorrentCase{Maker::kMktorrent, Layout::kMultiFile},
                                         TorrentCase{Maker::kTransmission, Layout::kSingleFile},
                                         TorrentCase{Maker::kTransmission, Layout::kMultiFile},
                                         TorrentCase{Maker::kLibtorrent, Layout::kSingleFile},
                                         TorrentCase{Maker::kLibtorrent, Layout::kMultiFile}),
                         CaseName);

// Real makers accept 8 KiB pieces; the engine's blocks are 16 KiB, so such a torrent is refused
// with its own error rather than mis-assembled.
TEST_F(torrent_interop, refuses_pieces_smaller_than_a_block_made_by_a_real_maker) {
  const std::string target = MakeContent(Layout::kSingleFile);
  const std::string torrent = sandbox_ / "small.torrent";
  MakeTorrent(Maker::kTransmission, target, torrent, 8192);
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
  const std::string target = MakeContent(Layout::kSingleFile);
  const std::string torrent = sandbox_ / "v2.torrent";
  test_support::RunPython(kCreateWithLibtorrent, {target, torrent, kAnnounce, std::to_string(kPieceLength), "v2_only"},
                          "libtorrent", "python3-libtorrent");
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
