// SPDX-License-Identifier: MIT
#pragma once
// Torrents made by real makers (mktorrent, transmission-create, libtorrent) of content made here,
// and libtorrent's reading of a torrent as the oracle that the engine's readings are held to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

inline constexpr const char* kTestAnnounce = "http://127.0.0.1:6969/announce";

enum class TorrentMaker { kMktorrent, kTransmission, kLibtorrent };
enum class TorrentLayout { kSingleFile, kMultiFile };

struct TorrentCase {
  TorrentMaker maker;
  TorrentLayout layout;
};
// Every maker with every layout, and their names for parameterised tests.
std::vector<TorrentCase> AllTorrentCases();
std::string TorrentCaseName(const testing::TestParamInfo<TorrentCase>& info);

// Deterministic bytes, different for each seed.
std::string Content(std::size_t size, std::uint32_t seed);

// Makes the content of a layout in `folder`: one file, or a folder with a non-ASCII name, nested
// folders, non-ASCII and empty files. Returns the file or folder to make a torrent of.
std::string MakeTorrentContent(const std::string& folder, TorrentLayout layout);

// Makes a torrent of `target` with announce kTestAnnounce and the given piece length (a power of
// two); `v2_only` makes libtorrent leave out the v1 hashes. Fails the test when a maker fails.
void MakeTorrent(TorrentMaker maker, const std::string& target, const std::string& out, int piece_length,
                 bool v2_only = false);

// What libtorrent reads from a torrent file: the v1 info-hash ("none" without one), name, piece
// length and count, and every file's length and path from the torrent's name on.
struct TorrentReading {
  std::string info_hash;
  std::string name;
  std::int64_t piece_length = 0;
  std::int64_t num_pieces = 0;
  std::vector<std::pair<std::int64_t, std::string>> files;
};
// `report` is a scratch file for libtorrent's answer (its own output may carry warnings).
TorrentReading ReadWithLibtorrent(const std::string& torrent, const std::string& report);

}  // namespace test_support
