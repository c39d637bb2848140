// The update download against a loopback TLS server whose CA the direct client trusts: progress,
// the verified file, every failure text, and what is left on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/routes.h"
#include "rt/task.h"
#include "update/download.h"
#include "update/md5.h"
#include "update_world.h"

namespace kq::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::program_bytes;
using testing::update_world;

// The tests here run update_download to its end and judge it by the returned Result, by the shared
// DL_STATE and by what lies in update_dir(). One origin server and one update folder serve the
// whole process. Answers are keyed by path, and files and state carry over from test to test. That
// is why expectations about an untouched state are taken as a snapshot before the call and
// compared after it. A test that reads the server's counters clears the record first.
fakes::Server& origin() { return update_world().tls.server(); }
std::string url_of(const std::string& path) { return origin().url(path); }

// Blocks the calling thread until the download task has ended. The first statement discards its
// result: it is there so that the world is up even when the URL is a literal that never went
// through origin().
Result<std::string> download(const std::string& url, const std::string& name, std::uint64_t size,
                             std::optional<std::string> md5 = std::nullopt) {
  update_world();
  return testing::run_to_end(update_download(DownloadOrder{url, name, size, std::move(md5)}, running_program_kind()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in the update folder.
std::vector<std::string> folder_names() {
  std::vector<std::string> names;
  // With the error_code form a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(update_dir(), ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to make a comparison with a fixed list
  // possible.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives 0 when the file cannot be read by stat, so a missing file fails a mode comparison. The
// mask 07777 keeps the setuid, setgid and sticky bits, so a stray one shows up too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs a download on a thread of its own while the test polls DL_STATE.
class PolledDownload {
 public:
  // The strings are captured by value because the thread may outlive the constructor's arguments.
  // The result is stored before done_ is set, so a poller that sees done_ can rely on result_
  // being filled.
  PolledDownload(std::string url, std::string name, std::uint64_t size)
      : worker_([this, url, name, size] {
          result_.emplace(download(url, name, size));
          done_ = true;
        }) {}
  // Covers a test that leaves before poll_to_end: destroying a joinable std::thread would
  // terminate the program. After poll_to_end the thread is no longer joinable and nothing happens.
  ~PolledDownload() {
    if (worker_.joinable()) worker_.join();
  }

  // Samples the state every 2 ms until the worker is done, then joins it. Call it once only, since
  // a second join on the same thread throws.
  std::vector<DlState> poll_to_end() {
    std::vector<DlState> seen;
    while (!done_) {
      seen.push_back(update_download_state());
      std::this_thread::sleep_for(2ms);
    }
    worker_.join();
    return seen;
  }
  // Valid only after poll_to_end has returned; before that the optional may still be empty or
  // being written.
  const Result<std::string>& result() const { return *result_; }

 private:
  std::atomic<bool> done_{false};
  std::optional<Result<std::string>> result_;
  // Declared last on purpose: members are initialised in order of declaration, and the thread
  // starts using done_ and result_ as soon as it is constructed.
  std::thread worker_;
};

TEST(UpdateDownload, PublishesProgressAndAnswersTheVerifiedPath) {
  const std::string body = program_bytes(256 * 1024);
  struct Row {
    std::string what;
    fakes::Answer answer;
    std::uint64_t size;  // the size argument
  };
  // 256 KiB in pieces of 16 KiB makes 16 pieces, and 15 ms for each spreads the transfer over
  // roughly 240 ms. Polling every 2 ms therefore has ample time to see it half done.
  const std::vector<Row> rows = {
      {"total from Content-Length", fakes::Answer::ok(body).paced(16 * 1024, 15ms), 0},
      {"total from size without Content-Length", fakes::Answer::ok(body).chunks(16 * 1024, 15ms), body.size()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "korvid-qeld-1.9.0-linux-" + testing::machine_name();
    origin().on("/progress", row.answer);
    PolledDownload run(url_of("/progress"), name, row.size);
    const std::vector<DlState> seen = run.poll_to_end();
    ASSERT_TRUE(run.result()) << run.result().message();
    const fs::path expected_path = update_world().data_root / "KorvidQeld" / "update" / name;
    EXPECT_EQ(*run.result(), expected_path.string());

    bool saw_partial = false;
    for (const DlState& s : seen) {
      // Only samples from the middle of the transfer are judged. This drops a state left by the
      // previous row, the moment before the first byte and the moment after the last one.
      if (s.phase != "downloading" || s.downloaded == 0 || s.downloaded >= body.size()) continue;
      saw_partial = true;
      EXPECT_EQ(s.total, body.size());
      EXPECT_EQ(s.message, name);
    }
    EXPECT_TRUE(saw_partial) << "no poll saw the transfer under way";
    const DlState end = update_download_state();
    EXPECT_EQ(end.phase, "ready");
    EXPECT_EQ(end.downloaded, body.size());
    EXPECT_EQ(end.total, body.size());
    EXPECT_EQ(end.message, expected_path.string());

    EXPECT_EQ(read_file(expected_path), body);
    EXPECT_EQ(mode_of(expected_path), 0755u);
    EXPECT_EQ(mode_of(update_dir()), 0700u) << "the update folder is private";
    // This compares the whole folder, so it also fails on a file that another test left there; the
    // test counts on running before the others that write to it.
    EXPECT_EQ(folder_names(), std::vector<std::string>{name}) << "no .part is left";
    std::optional<VerifiedDownload> ready = ready_download();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->path, expected_path.string());
    EXPECT_EQ(ready->md5, md5_hex(body));
  }
}

TEST(UpdateDownload, AcceptedNamesAndDigests) {
  const std::string body = program_bytes(5000);
  origin().on("/ok", fakes::Answer::ok(body));
  std::string upper = md5_hex(body);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string name;
    std::uint64_t size;
    std::optional<std::string> md5;
  };
  // The extension is matched without regard to case, and a size of 0 means that no size is
  // demanded. A digest may carry blanks around it and upper-case digits and still match.
  const std::vector<Row> rows = {
      {"KorvidQeld-1.9.0.AppImage", body.size(), md5_hex(body)},
      {"KorvidQeld-1.9.0.APPIMAGE", 0, std::nullopt},
      {"app.appimage", body.size(), " \t" + upper + "\n"},
      {"app.appimage", body.size(), "ABC"},  // not 32 digits: not compared
  };
  for (const Row& row : rows) {
    Result<std::string> path = download(url_of("/ok"), row.name, row.size, row.md5);
    ASSERT_TRUE(path) << row.name << ": " << path.message();
    EXPECT_EQ(fs::path(*path).filename(), row.name);
  }
}

TEST(UpdateDownload, FailureTexts) {
  const std::string good = program_bytes(3000);
  // It has 32 digits, so it is compared, unlike the "ABC" of the accepted table.
  const std::string wrong_md5 = "00000000000000000000000000000000";
  origin().on("/good", fakes::Answer::ok(good));
  origin().on("/zip", fakes::Answer::ok("PK\x03\x04" + std::string(3000, 'z')));
  origin().on("/windows", fakes::Answer::ok("MZ" + std::string(3000, 'z')));
  origin().on("/empty", fakes::Answer::ok(""));
  origin().on("/missing", fakes::Answer::with_status(404, "Not Found"));
  origin().on("/cut", fakes::Answer::ok(good).reset_after_head(1000));
  const std::string closed = "https://127.0.0.1:" + std::to_string(update_world().closed_port) + "/x";
  const std::string appimage = "app.AppImage";
  struct Row {
    std::string what, url, name;
    std::uint64_t size;
    std::optional<std::string> md5;
    std::string expected;   // the whole message, or its beginning when it ends with "…"
    bool routes_tried;      // DL_STATE ends in "error"
  };
  // The rows with false are refused on their arguments before any request, and their texts lack
  // the "下载失败：" prefix. The others fail after a route was tried. For example, /good has 3000
  // bytes, so a size of 4000 gives "得到 3000，应为 4000".
  const std::vector<Row> rows = {
      {"upper-case scheme", "HTTPS://127.0.0.1/x", appimage, 0, {}, "下载地址无效", false},
      {"leading space", " " + url_of("/good"), appimage, 0, {}, "下载地址无效", false},
      {"plain http", "http://127.0.0.1/x", appimage, 0, {}, "下载地址无效", false},
      {"a Windows name", url_of("/good"), "App.EXE", 0, {}, "更新文件名无效", false},
      {"a blank", url_of("/good"), "my app.AppImage", 0, {}, "更新文件名无效", false},
      {"a separator", url_of("/good"), "sub/app.AppImage", 0, {}, "更新文件名无效", false},
      {"dot dot", url_of("/good"), "..AppImage", 0, {}, "更新文件名无效", false},
      {"empty name", url_of("/good"), "", 0, {}, "更新文件名无效", false},
      {"a zip", url_of("/zip"), appimage, 0, {}, "下载失败：下载的文件不是有效的 Linux 程序", true},
      {"a Windows program", url_of("/windows"), appimage, 0, {}, "下载失败：下载的文件不是有效的 Linux 程序", true},
      {"an empty body", url_of("/empty"), appimage, 0, {}, "下载失败：下载内容为空", true},
      {"a 404", url_of("/missing"), appimage, 0, {}, "下载失败：HTTP 404", true},
      {"a short file", url_of("/good"), appimage, 4000, {}, "下载失败：文件大小不符（得到 3000，应为 4000）", true},
      {"a wrong digest", url_of("/good"), appimage, 0, wrong_md5,
       "下载失败：MD5 校验失败（得到 " + md5_hex(good) + "，应为 " + wrong_md5 + "）", true},
      {"a cut transfer", url_of("/cut"), appimage, 0, {}, "下载失败：下载中断：…", true},
      {"nothing listens", closed, appimage, 0, {}, "下载失败：…", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // DL_STATE still holds the outcome of the row or test before, so the refused rows can only be
    // compared with this snapshot and not with a fixed phase.
    const DlState before = update_download_state();
    Result<std::string> path = download(row.url, row.name, row.size, row.md5);
    ASSERT_FALSE(path);
    if (row.expected.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its byte length is cut off and not a single
      // char.
      const std::string prefix = row.expected.substr(0, row.expected.size() - std::string("…").size());
      EXPECT_TRUE(path.message().starts_with(prefix)) << path.message();
      EXPECT_GT(path.message().size(), prefix.size()) << "the client's text is carried";
    } else {
      EXPECT_EQ(path.message(), row.expected);
    }
    const DlState after = update_download_state();
    if (row.routes_tried) {
      EXPECT_EQ(after.phase, "error");
      // DL_STATE carries the bare reason, while the returned message has the prefix in front of
      // it.
      EXPECT_EQ("下载失败：" + after.message, path.message());
      EXPECT_FALSE(ready_download()) << "an earlier verified file is no longer the ready one";
    } else {
      EXPECT_EQ(after.phase, before.phase) << "a refused argument leaves DL_STATE alone";
      EXPECT_EQ(after.message, before.message);
    }
    // With an empty name the path would be the update folder itself, which exists, and the check
    // would fail for the wrong reason.
    if (!row.name.empty()) {
      EXPECT_FALSE(fs::exists(update_dir() / row.name)) << "a file of the name is left";
      EXPECT_FALSE(fs::exists(update_dir() / (row.name + ".part"))) << "a .part is left";
    }
  }
}

TEST(UpdateDownload, AFailingFirstRouteLetsTheSecondDeliverAndIsNotRemembered) {
  testing::ProxySettings proxy_on;
  const std::string body = program_bytes(6000);
  origin().on("/two-routes", fakes::Answer::ok(body));
  const std::string url = "https://" + std::string(testing::kTlsRoutedHost) + ":" +
                          std::to_string(origin().port()) + "/two-routes";
  // A precondition of the test: were the direct route first, the proxy's 404 would never be met
  // and the fallback would go untested.
  ASSERT_TRUE(net::select_routes(url).front().via_proxy) << "the proxy is the first route of a host not yet remembered";

  update_world().proxy.answer_all(404);
  // The hit counter only grows, so the later check compares with this starting value.
  const std::size_t proxy_hits = update_world().proxy.hits();
  Result<std::string> path = download(url, "two-routes.AppImage", body.size(), md5_hex(body));
  // Set back before the assertion, because a failing ASSERT returns from the test and would leave
  // the proxy answering 404 to later ones.
  update_world().proxy.answer_all(std::nullopt);
  ASSERT_TRUE(path) << path.message();
  EXPECT_GT(update_world().proxy.hits(), proxy_hits) << "the proxy route was tried first";
  EXPECT_EQ(read_file(*path), body);
  EXPECT_EQ(update_download_state().phase, "ready");
  // Same question as before the download. A remembered direct route would now stand in front, so
  // an unchanged order shows that nothing was remembered.
  EXPECT_TRUE(net::select_routes(url).front().via_proxy) << "the download remembered the route that delivered";
}

TEST(UpdateDownload, AnOlderFileOfTheNameIsDeletedBeforeTheFirstRequest) {
  const std::string name = "older.AppImage";
  update_world();
  fs::create_directories(update_dir());
  // The temporary stream is closed at the end of the statement, so the old file is complete on
  // disk before the download starts.
  std::ofstream(update_dir() / name) << "an older download";
  // Starts as true so that the test also fails if the handler is never called.
  std::atomic<bool> present_at_request{true};
  origin().on("/good-older", [&, name](const fakes::Request&) {
    present_at_request = fs::exists(update_dir() / name);
    // A 404 delivers no new file, so the name's absence at the end can only come from the
    // deletion.
    return fakes::Answer::with_status(404);
  });
  Result<std::string> path = download(url_of("/good-older"), name, 0);
  EXPECT_FALSE(path);
  EXPECT_FALSE(present_at_request.load());
  EXPECT_FALSE(fs::exists(update_dir() / name));
}

TEST(UpdateDownload, ConcurrentCallsRunOneAfterTheOther) {
  // 128 KiB in pieces of 8 KiB with 10 ms each takes about 160 ms, long enough for two calls
  // started together to overlap if nothing kept them apart.
  const std::string body = program_bytes(128 * 1024);
  const std::string name = "same.AppImage";
  origin().clear_record();
  origin().on("/slow", fakes::Answer::ok(body).paced(8 * 1024, 10ms));
  std::atomic<bool> stop{false};
  std::atomic<int> half_files{0};
  std::thread watcher([&] {
    // Whenever the final name exists it holds the whole file.
    while (!stop) {
      std::error_code ec;
      const auto size = fs::file_size(update_dir() / name, ec);
      // A missing name is no fault, as the file may be absent before the first transfer ends or
      // between the two. Only a file that exists with another size counts.
      if (!ec && size != body.size()) ++half_files;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::optional<Result<std::string>> first, second;
  std::thread a([&] { first.emplace(download(url_of("/slow"), name, body.size(), md5_hex(body))); });
  std::thread b([&] { second.emplace(download(url_of("/slow"), name, body.size(), md5_hex(body))); });
  a.join();
  b.join();
  // Stopped only after both downloads have been joined, so the watcher sees both of them through.
  stop = true;
  watcher.join();
  ASSERT_TRUE(*first) << first->message();
  ASSERT_TRUE(*second) << second->message();
  EXPECT_EQ(origin().max_in_flight(), 1u) << "the two transfers overlapped";
  EXPECT_EQ(half_files.load(), 0) << "the final name held a half-written file";
  EXPECT_EQ(read_file(update_dir() / name), body);
  EXPECT_EQ(update_download_state().phase, "ready");
}

TEST(UpdateDownload, AnEndlessBodyStopsJustPastTheGivenSize) {
  const std::uint64_t size = 64 * 1024;
  origin().clear_record();
  // Sent in chunks, the answer has no Content-Length, so the client can notice the excess only by
  // counting what it reads.
  origin().on("/endless", fakes::Answer::ok(program_bytes(48u << 20)).chunks(16 * 1024));
  Result<std::string> path = download(url_of("/endless"), "endless.AppImage", size);
  ASSERT_FALSE(path);
  const std::string prefix = "下载失败：文件大小不符（得到 ";
  ASSERT_TRUE(path.message().starts_with(prefix)) << path.message();
  // stoull stops at the first character that is no digit, which leaves just the count of bytes
  // received.
  const std::uint64_t got = std::stoull(path.message().substr(prefix.size()));
  EXPECT_GT(got, size);
  // The count must lie above 65536 and below 65536 + 1048576 = 1114112, so the reader may
  // overshoot by a buffer but not read on.
  EXPECT_LT(got, size + (1u << 20)) << "read on far past the size";
  EXPECT_TRUE(path.message().ends_with("，应为 65536）")) << path.message();
  // Looser than the client's limit, since the server may have handed over bytes that sit in socket
  // buffers and are never read.
  EXPECT_LT(origin().body_bytes_sent(), 16u << 20) << "the server kept sending";
  EXPECT_FALSE(fs::exists(update_dir() / "endless.AppImage.part"));
}

TEST(UpdateDownload, RedirectsMayGoToHttpsOnly) {
  const std::string body = program_bytes(2000);
  fakes::Server plain;
  plain.on("/plain", fakes::Answer::ok(body));
  origin().on("/final", fakes::Answer::ok(body));
  origin().on("/to-https", fakes::Answer::redirect(302, url_of("/final")));
  origin().on("/to-http", fakes::Answer::redirect(302, plain.url("/plain")));

  Result<std::string> followed = download(url_of("/to-https"), "redirected.AppImage", body.size());
  EXPECT_TRUE(followed) << followed.message();

  Result<std::string> refused = download(url_of("/to-http"), "refused.AppImage", body.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "下载失败：下载被重定向到非 https 地址");
  EXPECT_FALSE(fs::exists(update_dir() / "refused.AppImage"));
  EXPECT_FALSE(fs::exists(update_dir() / "refused.AppImage.part"));
}

TEST(UpdateDownload, AFileThatCannotBeCreatedEndsTheCallAtOnce) {
  update_world();
  origin().clear_record();
  origin().on("/blocked", fakes::Answer::ok(program_bytes(3000)));
  fs::create_directories(update_dir() / "blocked.AppImage.part");  // a folder where the file would go
  Result<std::string> path = download(url_of("/blocked"), "blocked.AppImage", 0);
  // Removed before the assertions, so a failure does not leave the folder behind for other tests.
  fs::remove(update_dir() / "blocked.AppImage.part");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.message().starts_with("写入更新文件失败：")) << path.message();
  EXPECT_EQ(origin().hits("/blocked"), 0u) << "no route is tried";
  // The phase is set before the file is opened, and this failure does not turn it into "error",
  // unlike a failed route.
  EXPECT_EQ(update_download_state().phase, "downloading") << "the call ended where it was";
}

TEST(UpdateDownload, AnUpdateFolderThatCannotBeMade) {
  const fs::path blocker = update_world().data_root / "blocker";
  // A folder cannot be created below a regular file, not even by root, so pointing LOCALAPPDATA
  // here makes the creation fail reliably.
  std::ofstream(blocker) << "a file where a folder should be";
  ::setenv("LOCALAPPDATA", blocker.c_str(), 1);
  const DlState before = update_download_state();
  // Only stored here and checked after LOCALAPPDATA is back, because an ASSERT that returned early
  // would leave the variable wrong for the rest of the process.
  Result<std::string> path = download(url_of("/good"), "x.AppImage", 0);
  ::setenv("LOCALAPPDATA", update_world().data_root.c_str(), 1);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.message().starts_with("创建更新目录失败：")) << path.message();
  EXPECT_EQ(update_download_state().phase, before.phase);
}

}  // namespace
}  // namespace kq::update
