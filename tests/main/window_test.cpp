// The program in a real window under Xvfb: the diagnostics snapshots reach a collector of the test's
// own on 127.0.0.1:9920 only when KORVIDQELD_DIAG is set, and closing the window ends the process
// with status 0. Starts its own Xvfb when no display is set.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "diag_collector.h"
#include "json/parse.h"
#include "platform/helpers.h"
#include "x_client.h"

extern char** environ;

namespace kq::main::testing {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(KQ_BINARY_DIR) + "/src/main/korvidqeld";

const std::vector<std::string> kSnapshotMembers = {"href", "ready", "title", "bodyLen",
                                                   "text", "internals", "invoke", "bg"};

void expect_snapshot(const CollectedRequest& post, std::size_t index) {
  SCOPED_TRACE("snapshot " + std::to_string(index + 1) + ": " + post.body);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/__diag");
  EXPECT_EQ(post.content_type, "application/json");
  Result<json::Value> v = json::parse(post.body);
  ASSERT_TRUE(v.ok()) << v.message();
  ASSERT_TRUE(v->is_object());
  std::vector<std::string> keys;
  for (const json::Member& m : v->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, kSnapshotMembers);
  ASSERT_EQ(keys.size(), kSnapshotMembers.size());
  const auto text_of = [&](const char* key) {
    const json::Value* m = v->find(key);
    return m && m->is_string() ? m->as_string() : std::string("<not a string>");
  };
  EXPECT_EQ(text_of("internals"), "object");
  EXPECT_EQ(text_of("invoke"), "function");
  EXPECT_NE(text_of("text").find("1.8.18"), std::string::npos);
  EXPECT_EQ(text_of("title"), "Korvid Qeld - 高效影视聚合");
  EXPECT_EQ(text_of("ready"), "complete");
  EXPECT_TRUE(v->find("bodyLen")->is_number());
}

struct DiagCase {
  const char* what;
  std::optional<std::string> variable;  // KORVIDQELD_DIAG; nullopt: unset
  std::size_t expected_posts;
};

class WindowTest : public ::testing::TestWithParam<DiagCase> {};

TEST_P(WindowTest, SnapshotsArriveOnlyWithTheVariableAndClosingEndsWithStatusZero) {
  const DiagCase& c = GetParam();
  DiagCollector collector;
  ASSERT_TRUE(collector.listening()) << "port 9920 is taken";
  platform::testing::TempDir data;
  XClient x;
  ASSERT_TRUE(x.ok());

  ChildProcess program;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(program.start(kProgram, {{"LOCALAPPDATA", data.path().string()}, {"KORVIDQELD_DIAG", c.variable}}));
  std::optional<XClient::WindowId> window = x.window_of(program.pid(), 20s);
  ASSERT_TRUE(window) << "no window";

  if (c.expected_posts > 0) {
    EXPECT_TRUE(collector.wait_for_posts(c.expected_posts, 30s));
  }
  // The probe ends about 9 s after the window; nothing may come after that.
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now() + 2500ms, started + 10s));
  const std::vector<CollectedRequest> posts = collector.posts();
  ASSERT_EQ(posts.size(), c.expected_posts);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    expect_snapshot(posts[i], i);
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(posts[i].arrived - started);
    std::printf("snapshot %zu arrived %lld ms after the start\n", i + 1, static_cast<long long>(at.count()));
  }
  if (c.expected_posts == 0) {
    EXPECT_EQ(collector.preflights(), 0u);
  }

  x.send_close(*window);
  std::optional<ChildExit> end = program.wait(20s);
  ASSERT_TRUE(end) << "the program did not end after its window was closed";
  EXPECT_TRUE(end->exited) << "signal " << end->code;
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "KorvidQeld"));
}

INSTANTIATE_TEST_SUITE_P(Diag, WindowTest,
                         ::testing::Values(DiagCase{"empty", std::string(), 3}, DiagCase{"set", std::string("1"), 3},
                                           DiagCase{"unset", std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// An X server of the test's own when none is given.
class Xvfb {
 public:
  bool start() {
    if (std::getenv("DISPLAY")) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                          nullptr};
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
      char ch;
      if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
      number += ch;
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
}  // namespace kq::main::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kq::main::testing::Xvfb xvfb;
  if (!xvfb.start()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
