// A successful update_apply hands the verified file to the script for good: a download started after it
// must not delete or replace that file before the script has installed it, nor may a second apply
// start a second script. A binary of its own, as a
// successful apply keeps the download turn for the rest of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "rt/task.h"
#include "update/apply.h"
#include "update/download.h"
#include "update/md5.h"
#include "update_world.h"

namespace kq::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::program_bytes;
using testing::update_world;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UpdateHandover, ADownloadAfterTheApplyLeavesTheHandedOverFileAlone) {
  const std::string name = "handed-over.AppImage";
  const std::string body = program_bytes(4000);
  fakes::Server& origin = update_world().tls.server();
  origin.on("/handover/good", fakes::Answer::ok(body));
  origin.on("/handover/gone", fakes::Answer::with_status(404));
  Result<std::string> path = testing::run_to_end(update_download(
      DownloadOrder{origin.url("/handover/good"), name, body.size(), md5_hex(body)}, running_program_kind()));
  ASSERT_TRUE(path) << path.message();

  std::optional<ScriptLaunch> launched;
  std::atomic<int> exits{0};
  ApplyHooks hooks{[] {}, [&](int) { ++exits; }, 50ms, [&](const ScriptLaunch& launch) -> Result<pid_t> {
                     launched = launch;
                     return pid_t{0};
                   }};
  Status applied = update_apply(*path, hooks);
  ASSERT_TRUE(applied) << applied.message();
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->new_file, fs::path(*path));

  // A second apply (a double click) would start a second script and so a second program.
  launched.reset();
  Status again = update_apply(*path, hooks);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "更新文件不存在，请重新下载");
  EXPECT_FALSE(launched) << "a second script was started";

  // The page asks for another download of the same name while the process is ending.
  rt::Task<Result<std::string>> later =
      rt::spawn(update_download(DownloadOrder{origin.url("/handover/gone"), name, 0, std::nullopt}, running_program_kind()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(*path), body) << "the file the script is to install was deleted or replaced";
  EXPECT_EQ(origin.hits("/handover/gone"), 0u) << "a download ran after the apply";
  later.abort();
  Result<Result<Result<std::string>>> ended = rt::block_on(later.join());
  (void)ended;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits.load(), 1) << "the exit was asked for once, after the delay";
}

}  // namespace
}  // namespace kq::update
