// Crash safety of the save: a child process runs state commands and reports each answered one; it is
// killed (SIGKILL) at varying points, and the state file must then always load, without the guard,
// holding every change that had been answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "store/commands.h"
#include "store/helpers.h"

namespace kq::store {
namespace {

using testing::DataFolder;

// The counter of the last committed change, kept as the name of the only parse API.
std::uint32_t counter_of(const AppState& state) {
  return state.parses.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(state.parses.front().name));
}

[[noreturn]] void run_child(const std::filesystem::path& state_file, int ack_fd) {
  StateStore store(state_file);
  open_store(store);
  if (store.read_storage_error()) _exit(2);
  std::uint32_t n = counter_of(store.snapshot_state());
  for (;;) {
    ++n;
    const Status answer = set_parses(store, {ParseApi{std::to_string(n), "http://p/?v={url}", true, 0}});
    if (!answer.ok()) _exit(3);
    if (::write(ack_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
}

TEST(CrashSafety, KilledDuringSavesTheFileAlwaysLoadsWithEveryAnsweredChange) {
  DataFolder folder;
  std::mt19937 random(20261219);
  std::uint32_t last_acked = 0;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_child(folder.state_file(), fds[1]);
    }
    ::close(fds[1]);
    // Let a varying number of commands be answered, then kill the child in the middle of the next ones.
    const int wanted = static_cast<int>(random() % 8);
    std::uint32_t n = 0;
    for (int got = 0; got < wanted && ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n); ++got) {
      last_acked = n;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last_acked = n;
    ::close(fds[0]);

    StateStore reader(folder.state_file());
    const AppState loaded = reader.load_state();
    ASSERT_FALSE(reader.read_storage_error().has_value()) << "round " << round << ": " << *reader.read_storage_error();
    const std::uint32_t counter = counter_of(loaded);
    ASSERT_GE(counter, last_acked) << "round " << round << ": an answered change was lost";
    ASSERT_LE(counter, last_acked + 1) << "round " << round;
    last_acked = counter;  // the in-flight change may have landed; the next child continues from it
  }
  EXPECT_GT(last_acked, 0u);
}

}  // namespace
}  // namespace kq::store
