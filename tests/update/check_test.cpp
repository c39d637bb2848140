// The update check against a loopback release service: real release shapes, the failure texts, and
// the route that answered remembered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/write.h"
#include "net/routes.h"
#include "rt/task.h"
#include "update/check.h"
#include "update_world.h"

namespace kq::update {
namespace {

using testing::machine_name;
using testing::ProxySettings;
using testing::update_world;

// Runs update_check against loopback servers and compares the UpdateInfo it returns, or its
// failure text, with what is expected. A release is put on a server with publish, or a raw reply
// with answer_latest; check_at then sets the service address, runs the check to its end and sets
// the address again. The later tests switch a proxy on, so that a host has a proxy route and a
// direct one, and watch which of them is used, left or remembered. The servers are shared by the
// tests, so each test sets its reply before it checks.
const std::string A = "0123456789abcdef0123456789abcdef";
const std::string B = "fedcba9876543210fedcba9876543210";

// The base is set by a free function and not passed to the check, so two checks with different
// bases must not overlap. Each check runs as version 1.8.18, which the expected has_update values
// are measured against.
Result<UpdateInfo> check_at(const std::string& base) {
  set_release_service_base(base);
  Result<UpdateInfo> info = testing::run_to_end(update_check("1.8.18"));
  set_release_service_base("");
  return info;
}

Result<UpdateInfo> check_release(const fakes::FakeRelease& release) {
  update_world().tls.publish(release);
  return check_at(update_world().tls.base());
}

// Gives a text in either case, so a check that wrongly succeeds shows up as a readable mismatch.
std::string failure_of(const Result<UpdateInfo>& info) { return info ? "(no failure)" : info.message(); }

TEST(UpdateCheck, ReadsAReleaseWithSeveralAssets) {
  // The name carries this machine's own name, so the test finds a matching asset wherever it runs.
  const std::string linux_asset = "korvid-qeld-1.9.0-linux-" + machine_name();
  fakes::FakeRelease release;
  release.tag_json = "\"v1.9.0\"";
  // The notes hold a digest for two assets. The result must be A, from the line that names the
  // chosen asset; B, from the Windows line above it, would mean that the first digest found was
  // taken.
  release.body = "## Changes\r\n- faster lists\r\n\r\nKorvidQeld-1.9.0.exe  " + B + "\r\n" + linux_asset + " " + A + "\r\n";
  // The right asset stands third, so taking the first one or the first with linux in its name
  // would fail on most machines. "\x7f" and "ELF" are separate literals because E is a hex digit
  // and would otherwise be read as part of the escape.
  release.assets = {{"KorvidQeld-1.9.0.exe", "MZ..", ""},
                    {"korvid-qeld-1.9.0-linux-riscv64", "\x7f" "ELF", ""},
                    {linux_asset, std::string(4096, 'x'), ""},
                    {"korvid-qeld-1.9.0.tar.gz", "zz", ""}};
  Result<UpdateInfo> info = check_release(release);
  ASSERT_TRUE(info) << info.message();
  // Compares the whole text, which fixes the order of the members too. The notes go through the
  // JSON writer because their line breaks have to be escaped.
  const std::string expected = "{\"current\":\"1.8.18\",\"latest\":\"1.9.0\",\"has_update\":true,\"notes\":" +
                               json::write_compact(json::Value(release.body)) +
                               ",\"html_url\":\"https://example.invalid/releases/tag/v1.9.0\","
                               "\"published_at\":\"2026-11-02T08:01:00Z\",\"asset_name\":\"" + linux_asset +
                               "\",\"asset_url\":\"" + update_world().tls.asset_url(linux_asset) +
                               "\",\"asset_size\":4096,\"asset_md5\":\"" + A + "\"}";
  EXPECT_EQ(json::write_compact(to_json(*info)), expected);

  const std::vector<fakes::Request> requests = update_world().tls.server().requests();
  // The server is shared and may hold requests of earlier tests, so the last one is looked at
  // below.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, fakes::ReleaseService::kLatestPath);
  EXPECT_EQ(requests.back().header("User-Agent"), "KorvidQeld-Updater");
  EXPECT_EQ(requests.back().header("Accept"), "application/vnd.github+json");
}

TEST(UpdateCheck, ReleaseShapesTable) {
  struct Row {
    std::string what;
    fakes::FakeRelease release;
    std::string latest;
    bool has_update;
    std::string asset_name;
    std::uint64_t asset_size;
  };
  const std::string linux_asset = "app-2.0.0-linux-" + machine_name();
  // White space and one leading v or V are removed from a tag, but a lone "v" stays as it is. A
  // tag that is no version, such as nightly, counts as an update, while 1.8.18-rc1 does not count
  // as newer than 1.8.18. A size that is not a whole number from 0 up reads as 0 and the asset is
  // still offered. With only a Windows program, the update is reported without an asset.
  const std::vector<Row> rows = {
      {"the running version", {"\"v1.8.18\"", "", {}}, "1.8.18", false, "", 0},
      {"a tag without v", {"\"1.9.0\"", "", {}}, "1.9.0", true, "", 0},
      {"a padded upper-case V", {"\"  V1.9.0 \"", "", {}}, "1.9.0", true, "", 0},
      {"nightly", {"\"nightly\"", "", {}}, "nightly", true, "", 0},
      {"only v", {"\"v\"", "", {}}, "v", true, "", 0},
      {"a release candidate of the running version", {"\"1.8.18-rc1\"", "", {}}, "1.8.18-rc1", false, "", 0},
      {"size 1.5", {"\"2.0.0\"", "", {{linux_asset, "x", "1.5"}}}, "2.0.0", true, linux_asset, 0},
      {"size -3", {"\"2.0.0\"", "", {{linux_asset, "x", "-3"}}}, "2.0.0", true, linux_asset, 0},
      {"size as text", {"\"2.0.0\"", "", {{linux_asset, "x", "\"12\""}}}, "2.0.0", true, linux_asset, 0},
      {"only a Windows program", {"\"2.0.0\"", "", {{"app-2.0.0.exe", "MZ", ""}}}, "2.0.0", true, "", 0},
  };
  for (const Row& row : rows) {
    Result<UpdateInfo> info = check_release(row.release);
    ASSERT_TRUE(info) << row.what << ": " << info.message();
    EXPECT_EQ(info->latest, row.latest) << row.what;
    EXPECT_EQ(info->has_update, row.has_update) << row.what;
    EXPECT_EQ(info->asset_name, row.asset_name) << row.what;
    EXPECT_EQ(info->asset_size, row.asset_size) << row.what;
    if (row.asset_name.empty()) {
      EXPECT_EQ(info->asset_url, "") << row.what;
    }
    // None of these releases has a digest in its notes, so the member must be absent rather than
    // an empty text.
    EXPECT_FALSE(info->asset_md5) << row.what;
  }
}

TEST(UpdateCheck, MembersOfOtherTypesReadAsEmpty) {
  // Only the tag has to be right. Texts of another type become empty, and assets given as an
  // object instead of a list means no asset, with size 0 and a null digest.
  update_world().tls.answer_latest(fakes::Answer::json(
      R"({"tag_name":"v2.0.0","body":7,"html_url":null,"published_at":["x"],"assets":{"name":"a"}})"));
  Result<UpdateInfo> info = check_at(update_world().tls.base());
  ASSERT_TRUE(info) << info.message();
  EXPECT_EQ(json::write_compact(to_json(*info)),
            R"({"current":"1.8.18","latest":"2.0.0","has_update":true,"notes":"","html_url":"","published_at":"",)"
            R"("asset_name":"","asset_url":"","asset_size":0,"asset_md5":null})");
}

TEST(UpdateCheck, InvalidUtf8InTheReplyBecomesReplacementCharacters) {
  // Byte E9 would begin a three-byte sequence, but a space follows, and FF can never occur in
  // UTF-8. Each becomes one U+FFFD, written EF BF BD, and the space between them survives.
  update_world().tls.answer_latest(fakes::Answer::json("{\"tag_name\":\"v2.0.0\",\"body\":\"caf\xe9 \xff\"}"));
  Result<UpdateInfo> info = check_at(update_world().tls.base());
  ASSERT_TRUE(info) << info.message();
  EXPECT_EQ(info->notes, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(UpdateCheck, FailureTexts) {
  struct Row {
    std::string what;
    fakes::Answer answer;
    std::string expected_prefix;
  };
  // One byte over the limit is the smallest reply that must fail. The chunked reply announces no
  // length, so it can be stopped only by counting while reading. A first element that looks like a
  // release does not help when the top level is an array.
  const std::vector<Row> rows = {
      {"a body that is not JSON", fakes::Answer::ok("<html>rate limited</html>"), "更新信息解析失败："},
      {"tag_name as a number", fakes::Answer::json(R"({"tag_name":190})"), "更新信息缺少版本号"},
      {"tag_name only white space", fakes::Answer::json(R"({"tag_name":" \t"})"), "更新信息缺少版本号"},
      {"no tag_name", fakes::Answer::json(R"({"name":"v2"})"), "更新信息缺少版本号"},
      {"a top-level array", fakes::Answer::json(R"([{"tag_name":"v2"}])"), "更新信息缺少版本号"},
      {"a reply over 8 MiB", fakes::Answer::json(std::string(kReleaseReplyLimit + 1, ' ')), "读取更新信息失败："},
      {"an endless reply without length", fakes::Answer::json(std::string(kReleaseReplyLimit + 4096, ' ')).chunks(1 << 16),
       "读取更新信息失败："},
      {"a failure status", fakes::Answer::with_status(503, "busy"), "无法连接更新服务：HTTP 503"},
  };
  for (const Row& row : rows) {
    update_world().tls.answer_latest(row.answer);
    Result<UpdateInfo> info = check_at(update_world().tls.base());
    ASSERT_FALSE(info) << row.what;
    EXPECT_TRUE(info.message().starts_with(row.expected_prefix)) << row.what << ": " << info.message();
    // This text is complete in itself, so nothing may follow it; the other rows are checked by
    // their beginning.
    if (row.expected_prefix == "更新信息缺少版本号") {
      EXPECT_EQ(info.message(), row.expected_prefix);
    }
  }
  // No server listens on this port, so the connection itself fails and there is no HTTP status to
  // report.
  const std::string nothing_listens = "http://127.0.0.1:" + std::to_string(update_world().closed_port);
  Result<UpdateInfo> refused = check_at(nothing_listens);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.message().starts_with("无法连接更新服务：")) << refused.message();
  EXPECT_GT(refused.message().size(), std::string("无法连接更新服务：").size()) << "the client's text is carried";
  // The text is shown to users and must not carry the address that was tried.
  EXPECT_EQ(refused.message().find("127.0.0.1"), std::string::npos) << refused.message();
}

TEST(UpdateCheck, The404OfTheFirstRouteLetsTheSecondAnswerAndBeRemembered) {
  ProxySettings proxy_on;
  const std::string base = testing::routed_base("releases.test");
  const std::string url = base + std::string(fakes::ReleaseService::kLatestPath);
  std::vector<net::Route> before = net::select_routes(url);
  // Establishes the starting point: with one route, or with the direct one already first, the rest
  // would prove nothing. The host name is used by this test alone for that reason.
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(before[0].via_proxy) << "the proxy is the first route of a host not yet remembered";

  update_world().proxy.answer_all(404);
  fakes::FakeRelease release;
  release.tag_json = "\"v1.9.1\"";
  update_world().plain.publish(release);
  Result<UpdateInfo> info = check_at(base);
  // The shared proxy is released before the first ASSERT, which could leave the test and keep the
  // 404 in force for later ones.
  update_world().proxy.answer_all(std::nullopt);
  ASSERT_TRUE(info) << info.message();
  EXPECT_EQ(info->latest, "1.9.1");
  EXPECT_GE(update_world().proxy.hits(), 1u) << "the proxy route was tried first";

  // Asking again for the same address shows what was remembered: there are still two routes, but
  // their order has changed.
  std::vector<net::Route> after = net::select_routes(url);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(after[0].via_proxy) << "the direct route that answered is remembered";
}

// A failure status moves the check on to the next route, but a 2xx answer settles the route, even
// if its content is unusable. Trying again would fetch the same bad release twice.
TEST(UpdateCheck, AReleaseThatCannotBeReadEndsTheCheckAlthoughAnotherRouteIsLeft) {
  ProxySettings proxy_on;
  struct Row {
    std::string what;
    fakes::Answer answer;
    std::string expected_prefix;
  };
  const std::vector<Row> rows = {
      {"a body that is not JSON", fakes::Answer::ok("<html>rate limited</html>"), "更新信息解析失败："},
      {"a reply over 8 MiB", fakes::Answer::json(std::string(kReleaseReplyLimit + 1, ' ')), "读取更新信息失败："},
  };
  for (const Row& row : rows) {
    update_world().plain.answer_latest(row.answer);
    // Clears the hits of earlier rows, so the count below belongs to this one.
    update_world().plain.server().clear_record();
    const std::string base = testing::routed_base("unread.test");
    ASSERT_TRUE(net::select_routes(base + std::string(fakes::ReleaseService::kLatestPath)).front().via_proxy);
    Result<UpdateInfo> info = check_at(base);
    ASSERT_FALSE(info) << row.what;
    EXPECT_TRUE(info.message().starts_with(row.expected_prefix)) << row.what << ": " << info.message();
    // One hit is the request that came by way of the proxy; a second would be the direct route.
    EXPECT_EQ(update_world().plain.server().hits(fakes::ReleaseService::kLatestPath), 1u)
        << row.what << ": the direct route was tried after a 2xx answer";
  }
}

TEST(UpdateCheck, BothRoutesFailingReportsTheLast) {
  ProxySettings proxy_on;
  // The two routes fail with different statuses, so the text tells which failure is reported: 403
  // from the direct route, tried last, and not the proxy's 502.
  update_world().proxy.answer_all(502);
  update_world().plain.answer_latest(fakes::Answer::with_status(403, "rate limit"));
  Result<UpdateInfo> info = check_at(testing::routed_base("mirror.test"));
  update_world().proxy.answer_all(std::nullopt);
  EXPECT_EQ(failure_of(info), "无法连接更新服务：HTTP 403");
}

}  // namespace
}  // namespace kq::update
