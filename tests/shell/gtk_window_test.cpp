// The real window under an X server: the bridge, its answers and refusals, the window's geometry and
// the end of the loop when the window closes. Starts its own Xvfb when no display is set.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk_shell.h"
#include "x11_hints.h"

// From gdkx.h, whose X11 macros clash with GoogleTest.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace kq::shell {
namespace {

constexpr std::size_t kBigReply = 6u << 20;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Deterministic bytes that are not a repeating pattern.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

std::string fnv1a_hex(const std::string& data) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x01000193u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// A page on 127.0.0.1 that the window must never navigate to; counts the connections it gets.
class AwayServer {
 public:
  AwayServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AwayServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      const char reply[] =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: close"
          "\r\n\r\naway!";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The page's files, compressed the way the build step does.
struct TestPage {
  std::vector<std::string> keys, types, data;
  std::vector<AssetEntry> entries;
  TestPage() {
    const std::string dir = std::string(KQ_SOURCE_DIR) + "/tests/shell/window_page/";
    for (const char* name : {"index.html", "frame.html", "test.js"}) {
      keys.push_back(std::string("/") + name);
      data.push_back(brotli(read_file(dir + name)));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      entries.push_back({keys[i], content_type_for(keys[i]),
                         {reinterpret_cast<const std::uint8_t*>(data[i].data()), data[i].size()}});
    }
    if (const AssetEntry* icon = find_asset(EMBEDDED_ASSETS, "/icon.png")) entries.push_back(*icon);
  }
};

// Answers calls from worker threads, as the asynchronous commands do.
class Workers {
 public:
  template <class F>
  void spawn(F&& job) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::forward<F>(job));
  }
  ~Workers() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct Observed {
  std::mutex mutex;
  std::map<std::string, std::string> reports;
  int must_not_run_calls = 0;
  int echo_calls = 0;
  std::vector<std::string> destroyed;
  std::string final_uri;
  std::string title;
  int width = 0, height = 0;
  int shrunk_width = 0, shrunk_height = 0;
  std::string x_geometry;
  bool has_min_hint = false;
  int min_hint_width = 0, min_hint_height = 0;
  bool has_icon = false;
  bool late_eval_failed = false;
};

class WindowTest : public ::testing::Test {
 protected:
  GtkWindow* toplevel() {
    GList* list = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = list; l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(list);
    return found;
  }

  // Main thread, after the page has finished: geometry checks, then the window is closed.
  void measure_and_close() {
    GtkWindow* win = toplevel();
    ASSERT_NE(win, nullptr);
    obs.title = gtk_window_get_title(win);
    gtk_window_get_size(win, &obs.width, &obs.height);
    obs.has_icon = gtk_window_get_icon(win) != nullptr;
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win)));
    obs.x_geometry = run_command("xdotool getwindowgeometry " + std::to_string(xid));
    obs.has_min_hint = testing::x11_min_size(win, obs.min_hint_width, obs.min_hint_height);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(win));
    obs.final_uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    // First a size above the minimum, then one below it: the second must stop at the minimum.
    stage = 1;
    g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) {
                       static_cast<WindowTest*>(self)->on_configure(GTK_WINDOW(w));
                       return FALSE;
                     }),
                     this);
    gtk_window_resize(win, 1000, 700);
  }

  void on_configure(GtkWindow* win) {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    if (stage == 1 && w == 1000 && h == 700) {
      stage = 2;
      gtk_window_resize(win, 400, 300);
    } else if (stage == 2 && !(w == 1000 && h == 700)) {
      stage = 3;
      obs.shrunk_width = w;
      obs.shrunk_height = h;
      g_idle_add(+[](gpointer w) -> gboolean {
        gtk_window_close(GTK_WINDOW(w));
        return G_SOURCE_REMOVE;
      }, win);
    }
  }

  bool handle(CommandRequest request);

  Observed obs;
  AwayServer away;
  Workers workers;
  GtkShell* shell = nullptr;
  int stage = 0;
  std::mutex echo_mutex;
  std::vector<CommandRequest> echo_held;
  std::optional<CommandRequest> late;  // answered after the window is gone
};

bool WindowTest::handle(CommandRequest request) {
  const std::string& cmd = request.command;
  if (cmd.starts_with("report/")) {
    const auto rest = cmd.substr(7);
    const auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    const std::string value = slash == std::string::npos ? "" : rest.substr(slash + 1);
    {
      std::lock_guard lock(obs.mutex);
      obs.reports[name] = value;
    }
    request.responder.json("null");
    if (name == "ready" || name == "eval") {
      const std::string script = name == "ready"
                                     ? "KQTEST.evalArrived()"
                                     : "KQTEST.navigate(" + std::to_string(away.port()) + ")";
      workers.spawn([this, script] {
        auto window = shell->find_window("main");
        if (window) (void)window->eval(script);
      });
    }
    if (name == "stayed" || name == "error") {
      g_idle_add(+[](gpointer self) -> gboolean {
        static_cast<WindowTest*>(self)->measure_and_close();
        return G_SOURCE_REMOVE;
      }, this);
    }
    return true;
  }
  if (cmd == "late") {
    late = std::move(request);
    return true;
  }
  if (cmd == "must_not_run") {
    ++obs.must_not_run_calls;
    request.responder.json("null");
    return true;
  }
  if (cmd == "echo") {
    // Hold every call until all 200 are in flight, then answer them in reverse from other threads.
    std::lock_guard lock(echo_mutex);
    ++obs.echo_calls;
    echo_held.push_back(std::move(request));
    if (echo_held.size() == 200) {
      auto held = std::make_shared<std::vector<CommandRequest>>(std::move(echo_held));
      echo_held.clear();
      for (int part = 0; part < 4; ++part) {
        workers.spawn([held, part] {
          for (int i = 199 - part; i >= 0; i -= 4) {
            auto& r = (*held)[static_cast<std::size_t>(i)];
            r.responder.json(r.args);
            r.responder.json("{\"i\":-1}");  // a second answer must be ignored
          }
        });
      }
    }
    return true;
  }
  if (cmd == "bytes6m") {
    workers.spawn([r = std::move(request)]() mutable { r.responder.bytes(pattern_bytes(kBigReply)); });
    return true;
  }
  if (cmd == "bytes0") {
    request.responder.bytes(std::string());
    return true;
  }
  if (cmd == "json") {
    request.responder.json("{\"text\":\"版本\",\"n\":[1,2.5,null]}");
    return true;
  }
  if (cmd == "drop") {
    workers.spawn([r = std::move(request)]() mutable { CommandRequest gone = std::move(r); });
    return true;
  }
  if (cmd == "fail") {
    request.responder.message("失败：测试");
    return true;
  }
  if (cmd == "twice") {
    request.responder.message("第一");
    request.responder.json("\"第二\"");
    return true;
  }
  return false;  // dropped unanswered: the shell refuses it as unknown
}

TEST_F(WindowTest, BridgeAnswersAndWindowLifecycle) {
  TestPage page;
  GtkShellOptions options;
  options.assets = page.entries;
  GtkShell gtk(options);
  shell = &gtk;
  gtk.set_invoke_handler([this](CommandRequest r) { return handle(std::move(r)); });
  bool setup_saw_window = false;
  gtk.set_setup_hook([&](Shell& s) { setup_saw_window = s.find_window("main") != nullptr; });
  gtk.set_window_destroyed_listener([this](const std::string& label) {
    obs.destroyed.push_back(label);
    // The window is gone: handles refuse and a late answer is dropped without harm.
    obs.late_eval_failed = shell->find_window("main") == nullptr;
    if (late) late->responder.json("null");
  });
  // Deadline for the whole exchange: a missing report must fail the test, not hang it.
  ASSERT_NE(away.port(), 0);
  const guint deadline = g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    ADD_FAILURE() << "the page did not finish in time";
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);

  auto status = gtk.run();
  g_source_remove(deadline);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(setup_saw_window);
  EXPECT_EQ(obs.destroyed, std::vector<std::string>{"main"});
  EXPECT_TRUE(obs.late_eval_failed);
  EXPECT_EQ(gtk.find_window("main"), nullptr);

  auto& r = obs.reports;
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["types"], "object,function");
  EXPECT_EQ(r["badkey"], "403," + std::string(kBadKeyMessage));
  EXPECT_EQ(r["badcall"], "400," + std::string(kBadCallMessage));
  EXPECT_EQ(obs.must_not_run_calls, 0);
  EXPECT_EQ(r["frame"], "undefined");
  EXPECT_EQ(r["open"], "true");
  const std::string big = pattern_bytes(kBigReply);
  EXPECT_EQ(r["bytes"], "true," + std::to_string(big.size()) + "," + fnv1a_hex(big));
  EXPECT_EQ(r["bytes0"], "true,0");
  EXPECT_EQ(obs.echo_calls, 200);
  EXPECT_EQ(r["echo"], "200");
  EXPECT_EQ(r["json"], "resolved:{\"text\":\"版本\",\"n\":[1,2.5,null]}");
  EXPECT_EQ(r["drop"], "rejected:" + dropped_message("drop"));
  EXPECT_EQ(r["fail"], "rejected:失败：测试");
  EXPECT_EQ(r["nope"], "rejected:" + not_found_message("nope"));
  EXPECT_EQ(r["twice"], "rejected:第一");
  EXPECT_EQ(r["eval"], "arrived");
  EXPECT_EQ(r["stayed"], "app://localhost/index.html");
  EXPECT_EQ(obs.final_uri, "app://localhost/index.html");
  EXPECT_EQ(away.connections(), 0);

  std::printf("measured in the page: %s\n", r["timing"].c_str());  // for the log, not checked
  EXPECT_EQ(obs.title, "Korvid Qeld - 高效影视聚合");
  EXPECT_EQ(obs.width, 1280);
  EXPECT_EQ(obs.height, 800);
  EXPECT_NE(obs.x_geometry.find("Geometry: 1280x800"), std::string::npos) << obs.x_geometry;
  // What a window manager is told, and what GTK itself does when asked for less.
  EXPECT_TRUE(obs.has_min_hint);
  EXPECT_EQ(obs.min_hint_width, 900);
  EXPECT_EQ(obs.min_hint_height, 600);
  EXPECT_EQ(obs.shrunk_width, 900);
  EXPECT_EQ(obs.shrunk_height, 600);
  EXPECT_TRUE(obs.has_icon);
}

// The real page from the embedded assets: it loads hls.js, asks for the version and the state through
// the bridge, and shows them: the version beside the brand and in the settings' about line, the state's
// settings applied and in their controls, its sources and history in their views.
TEST(RealPage, ShowsVersionAndStateFetchedThroughTheBridge) {
  GtkShell gtk;
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::string seen;
  std::vector<std::thread> threads;
  const std::string state =
      R"({"sources":[{"name":"a","api":"http://127.0.0.1:9/a/","format":"json","enabled":false,"label":"甲站",)"
      R"("group":"","weight":0},{"name":"b","api":"http://127.0.0.1:9/b/","format":"xml","enabled":false,)"
      R"("label":"乙站","group":"","weight":1}],"favorites":[],)"
      R"("history":[{"key":"a|7|第1集","source":"a","id":"7","name":"样片","remarks":"","line":"l1",)"
      R"("progress":0.5,"ts":1700000000000}],)"
      R"("settings":{"speed":1.25,"volume":0.5,"font_scale":1.25,"history":true},"parses":[]})";
  // Once the version is shown, opens the settings and then the history view, reads what they show and
  // hands it back through the bridge.
  const char* probe = R"JS((function () {
    function when(ready, then) {
      (function poll() { var v = ready(); if (v) then(v); else setTimeout(poll, 20); })();
    }
    var parts = [];
    when(function () { return window.KQ && KQ.state && document.getElementById('version').textContent; }, function (v) {
      parts.push(v, typeof window.Hls, document.documentElement.style.fontSize);
      location.hash = '#/settings';
      when(function () { return document.querySelector('#settings-about p'); }, function (about) {
        var rows = document.querySelectorAll('#settings-sources .source-row[data-name]');
        parts.push(about.textContent, document.getElementById('set-speed').value,
            document.getElementById('set-volume').value,
            Array.prototype.map.call(rows, function (r) { return r.getAttribute('data-name'); }).join(','));
        location.hash = '#/history';
        when(function () { return document.querySelector('#view-history .history-row .title'); }, function (t) {
          parts.push(document.querySelectorAll('#view-history .history-row').length + ' ' + t.textContent);
          window.__KQ_INTERNALS__.invoke('seen', {text: parts.join('|')});
        });
      });
    });
  })())JS";
  gtk.set_invoke_handler([&](CommandRequest r) {
    std::lock_guard lock(mutex);
    ++calls[r.command];
    if (r.command == "version") {
      r.responder.json("\"1.8.18\"");
    } else if (r.command == "get_state") {
      r.responder.json(state);
      threads.emplace_back([&gtk, probe] { (void)gtk.find_window("main")->eval(probe); });
    } else if (r.command == "seen") {
      seen = r.args;
      r.responder.json("null");
      g_idle_add(+[](gpointer) -> gboolean {
        GList* list = gtk_window_list_toplevels();
        for (GList* l = list; l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
        g_list_free(list);
        return G_SOURCE_REMOVE;
      }, nullptr);
    } else {
      return false;
    }
    return true;
  });
  const guint deadline = g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    ADD_FAILURE() << "the page did not show its state in time";
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  auto status = gtk.run();
  g_source_remove(deadline);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(calls["version"], 1);
  EXPECT_EQ(calls["get_state"], 1);
  EXPECT_NE(seen.find("v1.8.18|function|20px|Korvid Qeld 版本 1.8.18 · 高效影视聚合|1.25|0.5|a,b|1 样片"),
            std::string::npos)
      << seen;
}

// The first load of the page is no reload; a reload of the page is reported once, on the loop thread.
TEST(PageReload, OnlyALaterLoadOfThePageIsReported) {
  TestPage page;
  GtkShellOptions options;
  options.assets = page.entries;
  GtkShell gtk(options);
  std::atomic<int> loads{0};
  std::atomic<int> reloads{0};
  std::atomic<bool> reload_on_loop_thread{false};
  std::atomic<bool> first_report_after_load{false};
  std::thread asker;
  const std::thread::id loop_thread = std::this_thread::get_id();
  gtk.set_invoke_handler([&](CommandRequest r) {
    // The page's first report means it has loaded with its bridge: then it is reloaded, once.
    if (r.command.starts_with("report/types") && loads.fetch_add(1) == 0) {
      asker = std::thread([&gtk] { (void)gtk.find_window("main")->eval("location.reload()"); });
    }
    r.responder.json("null");
    return true;
  });
  gtk.set_page_reload_listener([&] {
    reload_on_loop_thread = std::this_thread::get_id() == loop_thread;
    if (reloads.fetch_add(1) > 0) return;
    first_report_after_load = loads.load() >= 1;
    g_timeout_add(300, +[](gpointer) -> gboolean {
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
      g_list_free(list);
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  const guint deadline = g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    ADD_FAILURE() << "the page was not reloaded in time";
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  auto status = gtk.run();
  g_source_remove(deadline);
  if (asker.joinable()) asker.join();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_GE(loads.load(), 1);
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_TRUE(first_report_after_load) << "the first load was reported as a reload";
  EXPECT_TRUE(reload_on_loop_thread);
}

// request_exit from another thread ends the loop with that status, without a closed window.
TEST(RequestExit, EndsTheLoopWithTheStatus) {
  GtkShell gtk;
  std::thread asker;
  std::vector<std::string> destroyed;
  gtk.set_window_destroyed_listener([&](const std::string& l) { destroyed.push_back(l); });
  gtk.set_setup_hook([&](Shell& s) { asker = std::thread([&s] { s.request_exit(5); }); });
  auto status = gtk.run();
  asker.join();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(*status, 5);
  EXPECT_TRUE(destroyed.empty());
}

// An X server of the test's own when none is given (CI runs without one).
class Xvfb {
 public:
  bool start() {
    if (std::getenv("DISPLAY")) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The server goes when this test does, even when it crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace
}  // namespace kq::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A crash inside GTK or WebKit would otherwise leave no trace in the test log.
  signal(SIGSEGV, +[](int sig) {
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    signal(sig, SIG_DFL);
    raise(sig);
  });
  int rc = 1;
  {
    kq::shell::Xvfb xvfb;
    if (!xvfb.start()) {
      std::fprintf(stderr, "cannot start Xvfb\n");
      return 1;
    }
    rc = RUN_ALL_TESTS();
  }
  // WebKit's own threads are still alive: leave without static destructors.
  kq::shell::exit_process(rc);
}
