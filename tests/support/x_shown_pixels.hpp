// SPDX-License-Identifier: MIT
#pragma once
// What a GTK window shows on the test's X server, read back from the server: the pixels a user
// sees, not what the window's code meant to paint.
#include <gtk/gtk.h>

#include <optional>

#include "ui/geometry.hpp"
#include "ui/image.hpp"

namespace test_support {

// The pixels of `widget`'s window in `rect` (window coordinates), the whole window without it.
// Empty when the widget has no window yet or the server gives none. UI thread.
ui::Image ShownPixels(GtkWidget* widget, std::optional<ui::Rect> rect = std::nullopt);

}  // namespace test_support
