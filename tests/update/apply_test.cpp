// update_apply in this process: every refusal before the script is started. The start itself ends
// the process, so it is tested end to end in a process of its own (tests/integration).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rt/task.h"
#include "update/apply.h"
#include "update/download.h"
#include "update/md5.h"
#include "update_world.h"

namespace kq::update {
namespace {

namespace fs = std::filesystem;
using testing::program_bytes;
using testing::update_world;

// Checks that update_apply refuses a path it cannot use, or a script it cannot write, before any
// session is ended or the process exits. verified_download fetches a file from the loopback server
// through update_download, which is what makes a path acceptable, and Recorded supplies hooks that
// merely count. The tests then spoil one condition at a time: the path, the file's content, or the
// folder the script goes to.
constexpr const char* kMissing = "更新文件不存在，请重新下载";

// Hooks that record instead of ending anything.
struct Recorded {
  int sessions_ended = 0;
  int exits = 0;
  // The hooks point back to this object, so it must outlive the update_apply call that receives
  // them.
  ApplyHooks hooks() {
    return {[this] { ++sessions_ended; }, [this](int) { ++exits; }, std::chrono::milliseconds(600)};
  }
};

// Turns /a/b into //a//b: the same file under another spelling, which a plain comparison of
// strings would miss.
std::string doubled_separators(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '/') out += '/';
  }
  return out;
}

// The order carries the body's true size and digest, so the download passes its checks. On failure
// the path is empty, and callers must stop there.
std::string verified_download(const std::string& name, const std::string& body) {
  update_world().tls.server().on("/apply/" + name, fakes::Answer::ok(body));
  Result<std::string> path = testing::run_to_end(update_download(
      DownloadOrder{update_world().tls.server().url("/apply/" + name), name, body.size(), md5_hex(body)},
      running_program_kind()));
  EXPECT_TRUE(path) << path.message();
  return path ? *path : std::string();
}

TEST(UpdateApply, RefusalsTable) {
  const std::string verified = verified_download("verified.AppImage", program_bytes(4000));
  ASSERT_FALSE(verified.empty());
  const std::string self = running_program_path()->string();
  const fs::path elsewhere = update_world().data_root / "elsewhere.AppImage";
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // update_apply looks.
  std::ofstream(elsewhere, std::ios::binary) << program_bytes(4000);
  struct Row {
    std::string what, path, expected;
  };
  const std::vector<Row> rows = {
      {"a missing path", (update_world().data_root / "nothing-here").string(), kMissing},
      {"a folder", update_world().data_root.string(), kMissing},
      {"the empty path", "", kMissing},
      {"the program itself", self, "更新文件与当前程序相同"},
      {"the program with doubled separators", doubled_separators(self), "更新文件与当前程序相同"},
      {"a program file that was not downloaded", elsewhere.string(), kMissing},
  };
  for (const Row& row : rows) {
    Recorded rec;
    Status applied = update_apply(row.path, rec.hooks());
    ASSERT_FALSE(applied) << row.what;
    EXPECT_EQ(applied.message(), row.expected) << row.what;
    // Neither counter ever goes down, so a sum of zero means that neither hook ran.
    EXPECT_EQ(rec.sessions_ended + rec.exits, 0) << row.what << ": nothing is ended before the script runs";
  }
  EXPECT_FALSE(fs::exists(update_dir() / kApplyScriptName)) << "no script was written";
}

TEST(UpdateApply, TheVerifiedFileIsCheckedAgain) {
  const std::string body = program_bytes(4000);
  const std::string path = verified_download("changed.AppImage", body);
  ASSERT_FALSE(path.empty());
  std::string changed = body;
  changed[3000] ^= 1;  // same size, same header: only the digest tells
  // Rewrites the file in place after its download was verified, so a check made only at download
  // time would let it through.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
  Recorded rec;
  Status applied = update_apply(path, rec.hooks());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.message(), kMissing);
  EXPECT_EQ(rec.sessions_ended, 0);
}

TEST(UpdateApply, AMissingUpdateFolderFailsTheScriptWrite) {
  const std::string path = verified_download("folder-gone.AppImage", program_bytes(4000));
  ASSERT_FALSE(path.empty());
  // update_dir() follows this variable. The verified file keeps its full path in the old folder,
  // so the script write is the step that fails.
  const fs::path other_root = update_world().data_root / "no-update-folder-here";
  ::setenv("LOCALAPPDATA", other_root.c_str(), 1);
  Recorded rec;
  Status applied = update_apply(path, rec.hooks());
  ::setenv("LOCALAPPDATA", update_world().data_root.c_str(), 1);
  // The variable is set back before this line because a failed ASSERT leaves the test at once, and
  // later tests would run with the wrong folder.
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.message().starts_with("写入更新脚本失败：")) << applied.message();
  EXPECT_GT(applied.message().size(), std::string("写入更新脚本失败：").size());
  EXPECT_EQ(rec.sessions_ended + rec.exits, 0);
  EXPECT_FALSE(fs::exists(other_root)) << "apply creates no folder";
}

}  // namespace
}  // namespace kq::update
