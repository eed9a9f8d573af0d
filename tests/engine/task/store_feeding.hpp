// SPDX-License-Identifier: MIT
#pragma once
// A task that is fed the blocks of a torrent from the files it was made from, as peers would feed
// it, with a save point every few blocks (the held pieces written, the files synced, the resume
// data made, the side-info written). The crash tests run it in a child process that they kill, or
// in-process over a test disk whose power they cut, and then start it again on what was left.
#include <cstdint>
#include <functional>
#include <string>

namespace store_feeding {

struct FeedConfig {
  std::string torrent;      // the torrent file
  std::string source_root;  // the folder that holds the torrent's top folder (its files as made)
  std::string save_folder;  // where the task stores its files
  std::string side_info;    // the task's side-info file
  std::uint32_t seed = 1;   // the order in which blocks arrive
  std::int32_t blocks_per_save = 16;
  // Stops feeding (as a crash would, without closing anything) after this many blocks; -1 never.
  std::int64_t stop_after_blocks = -1;
};

struct FeedResult {
  bool loaded = false;              // the torrent made a store
  std::int64_t had_at_start = 0;    // pieces the restart counted as had
  std::int64_t wrong_at_start = 0;  // of those, pieces whose bytes on disk are not the torrent's
  std::int64_t blocks_fed = 0;
  std::int64_t saves = 0;
  bool complete = false;  // every piece had and the files moved to their final names
  std::string error;
};

// Writes "resumed <had> <wrong>", "saving" before and "saved <had>" after each save point, and
// "done" at the end, to `report` when it is set.
FeedResult Feed(const FeedConfig& config, const std::function<void(const std::string&)>& report = {});

// The bytes of the finished files are those of the files the torrent was made from: "" when so,
// else what differs.
std::string CompareFinishedFiles(const FeedConfig& config);

}  // namespace store_feeding
