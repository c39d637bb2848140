// The Linux apply script on its own, on a temporary tree whose paths hold the characters a shell
// would otherwise read: the program replaced by rename with mode 755 and started, the wait for a live
// old process, the fallback after 15 tries, the script deleting itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_write.h"
#include "update/apply.h"

// Each test gets a fresh temporary tree from the fixture, holding the script written from APPLY_SH
// and a new file that is itself a small shell program. run_script starts the script, reap waits
// for it to end, and then the tree is examined. The started program outlives the script, so its
// traces are polled for with wait_until. KQ_MARKER reaches it through the inherited environment
// and tells it where to write them.
extern char** environ;

namespace kq::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder name holding blanks, quotes, '$', a backquote, a newline, '%' and a leading '-'.
const std::string kAwkwardName = "-odd 'q' \"dq\" $HOME `id` 50%off\nline";

// A file that does not exist reads as empty text, which the polling loops use to wait for one to
// appear.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_program(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement. Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms(0755));
}

// A program that appends the path it was started by to the marker file.
std::string marker_program(const std::string& label) {
  // The marker is appended to, so a program started twice would leave two lines and fail the exact
  // comparisons. $0 is expanded when the program runs and shows which copy was started.
  return "#!/bin/sh\nprintf '%s %s\\n' '" + label + "' \"$0\" >> \"$KQ_MARKER\"\n";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline. It also means that a limit of 0 ms still checks once.
  return done();
}

// The arguments are taken by value because argv needs writable characters that stay alive during
// the call. posix_spawn does not search PATH, so the first argument has to be a full path. The
// answer is -1 when nothing was started.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The exit status of a child, waiting at most `limit`; -1 when it did not end in time.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  int result = -1;
  // waitpid gives 0 while the child still runs, so polling goes on. The value kept is the raw wait
  // status: 0 means a normal exit with code 0, while a child killed by a signal gives something
  // else.
  wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid && (result = status, true); }, limit);
  return result;
}

class ApplyScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kq-script-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / kAwkwardName;
    fs::create_directories(folder_);
    marker_ = root_ / "marker";
    ::setenv("KQ_MARKER", marker_.c_str(), 1);
    script_ = folder_ / "apply.sh";
    ASSERT_TRUE(platform::replace_file_atomically(script_, "apply.sh.tmp", APPLY_SH));
    new_file_ = folder_ / "-new $x `y` 'z'.bin";
    write_program(new_file_, marker_program("new"));
  }
  void TearDown() override {
    ::unsetenv("KQ_MARKER");
    // A test may leave a folder with mode 0555, and its entries could not be deleted by an
    // ordinary user. Owner rights are therefore given back throughout the tree before it is
    // removed.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // A process id that has ended and been reaped.
  static std::uint32_t gone_pid() {
    pid_t pid = spawn({"/bin/true"});
    // Without this the process would remain as a zombie and its id would still be listed.
    reap(pid, 10s);
    return static_cast<std::uint32_t>(pid);
  }

  pid_t run_script(const fs::path& program, std::uint32_t old_pid, const std::string& pause) {
    Result<pid_t> started = start_apply_script({script_, new_file_, program, old_pid, pause});
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; a failed start
    // is reported and gives -1.
    EXPECT_TRUE(started) << started.message();
    return started ? *started : -1;
  }

  // The marker lies in root_ and not in folder_, so it does not disturb the count of files left
  // beside the program.
  fs::path root_, folder_, marker_, script_, new_file_;
};

TEST_F(ApplyScript, ReplacesTheProgramByRenameWithMode755AndStartsIt) {
  const fs::path program = folder_ / "-target `prog` $HOME 100%";
  write_program(program, marker_program("old"));
  struct stat old_st {};
  ASSERT_EQ(::stat(program.c_str(), &old_st), 0);

  const pid_t script = run_script(program, gone_pid(), "0.05");
  ASSERT_EQ(reap(script, 20s), 0);

  EXPECT_EQ(read_file(program), marker_program("new"));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A rename puts another file in place of the old one, and as both exist at that moment their
  // inode numbers differ. Writing into the old file would have kept its number.
  EXPECT_NE(st.st_ino, old_st.st_ino) << "replaced by a rename, not written in place";
  // The script's end does not mean that the program has written its line yet, so this waits for
  // it.
  ASSERT_TRUE(wait_until([&] { return !read_file(marker_).empty(); }, 10s));
  EXPECT_EQ(read_file(marker_), "new " + program.string() + "\n") << "the program at its usual place was started";
  EXPECT_FALSE(fs::exists(script_)) << "the script deletes itself";
  EXPECT_TRUE(fs::exists(new_file_)) << "the new file stays";
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename().string());
  // What remains is the program and the new file; the script has already removed itself.
  EXPECT_EQ(left.size(), 2u) << "no temporary file is left beside the program";
}

TEST_F(ApplyScript, WaitsWhileTheOldProcessLives) {
  const fs::path program = folder_ / "prog";
  write_program(program, marker_program("old"));
  const pid_t old = spawn({"/bin/sleep", "60"});
  ASSERT_GT(old, 0);
  const pid_t script = run_script(program, static_cast<std::uint32_t>(old), "0.2");

  // Spans about three pauses of 0.2 s, so the script has had several chances to replace the
  // program too early.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(read_file(program), marker_program("old")) << "replaced while the old process still ran";
  // With a limit of 0 ms this is a single check that does not wait, and -1 means the script is
  // still running.
  EXPECT_EQ(reap(script, 0ms), -1) << "the script ended while the old process still ran";

  ::kill(old, SIGKILL);
  reap(old, 10s);
  ASSERT_EQ(reap(script, 20s), 0);
  EXPECT_EQ(read_file(program), marker_program("new"));
  ASSERT_TRUE(wait_until([&] { return !read_file(marker_).empty(); }, 10s));
  EXPECT_EQ(read_file(marker_), "new " + program.string() + "\n");
}

TEST_F(ApplyScript, AnEndedOldProcessNotYetReapedCountsAsGone) {
  // The old program's parent may reap it late: a process that has ended no longer runs.
  const fs::path program = folder_ / "prog";
  write_program(program, marker_program("old"));
  const pid_t old = spawn({"/bin/true"});
  ASSERT_GT(old, 0);
  const std::string status_file = "/proc/" + std::to_string(old) + "/status";
  // The child has ended but stays a zombie until this process waits for it. Its id then still
  // exists, so a script that only asked whether the id exists would take it for alive.
  ASSERT_TRUE(wait_until([&] { return read_file(status_file).find("zombie") != std::string::npos; }, 10s));
  const pid_t script = run_script(program, static_cast<std::uint32_t>(old), "0.05");
  ASSERT_EQ(reap(script, 20s), 0);
  // Reaped only now, so that the old process was a zombie for the whole run of the script.
  reap(old, 10s);
  EXPECT_EQ(read_file(program), marker_program("new")) << "the program was not replaced";
  ASSERT_TRUE(wait_until([&] { return !read_file(marker_).empty(); }, 10s));
  EXPECT_EQ(read_file(marker_), "new " + program.string() + "\n");
}

TEST_F(ApplyScript, StartsTheNewFileAfterFifteenFailedTries) {
  struct Row {
    std::string what;
    bool needs_non_root;
    std::function<fs::path()> make_program;  // a program whose folder cannot take the new file
  };
  const fs::path blocked = root_ / "read-only";
  const std::vector<Row> rows = {
      {"the program's folder is a file", false,
       [&] {
         std::ofstream(root_ / "not-a-folder") << "x";
         return root_ / "not-a-folder" / "prog";
       }},
      {"the program's folder is read-only", true,
       [&] {
         fs::create_directories(blocked);
         write_program(blocked / "prog", marker_program("old"));
         fs::permissions(blocked, fs::perms(0555));
         return blocked / "prog";
       }},
  };
  for (const Row& row : rows) {
    if (row.needs_non_root && ::geteuid() == 0) continue;  // root writes into a read-only folder
    SCOPED_TRACE(row.what);
    // The marker of the row before would satisfy the wait at once, so it is removed first.
    fs::remove(marker_);
    // The previous run deleted the script, so each row writes it anew.
    ASSERT_TRUE(platform::replace_file_atomically(script_, "apply.sh.tmp", APPLY_SH));
    const fs::path program = row.make_program();
    const auto start = std::chrono::steady_clock::now();
    const pid_t script = run_script(program, gone_pid(), "0.02");
    ASSERT_EQ(reap(script, 30s), 0);
    // 15 tries have 14 pauses between them, so with 0.02 s each the script needs at least 280 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14 * 20ms) << "fewer than 15 tries";
    ASSERT_TRUE(wait_until([&] { return !read_file(marker_).empty(); }, 10s));
    EXPECT_EQ(read_file(marker_), "new " + new_file_.string() + "\n") << "the new file itself was started";
    EXPECT_FALSE(fs::exists(script_));
  }
}

TEST_F(ApplyScript, TheStartedProgramIgnoresNoSignal) {
  // A program started in the background of a script would begin with SIGINT and SIGQUIT ignored.
  struct Row {
    std::string what;
    bool program_folder_usable;
  };
  for (const Row& row : std::vector<Row>{{"the installed program", true}, {"the fallback to the new file", false}}) {
    SCOPED_TRACE(row.what);
    const fs::path report = marker_.string() + ".signals";
    fs::remove(report);
    ASSERT_TRUE(platform::replace_file_atomically(script_, "apply.sh.tmp", APPLY_SH));
    // The program reports its own mask of ignored signals. Ignored signals stay ignored across
    // exec, so the mask shows what the script passed on.
    write_program(new_file_, "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > \"$KQ_MARKER.signals\"\n");
    const fs::path program = row.program_folder_usable ? folder_ / "prog" : root_ / "no-such-folder" / "prog";
    if (row.program_folder_usable) write_program(program, marker_program("old"));
    const pid_t script = run_script(program, gone_pid(), "0.02");
    ASSERT_EQ(reap(script, 30s), 0);
    // Waits for the line end, so a half-written report is never parsed.
    ASSERT_TRUE(wait_until([&] { return read_file(report).ends_with("\n"); }, 10s));
    // The mask follows the label as hexadecimal digits, and stoull skips the blank space between
    // them.
    const std::uint64_t ignored = std::stoull(read_file(report).substr(std::string("SigIgn:").size()), nullptr, 16);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
      // Signal n has bit n - 1. SIGINT is 2 and SIGQUIT is 3, so a mask ending in 6 would mean
      // that both are ignored.
      EXPECT_EQ((ignored >> (sig - 1)) & 1, 0u) << "signal " << sig << " ignored: " << read_file(report);
    }
  }
}

TEST_F(ApplyScript, InheritsNoDescriptorButStreamsOnDevNull) {
  // A descriptor that this process leaves inheritable must reach neither the script nor what it starts.
  const fs::path canary = root_ / "leaked-canary";
  std::ofstream(canary) << "x";
  const int leaked = ::open(canary.c_str(), O_RDONLY);  // without O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  // The listing shows the target of each descriptor, so a leaked one would appear with the
  // canary's file name.
  write_program(new_file_, "#!/bin/sh\nls -l /proc/$$/fd > \"$KQ_MARKER.fds\"\n");
  const fs::path program = folder_ / "prog";
  write_program(program, marker_program("old"));
  // The descriptor has to be open while the script is started, since that is when it could be
  // inherited; it may be closed right after.
  const pid_t script = run_script(program, gone_pid(), "0.05");
  ::close(leaked);
  ASSERT_EQ(reap(script, 20s), 0);
  const fs::path fds = marker_.string() + ".fds";
  ASSERT_TRUE(wait_until([&] { return read_file(fds).find(" 2 -> ") != std::string::npos; }, 10s));
  const std::string listing = read_file(fds);
  EXPECT_EQ(listing.find("leaked-canary"), std::string::npos) << listing;
  // (The shell keeps its own script open and may park a copy of a stream while it redirects one.)
  for (const char* stream : {" 0 -> /dev/null", " 2 -> /dev/null"}) {
    EXPECT_NE(listing.find(stream), std::string::npos) << stream << " in\n" << listing;
  }
}

}  // namespace
}  // namespace kq::update
