// SPDX-License-Identifier: MIT
#pragma once
// The user's folders the application stands on: the data home, the download folder and a private
// temporary folder, read from the process environment and the XDG user-dirs file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::string DataHome();
// The candidate parents of a save folder, best first: the XDG download folder (user-dirs.dirs in
// $XDG_CONFIG_HOME, else $HOME/.config), then $HOME. Only existing folders, each once.
std::vector<std::string> DownloadFolderCandidates();
// A temporary folder of this user only (created with mode 0700 when missing): $XDG_RUNTIME_DIR when
// it is a real folder of this user with mode 0700, else a folder below $TMPDIR (/tmp) named
// "tolvane-<uid>". A folder of that name that is a symbolic link, not ours, or open to others is
// refused. "" when none can be had.
std::string PrivateTempFolder();

// The download folder that a user-dirs.dirs text names (its last XDG_DOWNLOAD_DIR line), with
// "$HOME" at its start replaced by `home`. The file is shell syntax but is never run: only a
// double-quoted value that is "$HOME", starts with "$HOME/" or is an absolute path is taken, with
// backslash escapes undone; anything else ("$OTHER", `...`, a relative path, control bytes) gives
// nullopt. A trailing '/' is dropped.
std::optional<std::string> ParseUserDirsDownload(std::string_view text, std::string_view home);

}  // namespace platform
