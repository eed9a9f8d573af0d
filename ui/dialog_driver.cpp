// SPDX-License-Identifier: MIT
#include "ui/dialog_driver.hpp"

#include <charconv>
#include <limits>

namespace ui {

// Plays user actions into a dialog model. Click and Type look the control up, refuse one that
// cannot take input, and update its state before running the model's handler, so the handler sees
// the new state. ParseSpinText decides whether typed text also changes the number.
std::optional<int> ParseSpinText(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (begin == end) return std::nullopt;
  if (text[begin] == '+') ++begin;  // from_chars takes '-' but not '+'
  if (begin == end) return std::nullopt;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
  // Stopping early counts as failure: "12a" yields 12 but leaves the "a" unread.
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  return value;
}

bool DialogDriver::Click(int id) {
  DialogControl* c = model_.Find(id);
  if (!c || !c->visible || !c->enabled) return false;
  switch (c->kind) {
    case DialogControlKind::kCheckBox:
      c->checked = !c->checked;
      break;
    case DialogControlKind::kRadio:
      model_.CheckRadio(id);
      break;
    case DialogControlKind::kButton:
      break;
    default:
      return false;
  }
  if (model_.on_clicked) model_.on_clicked(model_, id);
  return true;
}

bool DialogDriver::Type(int id, const std::string& text) {
  DialogControl* c = model_.Find(id);
  if (!c || !c->visible || !c->enabled || c->kind != DialogControlKind::kSpinButton) return false;
  c->text = text;
  // With a range of 1 to 10, typing "50" keeps that text but leaves value at its previous number.
  if (auto v = ParseSpinText(text); v && *v >= c->min && *v <= c->max) c->value = *v;
  if (model_.on_edited) model_.on_edited(model_, id);
  return true;
}

bool DialogDriver::Close() {
  if (model_.ended) return true;
  if (model_.on_close_requested && !model_.on_close_requested(model_)) return false;
  // The close handler may already have ended the dialog with its own result, which cancel must not
  // overwrite.
  if (!model_.ended) model_.End(kDialogCancel);
  return true;
}

}  // namespace ui
