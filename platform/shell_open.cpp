// SPDX-License-Identifier: MIT
#include "platform/shell_open.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/installer_launch.hpp"

namespace platform {
namespace {

// Decides whether a text may go to the desktop's handler and starts xdg-open with it. A web link
// is passed on unchanged; other text must name an existing directory and is made absolute first.
// The prefix comparison folds only the text's ASCII capitals, so prefixes must be given in lower
// case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsOpenableWebLink(const std::string& text) {
  size_t scheme = 0;
  if (StartsWithNoCase(text, "http://")) {
    scheme = 7;
  } else if (StartsWithNoCase(text, "https://")) {
    scheme = 8;
  } else {
    return false;
  }
  if (text.size() == scheme) return false;
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up pass instead of comparing as
  // negative and being refused.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

bool XdgShellOpener::Open(const std::string& url_or_folder) {
  std::string target;
  if (IsOpenableWebLink(url_or_folder)) {
    target = url_or_folder;
  } else {
    if (url_or_folder.empty() || url_or_folder.find('\0') != std::string::npos) return false;
    std::error_code error;
    if (!std::filesystem::is_directory(url_or_folder, error)) return false;
    // Absolute, so that a folder named like "--help" is never read as an option.
    target = std::filesystem::absolute(url_or_folder, error).string();
    if (error || target.empty()) return false;
  }
  return SpawnDetached({"xdg-open", target}, {}, true) == 0;
}

}  // namespace platform
