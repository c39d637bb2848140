#pragma once
// Shared by the session tests: a registry over a temporary segment root with scaled serving times, a
// loopback origin, and waits with deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/server.h"
#include "platform/helpers.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "segfast/session/sessions.h"

namespace kq::segfast::testing {

using namespace std::chrono_literals;
using platform::testing::TempDir;

// Serving and downloader times a tenth or less of the real ones; a request itself may take long,
// so a silent fragment stays silent instead of failing.
inline SegTiming session_timing() {
  SegTiming t;
  t.remove_retry_pause = 5ms;
  t.request_time_limit = 30s;
  t.tick_period = 200ms;
  t.stall_after = 140ms;
  t.retry_delay = 25ms;
  t.throttle_pause = 300ms;
  t.serve_silence = 400ms;
  t.serve_total = 1200ms;
  t.on_request_budget = 500ms;
  return t;
}

inline StoreEnv env_at(const std::filesystem::path& root, const SegTiming& timing = session_timing()) {
  StoreEnv env;
  env.root = root;
  env.free_space = [](const std::filesystem::path&) -> Result<std::uint64_t> { return 1ull << 50; };
  env.timing = timing;
  return env;
}

// The folders under the root (store folders and anything else).
inline std::vector<std::filesystem::path> folders_in(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) out.push_back(it->path());
  }
  return out;
}

// Polls `ok` every 5 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A body of `bytes` bytes that names its fragment, so mixed-up fragments show.
inline std::string fragment_body(const std::string& name, std::size_t bytes = 2000) {
  std::string body;
  while (body.size() < bytes) body += name + ";";
  body.resize(bytes);
  return body;
}

// Blocks on a call of the registry and returns its value; a failure of the task fails the test.
template <class T>
T run(rt::Async<T> work) {
  Result<T> r = rt::block_on(std::move(work));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  if (!r.ok()) return T{};
  return std::move(r).value();
}

// The world of one test: its own root, registry and origin.
struct SessionWorld {
  TempDir root;
  fakes::Server origin;
  std::unique_ptr<SegSessions> sessions;

  explicit SessionWorld(const SegTiming& timing = session_timing())
      : sessions(std::make_unique<SegSessions>(env_at(root.path(), timing))) {}

  // Ends the sessions and waits until their stores are gone: an aborted downloader still unwinding
  // when the run time stops at exit would keep its frame and store forever (a leak report).
  ~SessionWorld() {
    sessions->clear();
    sessions.reset();
    eventually([&] { return folders_in(root.path()).empty(); }, 5s);
  }

  // Addresses of `n` fragments under /{prefix}/i.ts, each answered with fragment_body.
  std::vector<std::string> fragments(const std::string& prefix, std::size_t n) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string path = "/" + prefix + "/" + std::to_string(i) + ".ts";
      origin.on(path, fakes::Answer::ok(fragment_body(prefix + std::to_string(i)), "video/mp2t"));
      urls.push_back(origin.url(path));
    }
    return urls;
  }

  // seg_begin's answer: the identifier or the failure's text.
  Result<std::string> try_begin(std::vector<std::string> urls, std::uint64_t start = 0, SupportUrls support = {}) {
    Result<Result<std::string>> r = rt::block_on(sessions->begin(std::move(urls), start, std::move(support)));
    if (!r) return make_error("task: " + r.message());
    return std::move(r).value();
  }

  std::string begin(std::vector<std::string> urls, std::uint64_t start = 0, SupportUrls support = {}) {
    Result<std::string> id = try_begin(std::move(urls), start, std::move(support));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.message());
    return id.ok() ? *id : std::string();
  }

  bool wait_finished(const std::string& id) {
    return eventually([&] { return sessions->progress(id).finished; });
  }
};

// The run time stops before the program's statics go, so an aborted download still unwinding never
// touches a destroyed process-wide memory.
class RtShutdownAtExit : public ::testing::Environment {
 public:
  void TearDown() override { rt::shutdown(); }
};
inline ::testing::Environment* const kRtShutdownAtExit = ::testing::AddGlobalTestEnvironment(new RtShutdownAtExit);

}  // namespace kq::segfast::testing
