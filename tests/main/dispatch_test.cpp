// The command table and its dispatch: names, modes, argument reading and the kinds of answer.
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "main/command_table.h"
#include "main/version.h"
#include "shell/shell.h"
#include "store/store.h"
#include "call_helpers.h"

namespace kq::main::testing {
namespace {

using Kind = shell::Reply::Kind;
constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;

// Rows are compared with command_table() by position, so a new command belongs at the same place
// here as in the table. The mode given here also decides which thread
// EveryNameIsDispatchedInItsMode expects the answer on.
const std::vector<CommandInfo> kExpectedTable = {
    {"get_state", S},          {"del_history", S},       {"storage_error", S},
    {"set_volume", S},         {"set_auto_next", S},     {"set_sources", S},
    {"set_settings", S},       {"add_favorite", S},      {"del_favorite", S},
    {"add_history", S},        {"clear_history", S},     {"update_progress", S},
    {"home", A},               {"browse", A},            {"search", A},
    {"classes", A},            {"detail", A},            {"play_lines", A},
    {"bench", A},              {"version", S},           {"cover", A},
    {"imgcache_stats", S},     {"imgcache_clear", S},    {"clear_caches", S},
    {"source_health", S},      {"search_unsupported", S}, {"net_routing", S},
    {"net_probe", A},          {"import_tvbox", S},      {"export_tvbox", S},
    {"reorder_sources", S},    {"test_source", A},       {"set_parses", S},
    {"test_parse", A},         {"resolve_play_url", A},  {"update_check", A},
    {"update_download", A},    {"update_download_state", S}, {"update_apply", S},
    {"seg_get", A},            {"seg_support", A},       {"seg_begin", A},
    {"seg_end", A},            {"seg_progress", S},      {"seg_ranges", S},
    {"seg_purge", A},          {"seg_usage", S},         {"seg_prioritize", S},
};

using DispatchTest = CommandFixture;

TEST_F(DispatchTest, TableHoldsTheFortyEightNamesInOrderWithTheirModes) {
  const auto table = command_table();
  // A fatal check, because the loop below indexes both tables with the same i.
  ASSERT_EQ(table.size(), kExpectedTable.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, kExpectedTable[i].name) << "row " << i + 1;
    EXPECT_EQ(table[i].mode, kExpectedTable[i].mode) << table[i].name;
  }
}

// A synchronous entry answers inside dispatch on the calling thread; an asynchronous one from a
// task on a worker, after dispatch has returned.
TEST_F(DispatchTest, EveryNameIsDispatchedInItsMode) {
  for (const CommandInfo& row : kExpectedTable) {
    AnswerBox box;
    const std::string name(row.name);
    // Empty arguments make commands such as set_volume refuse for a missing key. That refusal
    // still counts as the command's own answer, which is what from_shell being false tells apart
    // from a name the shell did not find.
    ASSERT_TRUE(dispatch_command(shell::CommandRequest{name, "{}", box.responder(name)}, env_)) << name;
    // Taken before the wait, so for a synchronous row it must already be 1. For an asynchronous
    // row the worker may or may not have answered by now, so only the thread is checked there.
    const int answered_inside = box.answers();
    std::optional<Answer> answer = box.wait();
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->reply.from_shell) << name << ": " << answer->reply.body;
    if (row.mode == S) {
      EXPECT_EQ(answered_inside, 1) << name;
      EXPECT_EQ(answer->thread, std::this_thread::get_id()) << name;
    } else {
      EXPECT_NE(answer->thread, std::this_thread::get_id()) << name;
    }
    // Checked again after the wait: a command that answered a second time would show 2 here.
    EXPECT_EQ(box.answers(), 1) << name;
  }
}

TEST_F(DispatchTest, VersionAnswersTheVersionText) {
  shell::Reply r = reply("version", "{\"ignored\":1}");
  EXPECT_EQ(r.kind, Kind::json);
  EXPECT_EQ(r.body, "\"1.8.18\"");
  // The literal above and APP_VERSION are both compared, so a new version number has to be changed
  // in this test as well.
  EXPECT_EQ(r.body, quoted(std::string(APP_VERSION)));
}

// Exact byte comparison: a near name runs nothing, so clear_history's save never happens.
TEST_F(DispatchTest, NamesThatAreNotExactlyInTheTableAreNotDispatched) {
  // The explicit length 14 keeps the null byte after the 13 letters of clear_history; without it
  // the string would end at the null and be the valid name.
  const std::vector<std::string> names = {
      "Clear_history", "CLEAR_HISTORY", "clear_history ", " clear_history", "clear_history\n",
      "clear", "clear_historyx", "", std::string("clear_history\0", 14), "Version"};
  for (const std::string& name : names) {
    Outcome out = call(name);
    EXPECT_FALSE(out.dispatched) << '"' << name << '"';
    EXPECT_TRUE(out.answer.reply.from_shell) << '"' << name << '"';
  }
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  // The control for the check above: the exact name does create the state file, so its absence
  // before shows that none of the near names ran.
  EXPECT_TRUE(call("clear_history").dispatched);
  EXPECT_TRUE(std::filesystem::exists(state_file()));
}

struct ArgCase {
  std::string args;
  std::string refused_key;  // empty: accepted, the body runs
};

TEST_F(DispatchTest, BrowseReadsPageAsUnsigned32BitBeforeTheBody) {
  // The members without their braces, so that each case can append its own page or leave it out.
  const std::string rest = R"("sourceName":"站","typeId":"1")";
  // The accepted range ends at 4294967295, which is 2^32 - 1, and one more is refused. The value
  // 1.0 is refused although it is whole, so the written form counts and not just the value. Null
  // is no substitute for a missing page, unlike the optional texts tested below.
  const std::vector<ArgCase> cases = {
      {"{" + rest + ",\"page\":-1}", "page"},
      {"{" + rest + ",\"page\":1.5}", "page"},
      {"{" + rest + ",\"page\":1.0}", "page"},
      {"{" + rest + ",\"page\":4294967296}", "page"},
      {"{" + rest + ",\"page\":\"1\"}", "page"},
      {"{" + rest + ",\"page\":null}", "page"},
      {"{" + rest + "}", "page"},
      {R"({"typeId":"1","page":1})", "sourceName"},
      {R"({"sourceName":"站","typeId":1,"page":1})", "typeId"},
      {"{" + rest + ",\"page\":0}", ""},
      {"{" + rest + ",\"page\":4294967295}", ""},
  };
  for (const ArgCase& c : cases) {
    shell::Reply r = reply("browse", c.args);
    if (c.refused_key.empty()) {
      // The body ran: no source of that name, told in the reply's error member.
      ASSERT_EQ(r.kind, Kind::json) << c.args << ": " << r.body;
      // An accepted call still fails to find its source, but it says so inside a json reply, while
      // a refused argument gives a reply of kind message. The kind therefore shows how far the
      // call came.
      Result<json::Value> v = json::parse(r.body);
      ASSERT_TRUE(v.ok()) << r.body;
      ASSERT_NE(v->find("error"), nullptr) << r.body;
      EXPECT_EQ(v->find("error")->as_string(), "源 站 不存在") << c.args;
    } else {
      ASSERT_EQ(r.kind, Kind::message) << c.args;
      EXPECT_EQ(r.body, shell::invalid_args_message("browse", c.refused_key)) << c.args;
    }
  }
}

TEST_F(DispatchTest, OptionalTextAbsentOrNullIsNone) {
  // Without sources every accepted form answers an empty list.
  const shell::Reply none = reply("home", "{}");
  EXPECT_EQ(none.kind, Kind::json);
  EXPECT_EQ(none.body, "[]");
  // Null and a name both give the same answer as leaving the key out; a number is of the wrong
  // type and is refused rather than treated as absent.
  EXPECT_EQ(reply("home", R"({"sourceName":null})").body, none.body);
  EXPECT_EQ(reply("home", R"({"sourceName":"站"})").body, none.body);
  EXPECT_EQ(reply("home", R"({"sourceName":5})").body, shell::invalid_args_message("home", "sourceName"));
  // The null sourceName is not what gets refused here; the missing wd is, because it is required.
  EXPECT_EQ(reply("search", R"({"sourceName":null})").body, shell::invalid_args_message("search", "wd"));
}

// Integers are read as floats; the stored value shows what was read.
TEST_F(DispatchTest, FloatArgumentsAcceptIntegers) {
  const std::vector<std::pair<std::string, double>> cases = {{"1", 1.0}, {"0", 0.0}, {"0.25", 0.25}, {"1e0", 1.0}};
  for (const auto& [written, read] : cases) {
    // Puts the volume at 0.5, a value none of the cases uses, so a call that stored nothing would
    // be noticed in the comparison below.
    ASSERT_EQ(reply("set_volume", R"({"volume":0.5})").body, "null");
    shell::Reply r = reply("set_volume", "{\"volume\":" + written + "}");
    EXPECT_EQ(r.kind, Kind::json) << written << ": " << r.body;
    const json::Value st = state();
    const json::Value* volume = st.find("settings")->find("volume");
    ASSERT_NE(volume, nullptr);
    // Exact comparison works because 0, 0.25 and 1 have exact binary forms.
    EXPECT_EQ(volume->as_number().d, read) << written;
  }
  for (const std::string bad : {"\"1\"", "true", "null", "[1]"}) {
    EXPECT_EQ(reply("set_volume", "{\"volume\":" + bad + "}").body,
              shell::invalid_args_message("set_volume", "volume"))
        << bad;
  }
}

// Arguments are read in the table's order, so the first bad one is the one named.
TEST_F(DispatchTest, RefusalNamesTheFirstArgumentThatCannotBeRead) {
  // In the first case both values are bad, yet only key is named; progress is named only once key
  // has been read.
  const std::vector<ArgCase> cases = {
      {R"({"key":1,"progress":"x"})", "key"},
      {R"({"progress":0.5})", "key"},
      {R"({"key":"k","progress":"x"})", "progress"},
      {R"({"key":"k"})", "progress"},
      {R"({"key":"k","progress":0.5})", ""},
  };
  for (const ArgCase& c : cases) {
    shell::Reply r = reply("update_progress", c.args);
    if (c.refused_key.empty()) {
      // No history record with the key k was added in this test, and the update still answers with
      // kind json.
      EXPECT_EQ(r.kind, Kind::json) << c.args << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, shell::invalid_args_message("update_progress", c.refused_key)) << c.args;
    }
  }
}

// Arguments that are not an object hold no keys: commands without arguments still run.
TEST_F(DispatchTest, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  // The last three texts are empty, cut off and an object that repeats a key. They are expected to
  // act like a value without keys, so even the repeated volume of 0.5 is reported as an argument
  // that cannot be read, while version, which needs none, answers as usual.
  for (const std::string args : {"[0.5]", "null", "0.5", "", "{\"volume\":", "{\"volume\":0.5,\"volume\":0.5}"}) {
    EXPECT_EQ(reply("set_volume", args).body, shell::invalid_args_message("set_volume", "volume")) << args;
    EXPECT_EQ(reply("version", args).body, "\"1.8.18\"") << args;
  }
}

// The answer waits until dispatch has returned; an answer given inside dispatch would find the flag
// still down when its wait runs out.
TEST_F(DispatchTest, AsynchronousRefusalIsAnsweredFromItsTaskAfterDispatchReturned) {
  // One mutex and one condition serve both directions: the test signals that dispatch has
  // returned, and the responder signals that it has answered. The variables below are shared
  // between the two threads and are touched only under this mutex once the request is dispatched.
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::optional<bool> returned_when_answered;
  std::optional<std::thread::id> answered_on;
  std::string body;
  shell::Responder responder("browse", [&](shell::Reply reply) {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, which lets the test thread set the flag. If dispatch called this
    // responder itself, nobody could set the flag, the 2 seconds would run out and
    // returned_when_answered would become false.
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return returned; });
    returned_when_answered = returned;
    answered_on = std::this_thread::get_id();
    body = reply.body;
    changed.notify_all();
  });
  // The result is kept and checked only after the answer has arrived, since the responder refers
  // to local variables of this test.
  const bool dispatched = dispatch_command(
      shell::CommandRequest{"browse", R"({"sourceName":"s","typeId":"t","page":-1})", std::move(responder)}, env_);
  std::unique_lock lock(mutex);
  returned = true;
  changed.notify_all();
  // Longer than the 2 seconds the responder may wait, so an answer given too early is reported as
  // such and not as a missing one.
  changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned_when_answered.has_value(); });
  EXPECT_TRUE(dispatched);
  ASSERT_TRUE(returned_when_answered.has_value()) << "not answered";
  EXPECT_TRUE(*returned_when_answered);
  EXPECT_NE(*answered_on, std::this_thread::get_id());
  EXPECT_EQ(body, shell::invalid_args_message("browse", "page"));
}

// Every optional and record argument type of the table, read before a not-available body.
TEST_F(DispatchTest, PendingCommandsReadTheirArgumentsFirst) {
  struct Case {
    std::string command, args, refused_key;
    // The answer once the arguments are read, for a command that is live (not-available otherwise).
    std::optional<shell::Reply> read_answer = std::nullopt;
  };
  // For sn, 18446744073709551615 is 2^64 - 1 and is still read, so the refusal moves on to
  // preview; one more no longer fits and is refused as sn. One number among the urls refuses the
  // whole list. Cases with a read answer get past their arguments and show what the body says,
  // such as empty bytes for a session this test has not begun.
  const std::vector<Case> cases = {
      {"seg_get", R"({"session":"a","sn":1})", "", shell::Reply::bytes("")},
      {"seg_get", R"({"session":"a","sn":1,"preview":null,"repair":true})", "", shell::Reply::bytes("")},
      {"seg_get", R"({"session":"a","sn":-1})", "sn"},
      {"seg_get", R"({"session":"a","sn":18446744073709551615,"preview":1})", "preview"},
      {"seg_get", R"({"session":"a","sn":18446744073709551616})", "sn"},
      {"seg_begin", R"({"urls":["a"],"start":0})", "", shell::Reply::message("无效的分片地址")},
      {"seg_begin", R"({"urls":["a",1],"start":0})", "urls"},
      {"update_download", R"({"url":"u","name":"n","size":1,"md5":null})", "", shell::Reply::message("下载地址无效")},
      {"update_download", R"({"url":"u","name":"n","size":1,"md5":5})", "md5"},
      {"seg_support", R"({"session":"a","url":"u"})", "key"},
      {"update_apply", R"({})", "path"},
      {"seg_prioritize", R"({"id":"a","sn":2.5})", "sn"},
  };
  for (const Case& c : cases) {
    shell::Reply r = reply(c.command, c.args);
    // These cases expect the live command's own answer, so the comparison with a refusal or the
    // not-available text below is skipped.
    if (c.refused_key.empty() && c.read_answer) {
      EXPECT_EQ(r.kind, c.read_answer->kind) << c.command << c.args;
      EXPECT_EQ(r.body, c.read_answer->body) << c.command << c.args;
      continue;
    }
    EXPECT_EQ(r.kind, Kind::message) << c.command << c.args;
    EXPECT_EQ(r.body, c.refused_key.empty() ? not_available_message(c.command)
                                            : shell::invalid_args_message(c.command, c.refused_key))
        << c.command << c.args;
  }
}

}  // namespace
}  // namespace kq::main::testing
