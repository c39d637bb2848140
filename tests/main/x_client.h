#pragma once
// The X server as a window manager would use it: find a process's top-level window, ask it to close.
// Xlib's macros stay inside x_client.cpp.
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kq::main::testing {

class XClient {
 public:
  using WindowId = unsigned long;
  XClient();  // the display of $DISPLAY
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The viewable window whose _NET_WM_PID is `pid`, waited for up to `limit`.
  std::optional<WindowId> window_of(pid_t pid, std::chrono::milliseconds limit);
  // The WM_DELETE_WINDOW message a window manager sends when the user closes the window.
  void send_close(WindowId window);

 private:
  std::optional<WindowId> find(WindowId at, pid_t pid);
  std::optional<pid_t> pid_of(WindowId window);
  bool viewable(WindowId window);
  void* display_ = nullptr;
};

}  // namespace kq::main::testing
