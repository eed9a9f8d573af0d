// SPDX-License-Identifier: MIT
// job_embed <job folder> <output.cpp>: checks a job folder and writes the source that compiles it
// into the program. A broken folder fails the build with the reason.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/job_embed/job_folder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: job_embed <job folder> <output.cpp>\n";
    return 2;
  }
  const std::string folder = argv[1], output = argv[2];
  const job_embed::JobFolderResult read = job_embed::ReadJobFolder(folder);
  if (!read) {
    std::cerr << "job_embed: job folder " << folder << ": " << read.error << "\n";
    return 1;
  }
  const std::string source = job_embed::EmbeddedJobSource(read.job);
  // Written beside and renamed, so that a failed run never leaves half a source for the compiler.
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.close();
    if (!out) {
      std::cerr << "job_embed: cannot write " << temp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, output, ec);
  if (ec) {
    std::cerr << "job_embed: cannot rename " << temp << " to " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
