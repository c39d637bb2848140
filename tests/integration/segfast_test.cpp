// The segment accelerator through the command driver (sessions against a loopback origin, usage and
// purge of the segment root, the start-up sweep), and the page reload of the headless shell ending
// every session in the program's own wiring.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_folder.h"
#include "driver_session.h"
#include "fakes/server.h"
#include "main/startup.h"
#include "shell/headless_shell.h"
#include "vod/cover/picture.h"

namespace kq::integration {
namespace {

using namespace std::chrono_literals;

std::string fragment_body(int i) { return std::string(3000 + i, static_cast<char>('a' + i)); }

// Origin addresses of `n` fragments as a JSON list.
std::string fragment_list(fakes::Server& origin, int n) {
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    const std::string path = "/hls/" + std::to_string(i) + ".ts";
    origin.on(path, fakes::Answer::ok(fragment_body(i), "video/mp2t"));
    list += (i ? "," : "") + json_string(origin.url(path));
  }
  return list + "]";
}

std::string id_args(const std::string& id) { return "{\"id\":" + json_string(id) + "}"; }

// Polls seg_progress until the download has finished; its last answer.
std::string progress_when_finished(DriverSession& driver, const std::string& id) {
  std::string last;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<Answer> a = driver.call("seg_progress", id_args(id));
    if (!a || a->kind != Answer::Kind::ok) return describe(a);
    last = a->ok_text;
    if (a->ok.is_array() && a->ok.as_array().size() == 6 && a->ok.as_array()[4].is_bool() &&
        a->ok.as_array()[4].as_bool())
      return last;
    std::this_thread::sleep_for(20ms);
  }
  return "not finished: " + last;
}

void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(SegfastDriver, SessionFromBeginToEnd) {
  DataFolder folder;
  fakes::Server origin;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));

  std::optional<Answer> begun = driver.call("seg_begin", "{\"urls\":" + fragment_list(origin, 4) + ",\"start\":1}");
  ASSERT_TRUE(answered_value(begun));
  ASSERT_TRUE(begun->ok.is_string()) << describe(begun);
  const std::string id = begun->ok.as_string();
  EXPECT_TRUE(std::filesystem::is_directory(folder.data_dir() / "seg" / id)) << id;

  std::uint64_t bytes = 0;
  for (int i = 0; i < 4; ++i) bytes += fragment_body(i).size();
  EXPECT_EQ(progress_when_finished(driver, id), "[4,4," + std::to_string(bytes) + ",0,true,0]");
  std::optional<Answer> ranges = driver.call("seg_ranges", id_args(id));
  ASSERT_TRUE(answered_value(ranges));
  EXPECT_EQ(ranges->ok_text, "[[0,4]]");

  for (const char* preview : {"false", "true", "null"}) {
    std::optional<Answer> got = driver.call(
        "seg_get", "{\"session\":" + json_string(id) + ",\"sn\":2,\"preview\":" + preview + "}");
    ASSERT_TRUE(got && got->kind == Answer::Kind::bytes) << describe(got);
    EXPECT_EQ(got->text, vod::base64_encode(fragment_body(2))) << preview;
  }
  std::optional<Answer> past_end = driver.call("seg_get", "{\"session\":" + json_string(id) + ",\"sn\":4}");
  ASSERT_TRUE(past_end && past_end->kind == Answer::Kind::bytes) << describe(past_end);
  EXPECT_EQ(past_end->text, "");
  EXPECT_TRUE(answered_null(driver.call("seg_prioritize", "{\"id\":" + json_string(id) + ",\"sn\":3}")));

  EXPECT_TRUE(answered_null(driver.call("seg_end", id_args(id))));
  std::optional<Answer> gone = driver.call("seg_progress", id_args(id));
  ASSERT_TRUE(answered_value(gone));
  EXPECT_EQ(gone->ok_text, "[0,0,0,0,true,0]");
  std::optional<Answer> no_ranges = driver.call("seg_ranges", id_args(id));
  ASSERT_TRUE(answered_value(no_ranges));
  EXPECT_EQ(no_ranges->ok_text, "[]");
  EXPECT_TRUE(answered_null(driver.call("seg_end", id_args(id))));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(SegfastDriver, ArgumentsAndRefusals) {
  DataFolder folder;
  fakes::Server origin;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  const std::string urls = fragment_list(origin, 2);

  EXPECT_TRUE(answered_error(driver.call("seg_begin", "{\"urls\":[],\"start\":0}"), "无效的分片范围"));
  EXPECT_TRUE(answered_error(driver.call("seg_begin", "{\"urls\":[\"ftp://127.0.0.1/a\"],\"start\":0}"),
                             "无效的分片地址"));
  // `support` without `inits` is refused by the argument reader, before the body runs.
  std::optional<Answer> half = driver.call("seg_begin", "{\"urls\":" + urls + ",\"start\":0,\"support\":{\"keys\":[]}}");
  ASSERT_TRUE(half && half->kind == Answer::Kind::err) << describe(half);
  EXPECT_NE(half->text.find("support"), std::string::npos) << half->text;
  EXPECT_NE(half->text.find("seg_begin"), std::string::npos) << half->text;

  std::vector<std::string> ids;
  for (const char* support : {"null", "[[],[]]", "{\"keys\":[],\"inits\":[],\"other\":1}"}) {
    std::optional<Answer> a =
        driver.call("seg_begin", "{\"urls\":" + urls + ",\"start\":0,\"support\":" + support + "}");
    ASSERT_TRUE(answered_value(a)) << support;
    ids.push_back(a->ok.as_string());
  }
  EXPECT_TRUE(answered_error(driver.call("seg_begin", "{\"urls\":" + urls + ",\"start\":0}"), "已有播放任务"));
  EXPECT_TRUE(answered_null(driver.call("seg_end", id_args(ids[1]))));
  EXPECT_TRUE(answered_value(driver.call("seg_begin", "{\"urls\":" + urls + ",\"start\":1}")));

  // Serving never fails: unknown sessions and unlisted addresses answer empty bytes.
  std::optional<Answer> nothing = driver.call("seg_get", "{\"session\":\"v2-0-0-0\",\"sn\":0}");
  ASSERT_TRUE(nothing && nothing->kind == Answer::Kind::bytes && nothing->text.empty()) << describe(nothing);
  std::optional<Answer> unlisted = driver.call(
      "seg_support", "{\"session\":" + json_string(ids[0]) + ",\"url\":" + json_string(origin.url("/k")) + ",\"key\":true}");
  ASSERT_TRUE(unlisted && unlisted->kind == Answer::Kind::bytes && unlisted->text.empty()) << describe(unlisted);
  EXPECT_EQ(origin.hits("/k"), 0u);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(SegfastDriver, StartUpSweepUsageAndPurge) {
  DataFolder folder;
  const std::filesystem::path seg = folder.data_dir() / "seg";
  // Left by an earlier process: a store folder whose lock nobody holds, and an old-style folder.
  write_file(seg / "v2-1-2-3" / "active.lock", 0);
  write_file(seg / "v2-1-2-3" / "data.bin", 500);
  write_file(seg / "old" / "data.bin", 700);

  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  std::optional<Answer> usage = driver.call("seg_usage");
  ASSERT_TRUE(answered_value(usage));
  EXPECT_EQ(usage->ok_text, "[700,1]") << "the start-up sweep removed the stale store only";
  EXPECT_FALSE(std::filesystem::exists(seg / "v2-1-2-3"));

  std::optional<Answer> purged = driver.call("seg_purge");
  ASSERT_TRUE(answered_value(purged));
  EXPECT_EQ(purged->ok_text, "[700,1]");
  std::optional<Answer> after = driver.call("seg_usage");
  ASSERT_TRUE(answered_value(after));
  EXPECT_EQ(after->ok_text, "[0,0]");
  EXPECT_EQ(driver.finish(), 0);
}

// The program's wiring with the headless shell in this process: answers collected by call number.
class WiredShell {
 public:
  WiredShell()
      : shell_([this](std::uint64_t id, const shell::Reply& reply) {
          std::lock_guard lock(mutex_);
          replies_[id] = reply;
          arrived_.notify_all();
        }) {
    main::attach_app(shell_);
    loop_ = std::thread([this] { status_ = shell_.run(); });
  }
  ~WiredShell() {
    shell_.end_input();
    loop_.join();
  }

  shell::HeadlessShell& shell() { return shell_; }

  std::optional<shell::Reply> call(const std::string& command, const std::string& args) {
    const std::uint64_t id = next_++;
    shell_.submit(id, command, args);
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, 30s, [&] { return replies_.count(id) > 0; })) return std::nullopt;
    return replies_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, shell::Reply> replies_;
  std::uint64_t next_ = 1;
  shell::HeadlessShell shell_;
  std::thread loop_;
  Result<int> status_ = 0;
};

TEST(SegfastWiring, PageReloadEndsEverySession) {
  DataFolder folder;
  ASSERT_EQ(::setenv("LOCALAPPDATA", folder.local().c_str(), 1), 0);
  ::unsetenv("KORVIDQELD_DIAG");
  fakes::Server origin;
  for (int i = 0; i < 2; ++i) origin.on("/r/" + std::to_string(i) + ".ts", fakes::Answer::ok("x").delay(fakes::Millis(20000)));
  const std::string urls = "[" + json_string(origin.url("/r/0.ts")) + "," + json_string(origin.url("/r/1.ts")) + "]";

  WiredShell wired;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::optional<shell::Reply> begun = wired.call("seg_begin", "{\"urls\":" + urls + ",\"start\":0}");
    ASSERT_TRUE(begun && begun->kind == shell::Reply::Kind::json) << (begun ? begun->body : "no answer");
    ids.push_back(parse_or_fail(begun->body).as_string());
  }
  std::optional<shell::Reply> busy = wired.call("seg_begin", "{\"urls\":" + urls + ",\"start\":0}");
  ASSERT_TRUE(busy && busy->kind == shell::Reply::Kind::message);
  EXPECT_EQ(busy->body, "已有播放任务");
  std::optional<shell::Reply> open = wired.call("seg_progress", id_args(ids[0]));
  ASSERT_TRUE(open);
  const json::Value open_progress = parse_or_fail(open->body);
  ASSERT_TRUE(open_progress.is_array() && open_progress.as_array().size() == 6) << open->body;
  EXPECT_EQ(compact(open_progress.as_array()[1]), "2") << open->body;
  EXPECT_EQ(compact(open_progress.as_array()[4]), "false") << open->body;

  wired.shell().reload_page();
  for (const std::string& id : ids) {
    std::optional<shell::Reply> ended = wired.call("seg_progress", id_args(id));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->body, "[0,0,0,0,true,0]") << id;
  }
  std::optional<shell::Reply> again = wired.call("seg_begin", "{\"urls\":" + urls + ",\"start\":1}");
  ASSERT_TRUE(again && again->kind == shell::Reply::Kind::json) << (again ? again->body : "no answer");
}

}  // namespace
}  // namespace kq::integration
