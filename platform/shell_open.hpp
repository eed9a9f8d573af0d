// SPDX-License-Identifier: MIT
#pragma once
// Opening a link or a folder with the desktop's handler, behind an interface.
#include <string>

namespace platform {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // False when the handler could not be started.
  virtual bool Open(const std::string& url_or_folder) = 0;
};

// xdg-open with an argv; links must be http or https, folders must exist. Anything else (other
// schemes such as file: or a program's name, texts with control bytes) is refused with false, so
// that a link from outside never starts a local program. Not waited for; no zombie stays.
class XdgShellOpener final : public ShellOpener {
 public:
  bool Open(const std::string& url_or_folder) override;
};

// Whether `text` is a link that may be handed to the desktop: "http://" or "https://" (scheme in
// any case) followed by something, and no control byte or blank anywhere.
bool IsOpenableWebLink(const std::string& text);

}  // namespace platform
