// SPDX-License-Identifier: MIT
#pragma once
// Recording fakes of the desktop services, for tests: they log every call and answer from scripts.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/services.hpp"

namespace ui {

struct ShownMessageBox {
  std::string text;
  std::string caption;
  MessageBoxButtons buttons = MessageBoxButtons::kOk;
  MessageBoxIcon icon = MessageBoxIcon::kNone;
  bool async = false;
};

// Show() answers from the script in order, then with the default answer (kOk, or kNo for yes/no).
// ShowAsync() may be called from any thread.
class FakeMessageBox final : public MessageBox {
 public:
  MessageBoxAnswer Show(Window* owner, const std::string& text, const std::string& caption, MessageBoxButtons buttons,
                        MessageBoxIcon icon) override;
  void ShowAsync(const std::string& text, const std::string& caption, MessageBoxIcon icon) override;

  void ScriptAnswer(MessageBoxAnswer answer);
  std::vector<ShownMessageBox> Shown() const;

 private:
  mutable std::mutex mutex_;
  std::deque<MessageBoxAnswer> script_;
  std::vector<ShownMessageBox> shown_;
};

struct FolderPickRequest {
  std::string title;
  std::string start_folder;
};

// Answers from the script in order; cancelled (nothing) when the script is empty.
class FakeFolderPicker final : public FolderPicker {
 public:
  std::optional<std::string> Pick(Window* owner, const std::string& title, const std::string& start_folder) override;
  void ScriptAnswer(std::optional<std::string> folder) { script_.push_back(std::move(folder)); }
  const std::vector<FolderPickRequest>& Requests() const { return requests_; }

 private:
  std::deque<std::optional<std::string>> script_;
  std::vector<FolderPickRequest> requests_;
};

// Keeps what was added; tests act as the user with Activate() and ChooseMenuItem().
class FakeTrayIcon final : public TrayIcon {
 public:
  bool Add(const Image& icon, const std::string& tip, std::vector<TrayMenuItem> menu, TrayHandlers handlers) override;
  void Remove() override;
  bool IsShown() const override { return shown_; }

  const std::string& Tip() const { return tip_; }
  const Image& Icon() const { return icon_; }
  const std::vector<TrayMenuItem>& Menu() const { return menu_; }
  int AddCount() const { return add_count_; }
  // False when the icon is not shown (nothing to click).
  bool Activate();
  // False when the icon is not shown or has no item with that text or id.
  bool ChooseMenuItem(int item_id);
  bool ChooseMenuItem(const std::string& text);
  // Opens the menu and closes it without a choice.
  bool DismissMenu() { return shown_; }

 private:
  bool shown_ = false;
  int add_count_ = 0;
  Image icon_;
  std::string tip_;
  std::vector<TrayMenuItem> menu_;
  TrayHandlers handlers_;
};

struct ShellCall {
  enum class Kind { kOpenUrl, kOpenFolder, kRevealFile };
  Kind kind;
  std::string target;
  friend bool operator==(const ShellCall&, const ShellCall&) = default;
};

// Records the calls and answers `result` (true by default); nothing is started.
class FakeShell final : public Shell {
 public:
  bool OpenUrl(const std::string& url) override { return Record(ShellCall::Kind::kOpenUrl, url); }
  bool OpenFolder(const std::string& folder) override { return Record(ShellCall::Kind::kOpenFolder, folder); }
  bool RevealFile(const std::string& file) override { return Record(ShellCall::Kind::kRevealFile, file); }

  void SetResult(bool result) { result_ = result; }
  const std::vector<ShellCall>& Calls() const { return calls_; }

 private:
  bool Record(ShellCall::Kind kind, const std::string& target) {
    calls_.push_back({kind, target});
    return result_;
  }
  bool result_ = true;
  std::vector<ShellCall> calls_;
};

}  // namespace ui
