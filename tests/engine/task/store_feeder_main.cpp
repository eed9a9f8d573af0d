// SPDX-License-Identifier: MIT
// The program that the crash tests kill: feeds a task the blocks of a torrent and reports its
// save points on standard output, one line each.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/engine/task/store_feeding.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s torrent source-root save-folder side-info seed blocks-per-save\n", argv[0]);
    return 2;
  }
  store_feeding::FeedConfig config;
  config.torrent = argv[1];
  config.source_root = argv[2];
  config.save_folder = argv[3];
  config.side_info = argv[4];
  config.seed = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  config.blocks_per_save = std::atoi(argv[6]);
  if (config.blocks_per_save < 1) return 2;
  const store_feeding::FeedResult result = store_feeding::Feed(config, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!result.error.empty()) {
    std::fprintf(stderr, "%s\n", result.error.c_str());
    return 2;
  }
  return result.complete ? 0 : 3;
}
