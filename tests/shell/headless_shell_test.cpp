/*
 * Runs HeadlessShell without a display and checks how calls are answered, how the loop ends and
 * what a window handle does afterwards. A test installs an invoke handler or setup hook on a
 * Harness, queues its calls, then runs the loop on its own thread while worker threads may answer.
 * The harness records replies, scripts and closed windows, and the assertions read those records
 * after run() returns. The last test drives Responder directly, without a shell.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/headless_shell.h"

namespace kq::shell {
namespace {

using Kind = Reply::Kind;

// from_shell separates refusals the shell wrote itself from messages a handler sent, since both
// have the kind message.
struct Answer {
  std::uint64_t id;
  Kind kind;
  std::string body;
  bool from_shell;
};

// A HeadlessShell with a recorder of everything it reports.
struct Harness {
  std::vector<Answer> answers;
  std::vector<std::string> scripts;
  std::vector<std::string> destroyed;
  std::vector<std::thread> threads;
  // Declared after the vectors, so it is destroyed before them and its callbacks do not outlive
  // what they write to. The callbacks capture this, so a Harness must stay where it was built.
  HeadlessShell shell{[this](std::uint64_t id, const Reply& r) {
                        answers.push_back({id, r.kind, r.body, r.from_shell});
                      },
                      [this](const std::string& s) { scripts.push_back(s); }};
  Harness() {
    shell.set_window_destroyed_listener([this](const std::string& l) { destroyed.push_back(l); });
  }
  ~Harness() {
    // Joining here, before any member is destroyed, lets workers finish while the shell still
    // exists. A std::thread destroyed while still joinable would end the process.
    for (auto& t : threads) t.join();
  }
  // Answers from another thread, as an asynchronous command does.
  void later(CommandRequest r, std::function<void(Responder&)> answer) {
    // The closure owns the request, so a request that answer leaves alone is dropped when the
    // thread's closure is destroyed. The drop_later case relies on this.
    threads.emplace_back([r = std::move(r), answer = std::move(answer)]() mutable {
      answer(r.responder);
    });
  }
};

TEST(HeadlessShell, EachKindOfAnswerAndTheShellsOwnRefusals) {
  struct Case {
    const char* command;
    Kind kind;
    std::string body;
    bool from_shell;
  };
  // The row's index is also the call's id, which is how answers are matched back to their rows.
  const std::vector<Case> cases = {
      {"json_now", Kind::json, R"({"a":[1,2]})", false},
      {"message_now", Kind::message, "无法保存个人数据：磁盘已满", false},
      {"bytes_now", Kind::bytes, std::string("\0\x01\xff", 3), false},
      {"bytes_empty", Kind::bytes, "", false},
      {"json_later", Kind::json, "\"1.8.18\"", false},
      {"drop_now", Kind::message, dropped_message("drop_now"), true},
      {"drop_later", Kind::message, dropped_message("drop_later"), true},
      {"twice", Kind::json, "1", false},
      {"Json_now", Kind::message, not_found_message("Json_now"), true},
      {"", Kind::message, not_found_message(""), true},
      {"unknown_but_kept", Kind::message, not_found_message("unknown_but_kept"), true},
  };
  Harness h;
  std::vector<CommandRequest> kept;
  h.shell.set_invoke_handler([&](CommandRequest r) {
    const std::string c = r.command;
    if (c == "json_now") r.responder.json(R"({"a":[1,2]})");
    else if (c == "message_now") r.responder.message("无法保存个人数据：磁盘已满");
    else if (c == "bytes_now") r.responder.bytes(std::string("\0\x01\xff", 3));
    else if (c == "bytes_empty") r.responder.bytes(std::span<const std::uint8_t>());
    else if (c == "json_later") h.later(std::move(r), [](Responder& x) { x.json("\"1.8.18\""); });
    else if (c == "drop_now") {}
    else if (c == "drop_later") h.later(std::move(r), [](Responder&) {});
    else if (c == "twice") { r.responder.json("1"); r.responder.json("2"); r.responder.message("3"); }
    else if (c == "unknown_but_kept") { kept.push_back(std::move(r)); return false; }
    else return false;
    return true;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) h.shell.submit(i, cases[i].command, "{}");
  // Nothing else ends the loop in this test, so the input is closed before run() is called.
  h.shell.end_input();
  auto status = h.shell.run();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);

  // Worker answers can arrive in any order relative to the others, so they are grouped by id
  // before checking.
  std::map<std::uint64_t, std::vector<Answer>> by_id;
  for (const auto& a : h.answers) by_id[a.id].push_back(a);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    ASSERT_EQ(by_id[i].size(), 1u);  // exactly once
    EXPECT_EQ(by_id[i][0].kind, cases[i].kind);
    EXPECT_EQ(by_id[i][0].body, cases[i].body);
    EXPECT_EQ(by_id[i][0].from_shell, cases[i].from_shell);
  }
  EXPECT_EQ(h.destroyed, std::vector<std::string>{"main"});
  kept.clear();  // dropping it now must not answer a second time
}

TEST(HeadlessShell, EndOfInputWaitsForOutstandingAnswersInCompletionOrder) {
  Harness h;
  std::vector<CommandRequest> held;
  h.shell.set_invoke_handler([&](CommandRequest r) {
    if (r.command != "go") {
      held.push_back(std::move(r));
      return true;
    }
    // Answer the held calls last first, from another thread, after input has already ended.
    auto all = std::make_shared<std::vector<CommandRequest>>(std::move(held));
    h.threads.emplace_back([all] {
      for (int i = 2; i >= 0; --i) (*all)[static_cast<std::size_t>(i)].responder.json(std::to_string(i));
    });
    r.responder.json("null");
    return true;
  });
  for (std::uint64_t id = 0; id < 3; ++id) h.shell.submit(id, "slow", "{}");
  h.shell.submit(3, "go", "{}");
  h.shell.end_input();
  h.shell.submit(99, "after_end", "{}");  // ignored
  auto status = h.shell.run();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  std::vector<std::uint64_t> order;
  for (const auto& a : h.answers) {
    // The answer to "go" races with the worker's answers, so id 3 is left out of the order check.
    if (a.id != 3) order.push_back(a.id);
    if (a.id < 3) {
      // The worker sends the index as the body, and calls were held in id order, so a matching
      // body shows that each answer reached its own call.
      EXPECT_EQ(a.body, std::to_string(a.id));
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1, 0}));
  // Three held calls plus "go"; the call with id 99 adds nothing.
  EXPECT_EQ(h.answers.size(), 4u);
  EXPECT_EQ(h.destroyed, std::vector<std::string>{"main"});
}

TEST(HeadlessShell, RequestExitEndsTheLoopAndLateAnswersAreDropped) {
  Harness h;
  std::optional<CommandRequest> pending;
  h.shell.set_invoke_handler([&](CommandRequest r) {
    if (r.command == "exit") {
      // The exit status is requested from another thread while "hang" is still unanswered, so the
      // loop must end without waiting for it.
      h.threads.emplace_back([&] { h.shell.request_exit(7); });
    } else {
      pending = std::move(r);
    }
    return true;
  });
  h.shell.submit(1, "hang", "{}");
  h.shell.submit(2, "exit", "{}");
  auto status = h.shell.run();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 7);
  ASSERT_TRUE(pending);
  pending->responder.json("null");  // the loop is gone: nothing is delivered
  std::thread([&] { CommandRequest gone = std::move(*pending); }).join();
  // The loop may end before the "exit" call's own answer arrives; the held call is never answered.
  for (const auto& a : h.answers) EXPECT_EQ(a.id, 2u);
  EXPECT_TRUE(h.destroyed.empty());  // exit by request is not a closed window
  EXPECT_FALSE(h.shell.run().ok());  // one loop per shell
}

TEST(HeadlessShell, SetupHookSeesTheWindowAndScriptsReachItUntilItCloses) {
  Harness h;
  std::shared_ptr<Window> window;
  h.shell.set_setup_hook([&](Shell& s) {
    window = s.find_window("main");
    EXPECT_EQ(s.find_window("Main"), nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->label(), "main");
    // The thread is joined inside the hook, so eval() has to return before the hook can finish.
    std::thread([w = window] { EXPECT_TRUE(w->eval("probe()").ok()); }).join();
    h.shell.end_input();
  });
  auto status = h.shell.run();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(h.scripts, std::vector<std::string>{"probe()"});
  EXPECT_EQ(h.shell.find_window("main"), nullptr);
  // The shared pointer keeps the handle usable after the window has closed, but eval() must then
  // report failure and record no script.
  EXPECT_FALSE(window->eval("again()").ok());
  EXPECT_EQ(h.scripts.size(), 1u);
}

TEST(Responder, DroppingAnswersOnceWithTheShellsText) {
  // Declared outside the block so that replies sent by destructors at its end still have somewhere
  // to go.
  std::vector<Reply> got;
  {
    Responder a("cmd_a", [&](Reply r) { got.push_back(std::move(r)); });
    Responder b("cmd_b", [&](Reply r) { got.push_back(std::move(r)); });
    b = std::move(a);  // b's own call is dropped here
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, dropped_message("cmd_b"));
    // A moved-from responder counts as answered, so its destructor stays silent. That is why the
    // block yields two replies in total, one for each command, although three responders are
    // destroyed.
    EXPECT_TRUE(a.answered());
    EXPECT_FALSE(b.answered());
    Responder c(std::move(b));
    EXPECT_TRUE(b.answered());
  }  // c (holding cmd_a) dropped
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, Kind::message);
  EXPECT_EQ(got[1].body, dropped_message("cmd_a"));
  EXPECT_TRUE(got[1].from_shell);
  EXPECT_NE(dropped_message("x"), not_found_message("x"));
  EXPECT_NE(invalid_args_message("browse", "page").find("page"), std::string::npos);
  EXPECT_NE(invalid_args_message("browse", "page").find("browse"), std::string::npos);
}

}  // namespace
}  // namespace kq::shell
