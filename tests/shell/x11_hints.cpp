/*
 * Reads a GTK window's WM_NORMAL_HINTS from the X server and hands out the minimum size only if
 * PMinSize marks those fields as set.
 */
#include "x11_hints.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace kq::shell::testing {

bool x11_min_size(GtkWindow* window, int& width, int& height) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not yet realized has no GdkWindow to ask.
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied)) {
    return false;
  }
  if (!(hints.flags & PMinSize)) return false;
  width = hints.min_width;
  height = hints.min_height;
  return true;
}

}  // namespace kq::shell::testing
