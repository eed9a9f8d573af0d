// SPDX-License-Identifier: MIT
#include "ui/fake_services.hpp"

namespace ui {

// Replaces message boxes, the folder picker and the tray icon with objects that record each
// request and show nothing. Answers queued beforehand are used up one per request, in order, with
// a fallback once the queue is empty. The tray keeps the handlers given to Add and calls them
// directly when a user action is simulated. Only the message box locks its state.
MessageBoxAnswer FakeMessageBox::Show(Window*, const std::string& text, const std::string& caption,
                                      MessageBoxButtons buttons, MessageBoxIcon icon) {
  std::lock_guard lock(mutex_);
  shown_.push_back({text, caption, buttons, icon, false});
  if (!script_.empty()) {
    const MessageBoxAnswer answer = script_.front();
    script_.pop_front();
    return answer;
  }
  return buttons == MessageBoxButtons::kYesNo ? MessageBoxAnswer::kNo : MessageBoxAnswer::kOk;
}

void FakeMessageBox::ShowAsync(const std::string& text, const std::string& caption, MessageBoxIcon icon) {
  std::lock_guard lock(mutex_);
  // Leaves script_ alone, so an asynchronous box never uses up an answer queued for Show.
  shown_.push_back({text, caption, MessageBoxButtons::kOk, icon, true});
}

void FakeMessageBox::ScriptAnswer(MessageBoxAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(answer);
}

std::vector<ShownMessageBox> FakeMessageBox::Shown() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can read it while other threads add boxes.
  return shown_;
}

std::optional<std::string> FakeFolderPicker::Pick(Window*, const std::string& title, const std::string& start_folder) {
  requests_.push_back({title, start_folder});
  if (script_.empty()) return std::nullopt;
  auto answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

bool FakeTrayIcon::Add(const Image& icon, const std::string& tip, std::vector<TrayMenuItem> menu,
                       TrayHandlers handlers) {
  shown_ = true;
  ++add_count_;
  icon_ = icon;
  tip_ = tip;
  menu_ = std::move(menu);
  handlers_ = std::move(handlers);
  return true;
}

void FakeTrayIcon::Remove() {
  shown_ = false;
  // Only the handlers are dropped; the menu, tip, icon and count stay readable after removal.
  handlers_ = {};
}

bool FakeTrayIcon::Activate() {
  if (!shown_) return false;
  // A copy: the handler may remove the icon, which clears the handlers.
  auto on_activate = handlers_.on_activate;
  if (on_activate) on_activate();
  return true;
}

bool FakeTrayIcon::ChooseMenuItem(int item_id) {
  if (!shown_) return false;
  for (const auto& item : menu_) {
    if (item.id != item_id) continue;
    auto on_menu_item = handlers_.on_menu_item;
    // A missing handler still gives true, since the result tells whether the item was found.
    if (on_menu_item) on_menu_item(item_id);
    return true;
  }
  return false;
}

bool FakeTrayIcon::ChooseMenuItem(const std::string& text) {
  for (const auto& item : menu_)
    if (item.text == text) return ChooseMenuItem(item.id);
  return false;
}

}  // namespace ui
