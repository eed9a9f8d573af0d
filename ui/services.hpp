// SPDX-License-Identifier: MIT
#pragma once
// The desktop services the dialogs call: message boxes, the folder chooser, the tray icon and the
// shell. Each is an interface with a GTK implementation (gtk_backend) and a recording fake
// (fake_services.hpp) that tests script.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/image.hpp"

namespace ui {

class Window;

enum class MessageBoxButtons { kOk, kYesNo };
enum class MessageBoxIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class MessageBoxAnswer { kOk, kYes, kNo, kClosed };

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Modal over `owner` (may be null); UI thread only. Returns the button pressed, kClosed when the
  // box was closed without one.
  virtual MessageBoxAnswer Show(Window* owner, const std::string& text, const std::string& caption,
                                MessageBoxButtons buttons = MessageBoxButtons::kOk,
                                MessageBoxIcon icon = MessageBoxIcon::kNone) = 0;
  // From any thread: shows an OK box without waiting for it.
  virtual void ShowAsync(const std::string& text, const std::string& caption,
                         MessageBoxIcon icon = MessageBoxIcon::kNone) = 0;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Modal, UI thread. The chosen folder, nothing when cancelled. `start_folder` may be empty.
  virtual std::optional<std::string> Pick(Window* owner, const std::string& title, const std::string& start_folder) = 0;
};

struct TrayMenuItem {
  int id = 0;
  std::string text;
};

struct TrayHandlers {
  // The icon was double-clicked with the left button.
  std::function<void()> on_activate;
  // A context-menu item was chosen. A dismissed menu calls nothing.
  std::function<void(int item_id)> on_menu_item;
};

// Handlers run on the UI thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon (replacing one shown before). False when there is no way to show it.
  virtual bool Add(const Image& icon, const std::string& tip, std::vector<TrayMenuItem> menu,
                   TrayHandlers handlers) = 0;
  virtual void Remove() = 0;
  virtual bool IsShown() const = 0;
};

// Outside input never reaches a shell: implementations pass one argv entry, and refuse links that
// are not http or https.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual bool OpenUrl(const std::string& url) = 0;
  virtual bool OpenFolder(const std::string& folder) = 0;
  // Shows the file's folder with the file selected where the file manager can, else the folder.
  virtual bool RevealFile(const std::string& file) = 0;
};

}  // namespace ui
