#pragma once
// Parse APIs: user-chosen web services that turn a play address into another one. resolve_play_url
// passes an HLS address through the enabled APIs of the state (ascending weight, one shared budget);
// test_parse runs one template once and answers a one-line verdict for the settings view.
//
//   std::optional<Parsed> p = co_await parseapi::resolve_play_url(store::process_store(), url);
//   json::Value answer = parseapi::parsed_answer(p);      // {"url":…,"manifest":…} or null
//   std::string line = co_await parseapi::test_parse(tmpl, url);
//
// Nothing survives a call except the route memory of the net module, written on every HTTP answer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "rt/runtime.h"
#include "store/model.h"
#include "store/store.h"
#include "url/url.h"

namespace kq::parseapi {

// The answer of a resolution: the resolved address as the URL parser writes it back, and for an HLS
// address the playlist text already fetched and checked (none for a direct video file).
struct Parsed {
  std::string url;
  std::optional<std::string> manifest;
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// The JSON reply of a parse API. `code` is required and kept as read; the texts default to "".
struct ParseResp {
  json::Value code;
  std::string msg;
  std::string url;
  std::string type;
};

// Time constants in one place so tests can scale them down.
struct ParseTiming {
  std::chrono::milliseconds budget{10000};        // all APIs of one resolution; test_parse's one API
  std::chrono::milliseconds request_limit{6000};  // each request, body included
};

inline constexpr std::size_t kReplyLimit = 131072;       // a parse-API reply body, inclusive
inline constexpr std::size_t kPlaylistLimit = 4194304;   // the playlist it names, inclusive

// Failure texts.
inline constexpr const char* kRequestTimedOut = "请求超时";
inline constexpr const char* kRequestFailed = "请求失败";
inline constexpr const char* kTooLarge = "接口响应过大";
inline constexpr const char* kReadFailed = "读取响应失败";
inline constexpr const char* kNotUtf8 = "响应编码不是 UTF-8";
inline constexpr const char* kNotJson = "解析接口没有返回有效 JSON";
inline constexpr const char* kBadPlayUrl = "播放地址无效";
inline constexpr const char* kNotHls = "解析地址未返回有效的 HLS 清单";
// A filled template that is no http or https address is never requested.
inline constexpr const char* kBadTemplate = "解析接口地址无效";
inline constexpr const char* kTemplateScheme = "解析接口地址只支持 http 或 https";

// ---- the commands ------------------------------------------------------------------------------------

// The enabled APIs of `parses` in ascending weight (stable: equal weights keep list order), tried with
// resolve_with_parse_api within one `timing.budget`; the first Parsed wins. None (without any request)
// when `url` is no http(s) address, its path does not end ".m3u8" (any case), or no API is enabled;
// none when every API failed or the budget ran out (the running request is then abandoned).
rt::Async<std::optional<Parsed>> resolve_play_url(std::vector<store::ParseApi> parses, std::string url,
                                                  ParseTiming timing = {});
// The same with the `parses` of a snapshot of the store. `store` must outlive the call.
rt::Async<std::optional<Parsed>> resolve_play_url(const store::StateStore& store, std::string url,
                                                  ParseTiming timing = {});

// One run of `template_text` against `url` within `timing.budget`, as one line:
// "已返回视频直链 · {ms}ms · 尚未验证播放", "已读取 HLS 清单 · {ms}ms · 尚未验证分片播放",
// "失败 · {ms}ms · {text}" or "解析超时 · {ms}ms". Elapsed time comes from `clock`, which must outlive
// the call. Never fails.
rt::Async<std::string> test_parse(std::string template_text, std::string url, ParseTiming timing = {},
                                  const platform::MonotonicClock& clock = platform::steady_clock());

// The command answer: the Parsed object with both members (manifest null for a direct file), or null.
json::Value parsed_answer(const std::optional<Parsed>& parsed);

// ---- the steps (public so that each rule can be checked on its own) ---------------------------------

// One API against one play address: fill the template, refuse it unless it is an http or https
// address, request it as the URL parser writes it back, read and check the reply, decide direct file or
// HLS, and for HLS fetch and check the playlist. Abandoning it cancels its request.
rt::Async<Result<Parsed>> resolve_with_parse_api(store::ParseApi api, std::string play_address,
                                                 ParseTiming timing = {});

// GET of `address` over the routes of the net module, "User-Agent" the browser's, `time_limit` per
// route, the body read under `body_limit` bytes (inclusive) and checked as UTF-8. A route that fails
// before any answer gives way to the next ("请求超时" / "请求失败"); an answer is remembered as the
// host's route at once and ends the route list: status 400..599 fails "HTTP {status}", an oversized
// body "接口响应过大", a broken body "读取响应失败", a body that is not UTF-8 "响应编码不是 UTF-8".
rt::Async<Result<std::string>> parse_api_get(std::string address, std::size_t body_limit,
                                             std::chrono::milliseconds time_limit);

// Every byte of `address` other than ASCII letters, digits and - . _ ~ as %XX (upper-case hex).
std::string encode_play_address(std::string_view address);
// `template_text` with every "{url}" replaced by encode_play_address(play_address).
std::string fill_template(std::string_view template_text, std::string_view play_address);
// The filled template as the address to request: an http or https URL, else kBadTemplate or
// kTemplateScheme.
Result<url::Url> check_api_address(std::string_view filled);

// The trimmed text as an http or https URL with a host and no user information, else "播放地址无效".
Result<url::Url> check_play_url(std::string_view text);

// A reply body as ParseResp: leading U+FEFF marks removed, white space trimmed, then read as one JSON
// object (or array of up to four values); unreadable gives "解析接口没有返回有效 JSON".
Result<ParseResp> read_parse_resp(std::string_view body);
// True for the JSON integer 200 (written without fraction or exponent) or the string "200".
bool code_is_ok(const json::Value& code);
// "code={compact JSON of code} {msg}".
std::string code_failure(const ParseResp& resp);

// True when the path of `address` (without query or fragment) ends ".m3u8" in any ASCII case.
bool path_ends_with_m3u8(const url::Url& address);
// True when the resolved address is a direct video file (by its path's ending, then by `type`).
bool is_direct_file(const url::Url& address, std::string_view type);

// The playlist without leading U+FEFF marks and leading white space, when it is a playlist: first
// line "#EXTM3U" (trimmed) and a line starting "#EXTINF:" or "#EXT-X-STREAM-INF:"; else kNotHls.
Result<std::string> checked_playlist(std::string_view body);

}  // namespace kq::parseapi

template <>
struct kq::json::Shape<kq::parseapi::ParseResp> {
  static constexpr const char* name = "ParseResp";
  static constexpr auto members = std::make_tuple(kq::json::member("code", &kq::parseapi::ParseResp::code),
                                                  kq::json::defaulted("msg", &kq::parseapi::ParseResp::msg),
                                                  kq::json::defaulted("url", &kq::parseapi::ParseResp::url),
                                                  kq::json::defaulted("type", &kq::parseapi::ParseResp::type));
};

template <>
struct kq::json::Shape<kq::parseapi::Parsed> {
  static constexpr const char* name = "Parsed";
  static constexpr auto members = std::make_tuple(kq::json::member("url", &kq::parseapi::Parsed::url),
                                                  kq::json::member("manifest", &kq::parseapi::Parsed::manifest));
};
