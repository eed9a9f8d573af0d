// SPDX-License-Identifier: MIT
#pragma once
// The real window: GTK 3 on X11. Windows are undecorated fixed-size GtkWindows, each with one
// drawing area painted through a CairoCanvas.
#include <memory>
#include <string>

#include "ui/backend.hpp"

namespace ui {

// Initialises GTK on first use (keeping the C locale for numbers). Nothing when there is no display,
// with the reason in *error. Only one may exist; it must be made and used on one thread, the UI thread.
std::unique_ptr<Backend> CreateGtkBackend(std::string* error = nullptr);

}  // namespace ui
