#pragma once
// Calls of the command table as the shell makes them, on a store in a temporary folder.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "main/command_table.h"
#include "platform/helpers.h"
#include "rt/runtime.h"
#include "shell/shell.h"
#include "store/store.h"

namespace kq::main::testing {

// The run time's workers outlive the tests unless stopped.
class ShutdownRuntime : public ::testing::Environment {
 public:
  void TearDown() override { rt::shutdown(); }
};
inline ::testing::Environment* const kShutdownRuntime =
    ::testing::AddGlobalTestEnvironment(new ShutdownRuntime);

struct Answer {
  shell::Reply reply;
  std::thread::id thread;  // the thread that answered
};

// Holds the one answer of a call.
class AnswerBox {
 public:
  shell::Responder responder(const std::string& command) {
    return shell::Responder(command, [this](shell::Reply reply) {
      std::lock_guard lock(mutex_);
      ++answers_;
      if (!answer_) answer_ = Answer{std::move(reply), std::this_thread::get_id()};
      ready_.notify_all();
    });
  }
  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Answer> answer_;
  int answers_ = 0;
};

struct Outcome {
  bool dispatched = false;
  Answer answer;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { store::open_store(store_); }
  std::filesystem::path state_file() const { return temp_.path() / "KorvidQeld" / "state.json"; }

  // Dispatches one call and waits for its answer.
  Outcome call(const std::string& command, const std::string& args = "{}") {
    AnswerBox box;
    Outcome out;
    out.dispatched = dispatch_command(shell::CommandRequest{command, args, box.responder(command)}, env_);
    std::optional<Answer> answer = box.wait();
    EXPECT_TRUE(answer.has_value()) << command << " was not answered";
    if (answer) out.answer = *answer;
    return out;
  }

  // The reply of a call that must be dispatched.
  shell::Reply reply(const std::string& command, const std::string& args = "{}") {
    Outcome out = call(command, args);
    EXPECT_TRUE(out.dispatched) << command;
    return out.answer.reply;
  }

  // get_state, parsed.
  json::Value state() {
    shell::Reply r = reply("get_state");
    EXPECT_EQ(r.kind, shell::Reply::Kind::json);
    Result<json::Value> v = json::parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v ? *v : json::Value();
  }

  platform::testing::TempDir temp_;
  store::StateStore store_{state_file()};
  CommandEnv env_{&store_};
};

inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace kq::main::testing
