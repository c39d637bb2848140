/*
 * Reads and writes TVBox configurations as JSON and converts between parse addresses and "{url}"
 * templates. Reading parses the text, checks that the records are objects, and only then lets the
 * generic record reader fill the structs through the codec and shapes declared here; writing uses
 * the same declarations the other way. The two address functions are near inverses, which lets an
 * exported template come back through an import.
 */
#include "tvbox/config.h"

#include <charconv>
#include <limits>
#include <utility>
#include <tuple>

#include "json/record.h"
#include "json/write.h"

using kq::tvbox::TvBoxConfig;
using kq::tvbox::TvBoxInt;
using kq::tvbox::TvBoxParse;
using kq::tvbox::TvBoxSite;

template <>
struct kq::json::Codec<TvBoxInt> {
  // A string must be a decimal integer from end to end: "3" and "-3" are read, while "3.0", " 3",
  // "+3", an empty string and a number beyond 64 bits fail with the same "i64" type error. Other
  // values go to the plain integer reader and keep its error.
  static kq::Result<TvBoxInt> read(const Value& v) {
    if (v.is_string()) {
      const std::string& text = v.as_string();
      std::int64_t parsed = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (!text.empty() && ec == std::errc{} && end == text.data() + text.size()) return TvBoxInt{parsed};
      return make_error(invalid_type_message(v, "i64"));
    }
    Result<std::int64_t> number = from_value<std::int64_t>(v);
    if (!number) return number.error();
    return TvBoxInt{*number};
  }
  // Written as a JSON number even if it was read from a string, so "3" comes back as 3.
  static Value write(const TvBoxInt& i) { return Value(Number::from_signed(i.value)); }
};

template <>
struct kq::json::Shape<TvBoxSite> {
  static constexpr const char* name = "TvBoxSite";
  static constexpr auto members = std::make_tuple(
      defaulted("key", &TvBoxSite::key), defaulted("name", &TvBoxSite::name),
      defaulted("type", &TvBoxSite::type), defaulted("api", &TvBoxSite::api),
      defaulted("searchable", &TvBoxSite::searchable), defaulted("quick_search", &TvBoxSite::quick_search),
      defaulted("filter", &TvBoxSite::filter), defaulted("ext", &TvBoxSite::ext));
};

template <>
struct kq::json::Shape<TvBoxParse> {
  static constexpr const char* name = "TvBoxParse";
  static constexpr auto members = std::make_tuple(
      defaulted("name", &TvBoxParse::name), defaulted("type", &TvBoxParse::type), defaulted("url", &TvBoxParse::url));
};

template <>
struct kq::json::Shape<TvBoxConfig> {
  static constexpr const char* name = "TvBoxConfig";
  static constexpr auto members =
      std::make_tuple(defaulted("sites", &TvBoxConfig::sites), defaulted("parses", &TvBoxConfig::parses));
};

namespace kq::tvbox {

namespace {

// TVBox records are objects only; the record reader alone would also take the array form.
const json::Value* first_non_object(const json::Value& config, const char** record) {
  if (!config.is_object()) {
    *record = "struct TvBoxConfig";
    return &config;
  }
  const std::pair<const char*, const char*> lists[] = {{"sites", "struct TvBoxSite"},
                                                       {"parses", "struct TvBoxParse"}};
  for (const auto& [member, name] : lists) {
    const json::Value* list = config.find(member);
    // A missing list is allowed, and one of the wrong type is left for the record reader to judge.
    if (!list || !list->is_array()) continue;
    for (const json::Value& item : list->as_array()) {
      if (!item.is_object()) {
        *record = name;
        // Points into the caller's value, so it may be used only while that value lives.
        return &item;
      }
    }
  }
  return nullptr;
}

}  // namespace

Result<TvBoxConfig> read_config(std::string_view text) {
  Result<json::Value> parsed = json::parse(text, json::ParseOptions{std::numeric_limits<std::size_t>::max()});
  if (!parsed) return parsed.error();
  const char* record = "";
  // This covers both lists before any member is converted, so a non-object record is reported
  // ahead of a wrongly typed member that stands earlier in the text.
  if (const json::Value* bad = first_non_object(*parsed, &record)) {
    return make_error(json::invalid_type_message(*bad, record) + json::position_suffix(text, bad->offset()));
  }
  return json::from_value<TvBoxConfig>(*parsed, text);
}

std::string write_config(const TvBoxConfig& config) { return json::write_pretty(json::to_value(config)); }

std::string parse_template(std::string_view url) {
  if (url.find("{url}") != std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#');
  // Without a '#', hash is npos and base is the whole address.
  const std::string_view base = url.substr(0, hash);
  const std::string_view tail = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  // The order of the tests matters, since an address ending in '=' or '&' usually holds a '?' too.
  // "p?url=" gives "p?url={url}", "p?a=1&" gives "p?a=1&url={url}", "p?a=1#t" gives
  // "p?a=1&url={url}#t" and "p" gives "p?url={url}".
  std::string_view joiner = "?url=";
  if (base.ends_with('=')) joiner = "";
  else if (base.ends_with('?') || base.ends_with('&')) joiner = "url=";
  else if (base.find('?') != std::string_view::npos) joiner = "&url=";
  return std::string(base) + std::string(joiner) + "{url}" + std::string(tail);
}

std::string template_to_parse_url(std::string_view template_text) {
  constexpr std::string_view kPlaceholder = "{url}";
  if (template_text.ends_with(kPlaceholder)) {
    const std::string_view before = template_text.substr(0, template_text.size() - kPlaceholder.size());
    // The '=' is required because parse_template then adds the placeholder back with no joiner.
    // Cutting "p/{url}" to "p/" would instead return as "p/?url={url}".
    if (before.ends_with('=')) return std::string(before);
  }
  return std::string(template_text);
}

}  // namespace kq::tvbox
