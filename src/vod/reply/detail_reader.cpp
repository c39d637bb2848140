/*
 * Reads class, detail and status records out of JSON replies. Each reader gives read_record_form
 * its member names and a callback that receives a member's index and value, so the name arrays and
 * the pointer tables in the callbacks must agree position by position. Lists pass through
 * read_lenient_list with class_from_value or vod_from_value for each element. check_detail_reply
 * works afterwards on the status members that read_detail_page kept unconverted.
 */
#include "vod/reply/detail_reader.h"

#include <array>

#include "json/record.h"
#include "json/write.h"
#include "records/text_rules.h"
#include "text/text.h"
#include "vod/reply/record_form.h"

namespace kq::vod {

namespace {

constexpr std::array<std::string_view, 4> kClassKeys{"type_id", "type_name", "type_pid", "type_id_1"};
// Position is meaning here: vod_from_value stores member i through slot i of its texts table, so a
// name added or moved must be matched there.
constexpr std::array<std::string_view, 14> kVodKeys{
    "vod_id",       "vod_name",  "vod_pic",     "vod_remarks",   "type_name",    "vod_year",     "vod_area",
    "vod_lang",     "vod_director", "vod_actor", "vod_content", "vod_play_from", "vod_play_url", "vod_douban_score"};
constexpr std::array<std::string_view, 1> kClassRespKeys{"class"};
constexpr std::array<std::string_view, 4> kDetailKeys{"list", "code", "msg", "message"};
constexpr std::array<std::string_view, 2> kStatusKeys{"msg", "message"};

constexpr std::size_t kMessageChars = 120;
constexpr std::size_t kCodeChars = 32;

Result<VodClass> class_from_value(const json::Value& v) {
  std::string id, name, pid, id_1;
  // Slot 1 is the name, which the callback handles on its own path, so the null pointer is not
  // dereferenced.
  std::string* const ids[4] = {&id, nullptr, &pid, &id_1};
  Status s = read_record_form(v, "ClassBorrow", kClassKeys, {}, [&](std::size_t i, const json::Value& m) -> Status {
    if (i != 1) {
      *ids[i] = value_to_text(m);
      return {};
    }
    // Unlike the ids, the name can fail to convert, and that failure is the result for the whole
    // class.
    Result<std::string> t = content_to_text(m);
    if (!t) return t.error();
    name = std::move(t).value();
    return {};
  });
  if (!s) return s.error();
  // The parent is type_pid unless its text is empty, then type_id_1. An empty type_pid with
  // type_id_1 "3" gives "3"; a type_pid text of "0" is not empty and wins.
  return VodClass{json::Value(std::move(id)), std::move(name), json::Value(pid.empty() ? std::move(id_1) : std::move(pid))};
}

Result<Vod> vod_from_value(const json::Value& v) {
  Vod vod;
  // Slot 0 is null because vod_id is kept as the JSON value it was, not turned into text.
  std::string* const texts[14] = {nullptr,          &vod.vod_name,     &vod.vod_pic,      &vod.vod_remarks,
                                  &vod.type_name,   &vod.vod_year,     &vod.vod_area,     &vod.vod_lang,
                                  &vod.vod_director, &vod.vod_actor,   &vod.vod_content,  &vod.vod_play_from,
                                  &vod.vod_play_url, &vod.vod_douban_score};
  Status s = read_record_form(v, "Vod", kVodKeys, {}, [&](std::size_t i, const json::Value& m) -> Status {
    if (i == 0) {
      vod.vod_id = m;
      return {};
    }
    Result<std::string> t = content_to_text(m);
    if (!t) return t.error();
    *texts[i] = std::move(t).value();
    return {};
  });
  if (!s) return s.error();
  return vod;
}

// The first of the values that is a string with a non-blank trimmed text.
std::string_view first_message(std::initializer_list<const json::Value*> values) {
  for (const json::Value* v : values) {
    if (!v->is_string()) continue;
    // The view points into the string held by the value, so the result must be used while the page
    // still exists.
    std::string_view t = text::trim_white_space(v->as_string());
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace

Result<std::vector<VodClass>> parse_class_json(const json::Value& list, std::string_view text) {
  Result<std::vector<VodClass>> r = json::read_lenient_list<VodClass>(list, class_from_value);
  // The position added is that of the list value itself, not of the element that failed.
  if (!r) return make_error(r.message() + json::position_suffix(text, list.offset()));
  return r;
}

Result<std::vector<Vod>> parse_vod_list(const json::Value& list, std::string_view text) {
  Result<std::vector<Vod>> r = json::read_lenient_list<Vod>(list, vod_from_value);
  if (!r) return make_error(r.message() + json::position_suffix(text, list.offset()));
  return r;
}

Result<std::vector<VodClass>> parse_class_list_json(std::string_view body) {
  auto failed = [](const std::string& why) { return make_error("JSON 分类解析失败：" + why); };
  Result<json::Value> root = parse_reply(body);
  if (!root) return failed(root.message());
  std::vector<VodClass> classes;
  Status s = read_record_form(*root, "ClassResp", kClassRespKeys, body, [&](std::size_t, const json::Value& m) -> Status {
    Result<std::vector<VodClass>> r = json::read_lenient_list<VodClass>(m, class_from_value);
    if (!r) return r.error();
    classes = std::move(r).value();
    return {};
  });
  if (!s) return failed(s.message());
  return classes;
}

Result<DetailPage> read_detail_page(std::string_view body) {
  auto failed = [](const std::string& why) { return make_error("JSON 详情解析失败：" + why); };
  Result<json::Value> root = parse_reply(body);
  if (!root) return failed(root.message());
  DetailPage page;
  // Slot 0 is the list, which is converted in the callback; the three status members are copied as
  // they are.
  json::Value* const held[4] = {nullptr, &page.code, &page.msg, &page.message};
  Status s = read_record_form(*root, "DetailPage", kDetailKeys, body, [&](std::size_t i, const json::Value& m) -> Status {
    if (i != 0) {
      *held[i] = m;
      return {};
    }
    Result<std::vector<Vod>> r = json::read_lenient_list<Vod>(m, vod_from_value);
    if (!r) return r.error();
    page.list = std::move(r).value();
    return {};
  });
  if (!s) return failed(s.message());
  return page;
}

std::string check_detail_reply(const DetailPage& page) {
  // Turning the code into text lets the number 200 and the string "200" compare alike, and the
  // boolean true become "true". A null code becomes "null", which is no success, so a message is
  // still looked for.
  const std::string code = page.code.is_string() ? page.code.as_string() : json::write_compact(page.code);
  if (code == "1" || code == "200" || code == "true") return {};
  // A message goes before the code, and msg before message: code 0 with a msg reports the msg,
  // code 0 with two blank messages reports the code. With a null code and no message the result is
  // empty.
  if (std::string_view m = first_message({&page.msg, &page.message}); !m.empty())
    return "接口提示：" + first_chars(m, kMessageChars);
  if (!page.code.is_null()) return "接口返回错误码：" + first_chars(code, kCodeChars);
  return {};
}

Result<SearchStatus> read_search_status(std::string_view body) {
  Result<json::Value> root = parse_reply(body);
  // No prefix is added here, unlike in the class and detail readers; says_search_disabled only
  // asks whether the read succeeded.
  if (!root) return root.error();
  SearchStatus status;
  json::Value* const held[2] = {&status.msg, &status.message};
  Status s = read_record_form(*root, "Status", kStatusKeys, body, [&](std::size_t i, const json::Value& m) -> Status {
    *held[i] = m;
    return {};
  });
  if (!s) return s.error();
  return status;
}

}  // namespace kq::vod
