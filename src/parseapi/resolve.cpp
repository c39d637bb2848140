// resolve_with_parse_api, and the two commands built on it.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parseapi/parseapi.h"
#include "rt/task.h"
#include "rt/time.h"

namespace kq::parseapi {
namespace {

// Works on its own copy, so the caller's list keeps its order and its disabled entries. Weights 5,
// 2 (disabled), 1, 5 come out as 1, 5, 5, the two fives in list order.
std::vector<store::ParseApi> enabled_by_weight(std::vector<store::ParseApi> parses) {
  std::erase_if(parses, [](const store::ParseApi& api) { return !api.enabled; });
  std::stable_sort(parses.begin(), parses.end(),
                   [](const store::ParseApi& a, const store::ParseApi& b) { return a.weight < b.weight; });
  return parses;
}

// The request gets a copy of address, which is why the string is still whole when it moves into
// the Parsed after the playlist has passed its check.
rt::Async<Result<Parsed>> fetch_manifest(std::string address, std::chrono::milliseconds time_limit) {
  Result<std::string> body = co_await parse_api_get(address, kPlaylistLimit, time_limit);
  if (!body) co_return body.error();
  Result<std::string> playlist = checked_playlist(*body);
  if (!playlist) co_return playlist.error();
  co_return Parsed{std::move(address), std::move(playlist).value()};
}

// Failures are dropped: the next API gets its turn.
rt::Async<std::optional<Parsed>> first_resolved(std::vector<store::ParseApi> apis, std::string url,
                                                ParseTiming timing) {
  for (store::ParseApi& api : apis) {
    // Each entry is used once and can be moved from; url is copied because the next API needs it
    // again. The shared budget is not counted here: the deadline around this coroutine ends the
    // loop.
    Result<Parsed> parsed = co_await resolve_with_parse_api(std::move(api), url, timing);
    if (parsed) co_return std::move(parsed).value();
  }
  co_return std::nullopt;
}

std::string with_ms(std::string_view head, std::uint64_t ms, std::string_view tail) {
  return std::string(head) + std::to_string(ms) + "ms" + std::string(tail);
}

// The outer Result fails when the deadline wrapper does, the inner one when the API run itself
// failed. Only the wrapper's kTimedOut gives "解析超时"; a single request that ran out of time arrives
// as an inner failure and reads "失败 · 6000ms · 请求超时". On success, a manifest marks HLS.
std::string verdict(const Result<Result<Parsed>>& run, std::uint64_t ms) {
  if (!run) {
    if (run.message() == rt::kTimedOut) return with_ms("解析超时 · ", ms, "");
    return with_ms("失败 · ", ms, " · " + run.message());
  }
  const Result<Parsed>& parsed = *run;
  if (!parsed) return with_ms("失败 · ", ms, " · " + parsed.message());
  if (parsed->manifest) return with_ms("已读取 HLS 清单 · ", ms, " · 尚未验证分片播放");
  return with_ms("已返回视频直链 · ", ms, " · 尚未验证播放");
}

}  // namespace

// Every step returns its own error text at once, so test_parse can show the first thing that went
// wrong. Only request_limit is applied here: with the defaults an API request and a playlist
// request may take 6000 ms each, and it is the caller's deadline of 10000 ms that cuts the sum
// short.
rt::Async<Result<Parsed>> resolve_with_parse_api(store::ParseApi api, std::string play_address,
                                                 ParseTiming timing) {
  Result<url::Url> api_address = check_api_address(fill_template(api.template_, play_address));
  if (!api_address) co_return api_address.error();
  Result<std::string> body = co_await parse_api_get(api_address->href(), kReplyLimit, timing.request_limit);
  if (!body) co_return body.error();
  Result<ParseResp> resp = read_parse_resp(*body);
  if (!resp) co_return resp.error();
  // Checked before the address, so that a refusing reply reports its code and msg rather than an
  // unusable url.
  if (!code_is_ok(resp->code)) co_return make_error(code_failure(*resp));
  Result<url::Url> resolved = check_play_url(resp->url);
  if (!resolved) co_return resolved.error();
  if (is_direct_file(*resolved, resp->type)) co_return Parsed{resolved->href(), std::nullopt};
  Result<Parsed> hls = co_await fetch_manifest(resolved->href(), timing.request_limit);
  co_return hls;
}

rt::Async<std::optional<Parsed>> resolve_play_url(std::vector<store::ParseApi> parses, std::string url,
                                                  ParseTiming timing) {
  // The parsed form serves only the two checks; the APIs are given url as the caller wrote it.
  Result<url::Url> play = check_play_url(url);
  if (!play || !path_ends_with_m3u8(*play)) co_return std::nullopt;
  std::vector<store::ParseApi> apis = enabled_by_weight(std::move(parses));
  if (apis.empty()) co_return std::nullopt;
  Result<std::optional<Parsed>> found =
      co_await rt::with_deadline(timing.budget, first_resolved(std::move(apis), std::move(url), timing));
  if (!found) co_return std::nullopt;
  co_return std::move(found).value();
}

rt::Async<std::optional<Parsed>> resolve_play_url(const store::StateStore& store, std::string url,
                                                  ParseTiming timing) {
  // The list is taken before the first await, so later changes to the store do not reach a running
  // resolution.
  std::vector<store::ParseApi> parses = store.snapshot_state().parses;
  std::optional<Parsed> found = co_await resolve_play_url(std::move(parses), std::move(url), timing);
  co_return found;
}

rt::Async<std::string> test_parse(std::string template_text, std::string url, ParseTiming timing,
                                  const platform::MonotonicClock& clock) {
  const std::uint64_t started = clock.now_ms();
  // resolve_with_parse_api reads only the template, so the name, the enabled flag and the weight
  // have no effect on the run.
  store::ParseApi api{.name = "测试", .template_ = std::move(template_text), .enabled = true, .weight = 0};
  Result<Result<Parsed>> run =
      co_await rt::with_deadline(timing.budget, resolve_with_parse_api(std::move(api), std::move(url), timing));
  co_return verdict(run, clock.now_ms() - started);
}

json::Value parsed_answer(const std::optional<Parsed>& parsed) {
  return parsed ? json::to_value(*parsed) : json::Value();
}

}  // namespace kq::parseapi
