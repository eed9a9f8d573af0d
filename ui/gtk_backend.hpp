// SPDX-License-Identifier: MIT
#pragma once
// The real window: GTK 3 on X11. Windows are undecorated fixed-size GtkWindows, each with one
// drawing area painted through a CairoCanvas.
#include <memory>
#include <string>
#include <vector>

#include "ui/backend.hpp"

namespace ui {

// Initialises GTK on first use (keeping the C locale for numbers). Nothing when there is no display,
// with the reason in *error. Only one may exist; it must be made and used on one thread, the UI thread.
std::unique_ptr<Backend> CreateGtkBackend(std::string* error = nullptr);

// Where the modal dialog puts each control of `dialog` (in the order of dialog.controls): at its
// template position, at least as large as its template rect and at least as large as its text and
// the theme need. A template rect smaller than that is drawn over its neighbours. Needs the backend
// (a display); UI thread.
std::vector<Rect> GtkDialogControlRects(const DialogModel& dialog);

}  // namespace ui
