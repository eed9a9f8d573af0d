// SPDX-License-Identifier: MIT
#pragma once
// A plain (not skinned) modal dialog described as data: its controls by id with their kinds, texts,
// geometry and state. The application fills one from its dialog templates and reacts to clicks; a
// backend realises it (GTK widgets, or in-memory state that tests click by id).
#include <functional>
#include <string>
#include <vector>

#include "ui/geometry.hpp"

namespace ui {

enum class DialogControlKind { kLabel, kGroup, kCheckBox, kRadio, kSpinButton, kButton };

// Dialog results, as the Windows ones.
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

struct DialogControl {
  int id = 0;
  DialogControlKind kind = DialogControlKind::kLabel;
  std::string text;  // caption; a spin button: the text in its entry (what the user typed)
  Rect rect;         // dialog pixels
  bool visible = true;
  bool enabled = true;
  bool checked = false;  // check box, radio
  // Radio buttons with the same group number exclude each other.
  int radio_group = 0;
  // Spin button: range and position; `text` is kept in step with `value` by SetSpinValue, and
  // edited freely by the user (read it to see what was typed, range or not).
  int min = 0;
  int max = 0;
  int value = 0;
};

// Builders for the control table, one per kind.
inline DialogControl MakeDialogControl(DialogControlKind kind, int id, std::string text, Rect rect) {
  DialogControl c;
  c.kind = kind;
  c.id = id;
  c.text = std::move(text);
  c.rect = rect;
  return c;
}
inline DialogControl MakeRadio(int id, std::string text, Rect rect, int group) {
  DialogControl c = MakeDialogControl(DialogControlKind::kRadio, id, std::move(text), rect);
  c.radio_group = group;
  return c;
}
inline DialogControl MakeSpinButton(int id, Rect rect, int min, int max) {
  DialogControl c = MakeDialogControl(DialogControlKind::kSpinButton, id, {}, rect);
  c.min = min;
  c.max = max;
  c.value = min;
  c.text = std::to_string(min);
  return c;
}

// Single-threaded (UI thread). Handlers change the model; the backend mirrors every change back to
// what is shown after each handler returns.
struct DialogModel {
  std::string title;
  int width = 0;
  int height = 0;
  std::vector<DialogControl> controls;

  // A check box, radio or button was clicked (the model's `checked` already updated), or the user
  // edited a spin button (its `text`/`value` already updated).
  std::function<void(DialogModel&, int id)> on_clicked;
  std::function<void(DialogModel&, int id)> on_edited;
  // Runs once before the dialog is shown (OnInitDialog).
  std::function<void(DialogModel&)> on_init;
  // The window was closed without a button (Esc, the window manager): the result is kDialogCancel
  // unless this returns false, which keeps the dialog open.
  std::function<bool(DialogModel&)> on_close_requested;

  // Ends the modal loop with `result`.
  void End(int result) {
    ended = true;
    this->result = result;
  }
  bool ended = false;
  int result = 0;

  DialogControl* Find(int id) {
    for (auto& c : controls)
      if (c.id == id) return &c;
    return nullptr;
  }
  const DialogControl* Find(int id) const {
    for (const auto& c : controls)
      if (c.id == id) return &c;
    return nullptr;
  }
  // Checks a radio button and unchecks the others of its group.
  void CheckRadio(int id) {
    DialogControl* chosen = Find(id);
    if (!chosen) return;
    for (auto& c : controls)
      if (c.kind == DialogControlKind::kRadio && c.radio_group == chosen->radio_group) c.checked = (&c == chosen);
  }
  void SetSpinValue(int id, int value) {
    if (DialogControl* c = Find(id)) {
      c->value = value;
      c->text = std::to_string(value);
    }
  }
};

}  // namespace ui
