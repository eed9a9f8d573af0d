// SPDX-License-Identifier: MIT
#include "tests/support/torrent_makers.hpp"

#include <filesystem>
#include <sstream>

#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

// Produces repeatable content, has one of three outside makers turn it into a torrent, and reads
// torrents back through libtorrent. The two Python scripts take their input as arguments. The
// reading script writes tagged lines to a report file, which ReadWithLibtorrent parses, so the
// tags and their order of fields must match on both sides.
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

// `info_hashes().v1` is the SHA-1 info-hash: for the hybrid (v1 + v2) torrents that libtorrent
// makes, `info_hash()` gives the truncated v2 hash instead.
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

}  // namespace

std::vector<TorrentCase> AllTorrentCases() {
  std::vector<TorrentCase> cases;
  for (TorrentMaker m : {TorrentMaker::kMktorrent, TorrentMaker::kTransmission, TorrentMaker::kLibtorrent}) {
    for (TorrentLayout l : {TorrentLayout::kSingleFile, TorrentLayout::kMultiFile}) cases.push_back({m, l});
  }
  return cases;
}

// gtest allows only letters, digits and underscores in these names, hence transmission_create
// without its hyphen.
std::string TorrentCaseName(const testing::TestParamInfo<TorrentCase>& info) {
  const char* maker = info.param.maker == TorrentMaker::kMktorrent      ? "mktorrent"
                      : info.param.maker == TorrentMaker::kTransmission ? "transmission_create"
                                                                        : "libtorrent";
  return std::string(maker) + (info.param.layout == TorrentLayout::kSingleFile ? "_single_file" : "_multi_file");
}

std::string Content(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // Unsigned arithmetic wraps the same way on every host, which keeps the bytes repeatable. Seed 0
  // starts at 1, and its first step gives 1015568748.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // For seed 0 the first byte is 1015568748 >> 24, which is 60.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string MakeTorrentContent(const std::string& folder, TorrentLayout layout) {
  if (layout == TorrentLayout::kSingleFile) {
    const std::string file = folder + "/payload.bin";
    WriteFile(file, Content(100000, 1));
    return file;
  }
  const std::string top = folder + "/Bücher 中文";
  // WriteFile makes no folders, so the whole chain, `top` included, must exist before the first
  // file is written.
  std::filesystem::create_directories(top + "/sub/deeper");
  // Each non-empty file has its own seed, so mixed-up files do not pass for each other.
  WriteFile(top + "/a.txt", Content(1000, 2));
  WriteFile(top + "/empty.txt", "");
  WriteFile(top + "/sub/c 文件.dat", Content(70000, 3));
  WriteFile(top + "/sub/deeper/b.bin", Content(40000, 4));
  return top;
}

void MakeTorrent(TorrentMaker maker, const std::string& target, const std::string& out, int piece_length,
                 bool v2_only) {
  // Ends as the exponent of the piece length, 15 for 32768. Each maker wants its own unit:
  // mktorrent this exponent, transmission-create KiB (32), and libtorrent plain bytes.
  int log2 = 0;
  while ((1 << log2) < piece_length) ++log2;
  switch (maker) {
    case TorrentMaker::kMktorrent: {
      const std::string program = RequireProgram("mktorrent", "mktorrent");
      // Without the program nothing is run and no torrent is written to `out`.
      if (program.empty()) return;
      RunChecked({program, "-a", kTestAnnounce, "-l", std::to_string(log2), "-o", out, target});
      return;
    }
    case TorrentMaker::kTransmission: {
      const std::string program = RequireProgram("transmission-create", "transmission-cli");
      if (program.empty()) return;
      RunChecked({program, "-o", out, "-t", kTestAnnounce, "-s", std::to_string(piece_length / 1024), target});
      return;
    }
    case TorrentMaker::kLibtorrent: {
      std::vector<std::string> args = {target, out, kTestAnnounce, std::to_string(piece_length)};
      // Only the libtorrent script knows this argument; the other two makers ignore `v2_only`.
      if (v2_only) args.push_back("v2_only");
      RunPython(kCreateWithLibtorrent, args, "libtorrent", "python3-libtorrent");
      return;
    }
  }
}

TorrentReading ReadWithLibtorrent(const std::string& torrent, const std::string& report) {
  RunPython(kReadWithLibtorrent, {torrent, report}, "libtorrent", "python3-libtorrent");
  TorrentReading r;
  // A missing report reads as empty text, which leaves the result at its defaults: no files and a
  // piece length of 0.
  std::istringstream lines(ReadFileOr(report));
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first space splits the line, so a name with spaces stays whole.
    const std::size_t space = line.find(' ');
    const std::string tag = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (tag == "hash") r.info_hash = rest;
    if (tag == "name") r.name = rest;
    if (tag == "piece_length") r.piece_length = std::stoll(rest);
    if (tag == "num_pieces") r.num_pieces = std::stoll(rest);
    if (tag == "file") {
      // Splits the length from the path, again at the first space: "1000 Bücher 中文/a.txt" gives
      // 1000 and a path that keeps its own space.
      const std::size_t gap = rest.find(' ');
      r.files.emplace_back(std::stoll(rest.substr(0, gap)), rest.substr(gap + 1));
    }
  }
  return r;
}

}  // namespace test_support
