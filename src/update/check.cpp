/*
 * Asks the release service for the latest release and turns its JSON reply into an UpdateInfo.
 * update_check tries the routes of the address in turn: without a 2xx head the failure text is
 * kept and the next route is tried, while a 2xx head settles the outcome, good or bad.
 * read_release does the parsing with no network access, so it needs only the reply's bytes. The
 * base address is shared state behind its own mutex and is read once at the start of a check.
 */
#include "update/check.h"

#include <unicode/unistr.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "http/http.h"
#include "json/parse.h"
#include "net/routes.h"
#include "text/text.h"
#include "update/release_rules.h"

namespace kq::update {
namespace {

constexpr std::chrono::seconds kCheckTimeLimit{15};
constexpr const char* kUpdaterAgent = "KorvidQeld-Updater";

struct BaseSlot {
  std::mutex mutex;
  std::string base;
};

// Built once on first use, even when two threads arrive here together.
BaseSlot& base_slot() {
  static BaseSlot slot;
  return slot;
}

std::string release_url() {
  auto& slot = base_slot();
  // The base is copied out under the lock, so a running check keeps one address even if
  // set_release_service_base is called meanwhile.
  std::lock_guard lock(slot.mutex);
  return (slot.base.empty() ? std::string(kReleaseServiceBase) : slot.base) + std::string(kLatestReleasePath);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Invalid UTF-8 sequences become U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string bytes) {
  // Valid text is returned unchanged and skips the round trip through UTF-16.
  if (text::is_valid_utf8(bytes)) return bytes;
  std::string text;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(text);
  return text;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::uint64_t size_member(const json::Value& object) {
  const json::Value* v = object.find("size");
  // Only an unsigned integer counts. A missing member, a text or another kind of number gives 0,
  // which DownloadOrder also reads as no expected size.
  if (!v || !v->is_number() || v->as_number().kind != json::NumberKind::unsigned_int) return 0;
  return v->as_number().u;
}

// The route of the first 2xx head is remembered before its body is read; other heads end the transfer.
http::Request check_request(const std::string& url, bool via_proxy) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUpdaterAgent}, {"Accept", "application/vnd.github+json"}};
  req.time_limit = kCheckTimeLimit;
  req.body_limit = kReleaseReplyLimit;
  // The handler holds copies of url and via_proxy because it runs after this function has
  // returned. When it refuses a head, update_check finds the status in the failure and reports,
  // for example, "HTTP 404" instead of a connection error.
  req.on_head = [url, via_proxy](const http::Head& head) {
    if (!is_success(head.status)) return false;
    net::remember_route(url, via_proxy);
    return true;
  };
  return req;
}

void fill_asset(UpdateInfo& info, const json::Value& release, const ProgramKind& kind) {
  const json::Value* assets = release.find("assets");
  if (!assets || !assets->is_array()) return;
  // Needs info.latest to be filled in already. Without a match the asset fields keep their
  // defaults: empty texts and size 0.
  const std::optional<std::size_t> chosen = choose_asset(assets->as_array(), info.latest, kind);
  if (!chosen) return;
  const json::Value& asset = assets->as_array()[*chosen];
  info.asset_name = read_asset_name(asset);
  info.asset_url = text_member(asset, "browser_download_url");
  info.asset_size = size_member(asset);
}

}  // namespace

json::Value to_json(const UpdateInfo& info) {
  return json::Value(json::Object{
      {"current", json::Value(info.current)},
      {"latest", json::Value(info.latest)},
      {"has_update", json::Value(info.has_update)},
      {"notes", json::Value(info.notes)},
      {"html_url", json::Value(info.html_url)},
      {"published_at", json::Value(info.published_at)},
      {"asset_name", json::Value(info.asset_name)},
      {"asset_url", json::Value(info.asset_url)},
      {"asset_size", json::Value(info.asset_size)},
      {"asset_md5", info.asset_md5 ? json::Value(*info.asset_md5) : json::Value()},
  });
}

Result<UpdateInfo> read_release(std::string_view body, std::string_view current, const ProgramKind& kind) {
  Result<json::Value> release = json::parse(lossy_utf8(std::string(body)));
  if (!release) return make_error("更新信息解析失败：" + release.message());
  const std::string tag(text::trim_white_space(text_member(*release, "tag_name")));
  if (tag.empty()) return make_error("更新信息缺少版本号");
  UpdateInfo info;
  info.current = std::string(current);
  const std::string_view stripped = strip_version_prefix(tag);
  // A tag that consists of nothing but the prefix would leave an empty version, so the trimmed tag
  // itself is used then.
  info.latest = stripped.empty() ? tag : std::string(stripped);
  info.has_update = has_update(info.latest, info.current);
  info.notes = text_member(*release, "body");
  info.html_url = text_member(*release, "html_url");
  info.published_at = text_member(*release, "published_at");
  fill_asset(info, *release, kind);
  // Must follow fill_asset, which sets the asset_name that the digest is looked up by.
  info.asset_md5 = find_asset_md5(info.notes, info.asset_name);
  return info;
}

rt::Async<Result<UpdateInfo>> update_check(std::string current_version) {
  const std::string url = release_url();
  std::string last_failure;
  for (const net::Route& route : net::select_routes(url)) {
    // Named before the await: g++ 12 frees a request built inside the co_await expression.
    http::Request request = check_request(url, route.via_proxy);
    http::Outcome outcome = co_await route.client->fetch(std::move(request));
    if (outcome) co_return read_release(outcome->body, current_version, running_program_kind());
    const http::Failure& failure = outcome.failure();
    // A 2xx head followed by a body that fails or exceeds the limit ends the check; the remaining
    // routes are not tried.
    if (failure.head && is_success(failure.head->status)) {
      co_return make_error("读取更新信息失败：" + failure.text);
    }
    last_failure = failure.head ? "HTTP " + std::to_string(failure.head->status) : failure.text;
  }
  co_return make_error("无法连接更新服务：" + last_failure);
}

void set_release_service_base(std::string base) {
  auto& slot = base_slot();
  std::lock_guard lock(slot.mutex);
  slot.base = std::move(base);
}

}  // namespace kq::update
