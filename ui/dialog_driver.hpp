// SPDX-License-Identifier: MIT
#pragma once
// User actions on a DialogModel, as a backend without widgets (the offscreen one) performs them.
#include <optional>
#include <string>

#include "ui/dialog_model.hpp"

namespace ui {

// Each action changes the model as the widget would and then calls the model's handler. Actions on
// a missing, hidden or disabled control do nothing and return false.
class DialogDriver {
 public:
  explicit DialogDriver(DialogModel& model) : model_(model) {}

  // Check box: toggles; radio: checks it (others of the group off); button: clicks. Labels, groups
  // and spin buttons are not clickable.
  bool Click(int id);
  // Replaces a spin button's text as typed. `value` follows when the text is a whole number in range.
  bool Type(int id, const std::string& text);
  // The window's close button or Esc. Returns whether the dialog ended.
  bool Close();

  DialogModel& Model() { return model_; }

 private:
  DialogModel& model_;
};

// Parses a spin button's text: a whole decimal number with an optional sign and surrounding blanks.
// Nothing for empty text, other characters, or a number beyond int.
std::optional<int> ParseSpinText(const std::string& text);

}  // namespace ui
