#include "x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>

namespace kq::main::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Windows come and go while the tree is walked; Xlib's default handler would end the whole test
// process on the first vanished one (leaving the program and the X server behind).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

XClient::XClient() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_error); }

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<XClient::WindowId> XClient::window_of(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto w = find(DefaultRootWindow(dpy(display_)), pid)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

void XClient::send_close(WindowId w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy(display_), w, False, NoEventMask, &e);
  XFlush(dpy(display_));
}

std::optional<XClient::WindowId> XClient::find(WindowId at, pid_t pid) {
  if (pid_of(at) == pid && viewable(at)) return at;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy(display_), at, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowId> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find(children[i], pid);
  if (children) XFree(children);
  return found;
}

std::optional<pid_t> XClient::pid_of(WindowId w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(dpy(display_), "_NET_WM_PID", False);
  if (XGetWindowProperty(dpy(display_), w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  if (items == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

bool XClient::viewable(WindowId w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy(display_), w, &a) && a.map_state == IsViewable;
}

}  // namespace kq::main::testing
