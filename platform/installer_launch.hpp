// SPDX-License-Identifier: MIT
#pragma once
// Starting the downloaded installer, behind an interface: the program links the real one, tests a
// recording one. The caller checks the file's digest first.
#include <string>
#include <vector>

namespace platform {

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Opens `path` as a double-click would, in `working_dir`. The result follows the shell's open
  // call: above 32 on success, otherwise its error code (2 file not found, 3 path not found,
  // 5 access denied, 8 out of memory, 11 bad executable, 31 no associated program, ...).
  virtual int Open(const std::string& path, const std::string& working_dir) = 0;
};

// A native executable or a script (ELF or "#!" at its start) gets its run bit and is started
// directly with posix_spawn and an argv; any other file is handed to xdg-open. Never a shell.
// Success is 42; a failure to start maps its errno: EACCES/EPERM 5, ENOMEM 8, ENOEXEC 11, else 31
// (also when xdg-open is missing).
class SpawnInstallerLauncher final : public InstallerLauncher {
 public:
  int Open(const std::string& path, const std::string& working_dir) override;
};

// Starts argv[0] (a path, or with `search_path` a name looked up on PATH) in `working_dir` ("" for
// the current one) with standard input on /dev/null, a clear signal mask and default signal
// actions, and does not wait for it: a detached thread reaps it when it ends, so that no zombie
// stays. Returns 0, or the errno of the failed start (an exec failure included).
int SpawnDetached(const std::vector<std::string>& argv, const std::string& working_dir, bool search_path);

}  // namespace platform
