// The application context, the context thread and the diagnostics probe's hook (with a headless shell).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/app_config.h"
#include "main/diag_probe.h"
#include "main/startup.h"
#include "main/version.h"
#include "platform/helpers.h"
#include "shell/assets.h"
#include "shell/headless_shell.h"

namespace kq::main {
namespace {

// Builds the context from the embedded assets and checks the values that the shell takes from it.
TEST(AppContextTest, CarriesTheWindowThePagesAndTheVersion) {
  Result<AppContext> context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.message();
  const AppConfig& c = context->config;
  EXPECT_EQ(c.version, APP_VERSION);
  EXPECT_EQ(c.product_name, "Korvid Qeld");
  EXPECT_EQ(c.identifier, "com.korvid.qeld");
  EXPECT_EQ(c.package_name, "korvidqeld");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Korvid Qeld - 高效影视聚合");
  EXPECT_EQ(c.window.page, "/index.html");
  EXPECT_EQ(std::vector<int>({c.window.width, c.window.height, c.window.min_width, c.window.min_height}),
            std::vector<int>({1280, 800, 900, 600}));
  EXPECT_TRUE(context->has_icon);
  const shell::GtkShellOptions options = context->shell_options();
  EXPECT_EQ(options.window.icon, "/icon.png");
  // Compares addresses, not contents: the options must refer to the embedded table itself and not
  // to a copy.
  EXPECT_EQ(options.assets.data(), shell::EMBEDDED_ASSETS.data());
  EXPECT_EQ(main_window_pattern(), "main");
}

// Asset sets made here: a missing or broken first page fails the build, a broken icon only drops it.
TEST(AppContextTest, FirstPageIsRequiredAndTheIconIsNot) {
  const shell::AssetEntry* page = shell::find_asset(shell::EMBEDDED_ASSETS, "/index.html");
  const shell::AssetEntry* icon = shell::find_asset(shell::EMBEDDED_ASSETS, "/icon.png");
  const shell::AssetEntry* script = shell::find_asset(shell::EMBEDDED_ASSETS, "/app.js");
  // The entries below dereference all three pointers, so a missing asset has to stop the test
  // here.
  ASSERT_TRUE(page && icon && script);
  static const std::uint8_t kGarbage[] = {0xff, 0x00, 0x13};
  const shell::AssetEntry broken_page{"/index.html", page->content_type, kGarbage};
  // Takes the script's stored data under the icon's key, so the failure comes from the image check
  // and not from decoding.
  const shell::AssetEntry not_png{"/icon.png", icon->content_type, script->data};  // decodes, not a PNG
  const shell::AssetEntry broken_icon{"/icon.png", icon->content_type, kGarbage};
  struct Case {
    const char* what;
    std::vector<shell::AssetEntry> assets;  // sorted by key
    bool builds;
    bool has_icon;
  };
  // "/icon.png" sorts before "/index.html" because 'c' comes before 'n', so the icon stands first
  // wherever both are present.
  const std::vector<Case> cases = {
      {"all", {*icon, *page}, true, true},
      {"no icon", {*page}, true, false},
      {"icon not a png", {not_png, *page}, true, false},
      {"broken icon", {broken_icon, *page}, true, false},
      {"no page", {*icon}, false, false},
      {"broken page", {*icon, broken_page}, false, false},
  };
  for (const Case& c : cases) {
    Result<AppContext> context = build_app_context(c.assets);
    ASSERT_EQ(context.ok(), c.builds) << c.what;
    if (!context) {
      // The message must name the page, so that a failed start tells which asset is at fault.
      EXPECT_NE(context.message().find("/index.html"), std::string::npos) << context.message();
      continue;
    }
    EXPECT_EQ(context->has_icon, c.has_icon) << c.what;
    // A dropped icon must also leave the shell's icon path empty, or the shell would be told to
    // load an unusable asset.
    EXPECT_EQ(context->shell_options().window.icon.empty(), !c.has_icon) << c.what;
  }
}

TEST(AppContextTest, ContextThreadBuildsTheSameContext) {
  Result<AppContext> on_thread = run_context_thread();
  ASSERT_TRUE(on_thread.ok()) << on_thread.message();
  EXPECT_EQ(on_thread->config.version, APP_VERSION);
  EXPECT_TRUE(on_thread->has_icon);
}

// The builder runs on a thread of its own whose stack is 8 MiB, and its failure comes back.
TEST(AppContextTest, ContextThreadHasAnEightMebibyteStack) {
  // Stays 0 if the thread's attributes can't be read, which makes the size check at the end fail.
  std::size_t stack = 0;
  std::thread::id builder_thread;
  // The lambda writes to this test's locals by reference. They can be read afterwards because the
  // call returns the builder's own result, so the builder has finished by then.
  Result<AppContext> r = run_context_thread([&]() -> Result<AppContext> {
    builder_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return make_error("kaputt");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "kaputt");
  EXPECT_NE(builder_thread, std::this_thread::get_id());
  // 8 * 1024 * 1024 = 8388608.
  EXPECT_EQ(stack, std::size_t{8388608});
}

TEST(AppContextDeathTest, BuildFailureEndsTheProcessAbnormallyWithItsReason) {
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its stderr,
  // so the abort doesn't end the test program.
  EXPECT_EXIT(build_context_or_abort([]() -> Result<AppContext> { return make_error("页面丢失"); }),
              ::testing::KilledBySignal(SIGABRT), "启动失败: 页面丢失");
  EXPECT_TRUE(build_context_or_abort().has_icon);
}

// Collects what the headless window was asked to evaluate.
class ScriptLog {
 public:
  void add(const std::string& script) {
    // Scripts are added while another thread may be waiting in wait_for, so both hold the mutex.
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    changed_.notify_all();
  }
  // Waits until `n` scripts arrived or the limit passed.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Running out of time is not an error: the caller gets a copy of what has arrived so far and
    // judges the count itself.
    changed_.wait_for(lock, limit, [&] { return scripts_.size() >= n; });
    return scripts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
};

// Short delays, so that all evaluations fit well within the watch times used below.
constexpr DiagTiming kFast{std::chrono::milliseconds(30), std::chrono::milliseconds(20)};

// Runs a headless shell whose setup hook is setup_app; ends the loop after `watch`.
std::vector<std::string> scripts_with(const std::optional<std::string>& variable, std::chrono::milliseconds watch) {
  // Declared first and so destroyed last: the variable keeps its test value until the shell is
  // gone.
  platform::testing::ScopedEnv env;
  env.set(kDiagVariable, variable);
  ScriptLog log;
  shell::HeadlessShell shell([](std::uint64_t, const shell::Reply&) {},
                             [&log](const std::string& script) { log.add(script); });
  // Started inside the setup hook but declared out here, so that it can be joined after the loop
  // has ended.
  std::thread ender;
  shell.set_setup_hook([&](shell::Shell& s) {
    setup_app(s, kFast);
    ender = std::thread([&] {
      // With three scripts the count never reaches four and the wait lasts for all of `watch`; a
      // fourth ends it early and then fails the caller's count.
      log.wait_for(4, watch);  // a fourth would be a fault: wait the whole time
      shell.end_input();
    });
  });
  Result<int> status = shell.run();
  // The thread uses log and shell by reference, so it must end before either is destroyed.
  ender.join();
  EXPECT_TRUE(status.ok());
  // A count of 0 is met at once, so this just takes a copy of the log.
  return log.wait_for(0, std::chrono::milliseconds(0));
}

TEST(DiagProbeTest, VariableSetEvenEmptyEvaluatesTheScriptThreeTimes) {
  // The value plays no part, only its presence: even "off" turns the probe on.
  for (const std::string value : {"", "1", "off"}) {
    std::vector<std::string> scripts = scripts_with(value, std::chrono::milliseconds(1500));
    ASSERT_EQ(scripts.size(), 3u) << "KORVIDQELD_DIAG=" << value;
    for (const std::string& s : scripts) EXPECT_EQ(s, DIAG_PROBE_SCRIPT);
  }
}

TEST(DiagProbeTest, WithoutTheVariableNothingIsEvaluated) {
  EXPECT_TRUE(scripts_with(std::nullopt, std::chrono::milliseconds(500)).empty());
}

TEST(DiagProbeTest, VariableThatIsNotUtf8CountsAsUnset) {
  // The bytes 0xff and 0xfe never occur in UTF-8.
  EXPECT_TRUE(scripts_with(std::string("\xff\xfe"), std::chrono::milliseconds(500)).empty());
}

// The window gone before the evaluations: they fail quietly and the thread ends.
TEST(DiagProbeTest, ProbeOnAWindowThatIsGoneEndsQuietly) {
  // Declared outside the block so that the window object outlives its shell.
  std::shared_ptr<shell::Window> window;
  {
    shell::HeadlessShell shell([](std::uint64_t, const shell::Reply&) {});
    shell.set_setup_hook([&](shell::Shell& s) {
      window = s.find_window("main");
      // Ends the input from within the hook, so run returns without a second thread.
      static_cast<shell::HeadlessShell&>(s).end_input();
    });
    ASSERT_TRUE(shell.run().ok());
  }
  ASSERT_TRUE(window);
  // Makes sure the window really refuses scripts, or the probe below would not meet the failure it
  // is meant to.
  ASSERT_FALSE(window->eval("1").ok());
  std::thread probe([w = window] { run_diag_probe(w, kFast); });
  probe.join();
  // The test's own pointer is the last one: neither the ended probe nor the destroyed shell still
  // holds the window.
  EXPECT_EQ(window.use_count(), 1);
}

}  // namespace
}  // namespace kq::main
