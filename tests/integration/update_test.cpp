// Self-update end to end in a process of its own: the command driver checks the loopback release
// service, downloads and verifies a small program over TLS, applies it and exits with status 0; the
// apply script replaces the installed program by rename and starts it, inheriting no descriptor.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "driver_session.h"
#include "fakes/release_service.h"
#include "json/write.h"

namespace kq::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an error. The callers rely on this: the
// marker counts as not yet written while it reads empty, and a process that ends during the /proc
// scan is passed over.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The asset name carries this value, so the release offers a file for the machine the test runs
// on: x86_64 gives KorvidQeld-1.9.0-linux-x86_64.
std::string machine_name() {
  struct utsname names {};
  ::uname(&names);
  return names.machine;
}

// Polls about every 20 ms on the steady clock. The check after the loop counts a condition that
// came true during the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The one child of this process that runs the driver.
pid_t driver_pid() {
  DIR* proc = ::opendir("/proc");
  pid_t found = -1;
  // If /proc cannot be opened the loop does not run and the result stays -1, which the caller
  // tests for.
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    // Names that do not start with a number, such as "self", become 0 here and are skipped, so
    // what follows sees process directories.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ", which leaves the state and then the parent: "4242 (korvidqeld-upd) S 4100 ..."
    // gives S and 4100.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The needle has no closing parenthesis, so it matches the start of a name. That matters
    // because Linux cuts the name in stat to 15 characters.
    if (parent == ::getpid() && stat.find("(korvidqeld-upd") != std::string::npos) found = pid;
  }
  if (proc) ::closedir(proc);
  return found;
}

// The descriptors of a process (above the standard streams) that are not close-on-exec, with what
// they point at.
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> open;
  const std::string base = "/proc/" + std::to_string(pid);
  for (const auto& e : fs::directory_iterator(base + "/fdinfo")) {
    const int fd = std::atoi(e.path().filename().c_str());
    if (fd <= 2) continue;
    std::istringstream info(read_file(e.path()));
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    // The kernel prints the flags in octal, hence base 8. They stay empty when the descriptor was
    // closed between listing and reading, and such an entry is skipped.
    if (flags.empty() || (std::stoul(flags, nullptr, 8) & O_CLOEXEC)) continue;
    std::error_code ec;
    // The error code overload keeps a vanished link from throwing. An inherited descriptor keeps
    // its number and target, so the same text comes out for parent and child and the two lists can
    // be compared.
    open.push_back(std::to_string(fd) + " -> " + fs::read_symlink(base + "/fd/" + std::to_string(fd), ec).string());
  }
  return open;
}

// Gives each test its own temporary directory with a data folder and an installed program. The
// program path holds spaces, an apostrophe and "$1", so a shell script reaches the right file only
// if it quotes the path properly.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kq-selfupdate-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "Korvid Qeld's apps");
    installed_ = root_ / "Korvid Qeld's apps" / "Korvid Qeld $1.AppImage";
    std::ofstream(installed_) << "the old version";
    fs::permissions(installed_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path installed_;
};

// The steps build on each other in one driver session: the check supplies the address for the
// download, the download supplies the path to apply, and a successful apply ends the driver. Calls
// that need a live driver must therefore come before that apply.
TEST_F(SelfUpdate, CheckDownloadApplyReplacesTheProgramAndStartsIt) {
  auto identity = fakes::TlsIdentity::create();
  ASSERT_TRUE(identity) << identity.message();
  fakes::ReleaseService service(*identity);
  const std::string program = read_file(KQ_MARKER_PROGRAM);
  // read_file gives an empty string on failure, so this stops a missing marker program from being
  // published as an empty asset.
  ASSERT_GT(program.size(), 100u);
  const std::string asset = "KorvidQeld-1.9.0-linux-" + machine_name();
  fakes::FakeRelease release;
  release.body = "Linux: " + asset + "\n";
  // The first asset is for another platform, so the check has to pick the one matching this
  // machine and not simply the first in the list.
  release.assets = {{"KorvidQeld-1.9.0.exe", "MZ", ""}, {asset, program, ""}};
  service.publish(release);

  // A descriptor handed down without close-on-exec: the driver holds it, the script must not.
  const fs::path canary = root_ / "inherited-canary";
  std::ofstream(canary) << "x";
  // Opened without O_CLOEXEC and closed only after the driver has started, so the driver receives
  // a copy.
  const int inherited = ::open(canary.c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);

  const fs::path marker = root_ / "marker";
  EnvChanges env = driver_env(root_ / "data");
  env["KQ_TEST_CA_FILE"] = identity->ca_file();
  env["KQ_TEST_RELEASE_BASE"] = service.base();
  env["APPIMAGE"] = installed_.string();
  env["KQ_UPDATE_MARKER"] = marker.string();
  // Must be taken while the canary is still open and before the driver starts; otherwise
  // descriptors the driver merely inherited would look like its own.
  const std::vector<std::string> handed_down = inheritable_descriptors(::getpid());
  DriverSession driver;
  ASSERT_TRUE(driver.start(env));
  ::close(inherited);

  std::optional<Answer> info = driver.call("update_check");
  ASSERT_TRUE(info && info->kind == Answer::Kind::ok) << describe(info);
  ASSERT_EQ(info->ok.find("asset_name")->as_string(), asset) << info->ok_text;
  EXPECT_TRUE(info->ok.find("has_update")->as_bool());
  const std::string url = info->ok.find("asset_url")->as_string();
  const std::string args = "{\"url\":" + compact(json::Value(url)) + ",\"name\":" + compact(json::Value(asset)) +
                           ",\"size\":" + std::to_string(program.size()) + ",\"md5\":null}";
  std::optional<Answer> path = driver.call("update_download", args);
  ASSERT_TRUE(path && path->kind == Answer::Kind::ok) << describe(path);
  const fs::path downloaded = path->ok.as_string();
  EXPECT_EQ(downloaded, root_ / "data" / "KorvidQeld" / "update" / asset);
  std::optional<Answer> state = driver.call("update_download_state");
  ASSERT_TRUE(state && state->kind == Answer::Kind::ok) << describe(state);
  EXPECT_EQ(state->ok.find("phase")->as_string(), "ready");

  // Every descriptor the driver opened itself is close-on-exec (sockets of the finished download too);
  // what it holds otherwise came from this process.
  const pid_t pid = driver_pid();
  ASSERT_GT(pid, 0);
  for (const std::string& fd : inheritable_descriptors(pid)) {
    EXPECT_TRUE(std::find(handed_down.begin(), handed_down.end(), fd) != handed_down.end())
        << "the driver opened an inheritable descriptor: " << fd;
  }

  // Applying the installed program onto itself must be refused with an error saying that the
  // update file is the same as the current program. The refusal must also leave the driver
  // running, since the next call uses the same session.
  std::optional<Answer> other = driver.call("update_apply", "{\"path\":" + compact(json::Value(installed_.string())) + "}");
  ASSERT_TRUE(other && other->kind == Answer::Kind::err) << describe(other);
  EXPECT_EQ(other->text, "更新文件与当前程序相同");

  // Taken before the request, so the measured time covers the call as well as the delay and the
  // lower bound cannot fail because of a slow answer.
  const auto asked = Clock::now();
  std::optional<Answer> applied = driver.call("update_apply", "{\"path\":" + compact(json::Value(downloaded.string())) + "}");
  ASSERT_TRUE(applied && applied->kind == Answer::Kind::ok) << describe(applied);
  EXPECT_EQ(applied->ok_text, "null");
  // The driver ends by itself, shortly after the answer: its output closes when it exits.
  while (driver.read_line(Clock::now() + 5s)) {
  }
  const auto ended = Clock::now() - asked;
  EXPECT_GE(ended, 400ms) << "the process ended before the delay";
  EXPECT_LE(ended, 3s) << "the process did not end about 600 ms after the answer";
  EXPECT_EQ(driver.finish(), 0);

  ASSERT_TRUE(wait_until([&] { return !read_file(marker).empty(); }, 30s)) << "the new program never ran";
  const std::string report = read_file(marker);
  // The first line is the path the new program was started by, which has to be the installed path
  // and not the download.
  EXPECT_TRUE(report.starts_with("started " + installed_.string() + "\n")) << report;
  EXPECT_EQ(report.find("inherited-canary"), std::string::npos) << report;
  for (const char* stream : {"fd 0 /dev/null\n", "fd 1 /dev/null\n", "fd 2 /dev/null\n"}) {
    EXPECT_NE(report.find(stream), std::string::npos) << report;
  }
  std::istringstream lines(report);
  int descriptors = 0;
  for (std::string line; std::getline(lines, line);) descriptors += line.starts_with("fd ") ? 1 : 0;
  // Together with the three lines found above, a count of three leaves no room for a further
  // descriptor. The marker program leaves out the one it uses for listing.
  EXPECT_EQ(descriptors, 3) << "the new program inherited more than its streams:\n" << report;

  EXPECT_EQ(read_file(installed_), program) << "the installed program was not replaced";
  struct stat st {};
  ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
  // The mask drops the file type bits. The mode must equal the 0755 set up for the old program.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Polled because the new program can write its report before the script has removed itself.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(downloaded.parent_path() / "apply.sh"); }, 10s))
      << "the script did not delete itself";
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(installed_.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside.size(), 1u) << "a temporary file was left beside the program";
}

}  // namespace
}  // namespace kq::integration
