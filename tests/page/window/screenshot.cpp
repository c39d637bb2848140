// Writes the whole X screen as a PNG: WebDriver's own screenshots hang while the web view runs
// without hardware acceleration, so the window tests take theirs from the display.
#include <cstdio>
#include <string>

#include <gdk/gdk.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  if (!gdk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) {
    std::fprintf(stderr, "the screen could not be read\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, out.c_str(), "png", &error, nullptr);
  if (!saved) std::fprintf(stderr, "%s\n", error ? error->message : "not saved");
  if (error) g_error_free(error);
  g_object_unref(shot);
  return saved ? 0 : 1;
}
