#pragma once
// The minimum size a window manager is told for a GTK window (WM_NORMAL_HINTS). Kept apart from the
// test, because Xlib's macros clash with GoogleTest.
#include <gtk/gtk.h>

namespace kq::shell::testing {

// False when the window has no X window or no minimum size hint.
bool x11_min_size(GtkWindow* window, int& width, int& height);

}  // namespace kq::shell::testing
