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

namespace engine::base {
namespace {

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

// What a file of the torrent holds: its length and its path from the torrent's name on.
using FileEntry = std::pair<std::int64_t, std::string>;

struct Reading {
  std::string info_hash;
  std::string name;
  std::int64_t piece_length = 0;
  std::int64_t num_pieces = 0;
  std::vector<FileEntry> files;
};

constexpr const char* kCreateWithLibtorrent = R"(
import sys, os, libtorrent as lt
target, out, announce, piece_length = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
fs = lt.file_storage()
lt.add_files(fs, target)
t = lt.create_torrent(fs, piece_length)
t.add_tracker(announce)
lt.set_piece_hashes(t, os.path.dirname(target))
with open(out, "wb") as f:
    f.write(lt.bencode(t.generate()))
)";

// Writes libtorrent's reading of a torrent to a file (its own output may carry warnings). The
// SHA-1 info-hash is `info_hashes().v1`: for the hybrid (v1 + v2) torrents that libtorrent makes,
// `info_hash()` gives the truncated v2 hash instead.
constexpr const char* kReadWithLibtorrent = R"(
import sys, warnings, libtorrent as lt
warnings.simplefilter("ignore")
ti = lt.torrent_info(sys.argv[1])
hashes = ti.info_hashes()
lines = ["hash %s" % (hashes.v1 if hashes.has_v1() else "none"), "name %s" % ti.name(), "piece_length %d" % ti.piece_length(),
         "num_pieces %d" % ti.num_pieces()]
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

std::string Text(const QElement* element) { return element != nullptr ? element->GetText().GetText() : "<missing>"; }

// The same facts, read by the engine's parser.
Reading ReadWithEngine(const std::string& torrent_bytes) {
  Reading r;
  std::unique_ptr<QElement> root = BencodeParse(torrent_bytes.data(), static_cast<std::int64_t>(torrent_bytes.size()));
  if (root == nullptr) {
    ADD_FAILURE() << "BencodeParse refused the torrent";
    return r;
  }
  EXPECT_EQ(root->GetEncodedLength(), static_cast<std::int64_t>(torrent_bytes.size()));
  EXPECT_EQ(Text(root->FindValue("announce", 0)), kAnnounce);
  QElement* info = root->FindValue("info", 0);
  if (info == nullptr || info->GetType() != kBencodeDictionary) {
    ADD_FAILURE() << "no info dictionary";
    return r;
  }
  r.info_hash = Sha1Hex(info->GetSource(), info->GetEncodedLength());
  r.name = Text(info->FindValue("name", 0));
  const QElement* piece_length = info->FindValue("piece length", 0);
  EXPECT_TRUE(piece_length != nullptr && piece_length->HasInteger());
  r.piece_length = piece_length != nullptr ? piece_length->GetInteger() : 0;
  const QElement* pieces = info->FindValue("pieces", 0);
  EXPECT_NE(pieces, nullptr);
  if (pieces != nullptr) {
    EXPECT_EQ(pieces->GetBytesLength() % kSha1HashSize, 0);
    r.num_pieces = pieces->GetBytesLength() / kSha1HashSize;
  }
  QElement* files = info->FindValue("files", 0);
  if (files == nullptr) {
    const QElement* length = info->FindValue("length", 0);
    r.files.emplace_back(length != nullptr ? length->GetInteger() : -1, r.name);
    return r;
  }
  for (QElement* file = files->GetChild(0); file != nullptr; file = files->NextChild(file)) {
    const QElement* length = file->FindValue("length", 0);
    const QElement* path = file->FindValue("path", 0);
    EXPECT_TRUE(path != nullptr && path->GetType() == kBencodeList);
    r.files.emplace_back(length != nullptr ? length->GetInteger() : -1,
                         r.name + "/" + (path != nullptr ? path->JoinText("/").GetText() : ""));
  }
  return r;
}

// Deterministic content, different for each file.
std::string Content(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class bencode_torrents : public test_support::SandboxedTest, public testing::WithParamInterface<TorrentCase> {
 protected:
  // The file or folder to make a torrent of.
  std::string MakeContent(Layout layout) {
    if (layout == Layout::kSingleFile) {
      const std::string file = sandbox_ / "payload.bin";
      test_support::WriteFile(file, Content(100000, 1));
      return file;
    }
    const std::string folder = sandbox_ / "Bücher 中文";
    std::filesystem::create_directories(folder + "/sub/deeper");
    test_support::WriteFile(folder + "/a.txt", Content(1000, 2));
    test_support::WriteFile(folder + "/sub/c 文件.dat", Content(70000, 3));
    test_support::WriteFile(folder + "/sub/deeper/b.bin", Content(40000, 4));
    return folder;
  }

  void MakeTorrent(Maker maker, const std::string& target, const std::string& out) {
    switch (maker) {
      case Maker::kMktorrent: {
        const std::string program = test_support::RequireProgram("mktorrent", "mktorrent");
        if (program.empty()) return;
        test_support::RunChecked({program, "-a", kAnnounce, "-l", "15", "-o", out, target});
        return;
      }
      case Maker::kTransmission: {
        const std::string program = test_support::RequireProgram("transmission-create", "transmission-cli");
        if (program.empty()) return;
        test_support::RunChecked(
            {program, "-o", out, "-t", kAnnounce, "-s", std::to_string(kPieceLength / 1024), target});
        return;
      }
      case Maker::kLibtorrent:
        test_support::RunPython(kCreateWithLibtorrent, {target, out, kAnnounce, std::to_string(kPieceLength)},
                                "libtorrent", "python3-libtorrent");
        return;
    }
  }
};

TEST_P(bencode_torrents, reads_name_pieces_files_and_info_hash_as_libtorrent_does) {
  const TorrentCase c = GetParam();
  const std::string target = MakeContent(c.layout);
  const std::string torrent = sandbox_ / "made.torrent";
  MakeTorrent(c.maker, target, torrent);
  ASSERT_FALSE(HasFailure());

  const Reading expected = ReadWithLibtorrent(torrent, sandbox_ / "libtorrent.txt");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(expected.info_hash.size(), 40u);
  ASSERT_FALSE(expected.files.empty());

  const Reading engine = ReadWithEngine(test_support::ReadFile(torrent));
  EXPECT_EQ(engine.info_hash, expected.info_hash);
  EXPECT_EQ(engine.name, expected.name);
  EXPECT_EQ(engine.name, std::filesystem::path(target).filename().string());
  EXPECT_EQ(engine.piece_length, kPieceLength);
  EXPECT_EQ(engine.piece_length, expected.piece_length);
  EXPECT_EQ(engine.num_pieces, expected.num_pieces);
  EXPECT_EQ(engine.files, expected.files);
  EXPECT_EQ(engine.files.size() > 1, c.layout == Layout::kMultiFile);
}

INSTANTIATE_TEST_SUITE_P(makers_and_layouts, bencode_torrents,
                         testing::Values(TorrentCase{Maker::kMktorrent, Layout::kSingleFile},
                                         TorrentCase{Maker::kMktorrent, Layout::kMultiFile},
                                         TorrentCase{Maker::kTransmission, Layout::kSingleFile},
                                         TorrentCase{Maker::kTransmission, Layout::kMultiFile},
                                         TorrentCase{Maker::kLibtorrent, Layout::kSingleFile},
                                         TorrentCase{Maker::kLibtorrent, Layout::kMultiFile}),
                         CaseName);

}  // namespace
}  // namespace engine::base
