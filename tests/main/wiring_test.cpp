// The entries of the finished subsystems answer through the table: each test shows one subsystem's
// commands are live (not the not-available text) and answer in their command's form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/server.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "main/command_table.h"
#include "net/report.h"
#include "shell/shell.h"
#include "call_helpers.h"

namespace kq::main::testing {
namespace {

using Kind = shell::Reply::Kind;

json::Value parsed(const shell::Reply& r) {
  EXPECT_EQ(r.kind, Kind::json) << r.body;
  Result<json::Value> v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v ? *v : json::Value();
}

using NetWiringTest = CommandFixture;

TEST_F(NetWiringTest, RoutingAnswersTheReportRowsAsLabelValuePairs) {
  const json::Value answer = parsed(reply("net_routing"));
  ASSERT_TRUE(answer.is_array()) << json::write_compact(answer);
  const std::vector<net::RoutingRow> rows = net::net_routing();
  ASSERT_EQ(answer.as_array().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value& pair = answer.as_array()[i];
    ASSERT_TRUE(pair.is_array() && pair.as_array().size() == 2) << json::write_compact(pair);
    EXPECT_EQ(pair.as_array()[0].as_string(), rows[i].label);
    EXPECT_EQ(pair.as_array()[1].as_string(), rows[i].value);
  }
  EXPECT_EQ(rows.back().value, net::kRoutingPolicy);
}

TEST_F(NetWiringTest, ProbeAnswersOneLineWithTheStatusOfALoopbackServer) {
  fakes::Server server;
  for (int status : {204, 503}) {
    const std::string path = "/probe" + std::to_string(status);
    server.on(path, fakes::Answer::with_status(status));
    const json::Value answer = parsed(reply("net_probe", R"({"url":")" + server.url(path) + R"("})"));
    ASSERT_TRUE(answer.is_string()) << json::write_compact(answer);
    EXPECT_NE(answer.as_string().find(" · HTTP " + std::to_string(status) + " · "), std::string::npos)
        << answer.as_string();
    EXPECT_EQ(answer.as_string().find('\n'), std::string::npos);
    EXPECT_EQ(server.hits(path), 1u);
  }
  EXPECT_EQ(reply("net_probe", R"({"url":5})").body, shell::invalid_args_message("net_probe", "url"));
}

}  // namespace
}  // namespace kq::main::testing
