#pragma once
// The records of a TVBox configuration, as far as the import and export use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "platform/result.h"

namespace kq::tvbox {

// An integer member. Besides a JSON integer it reads a JSON string holding a decimal integer ("3"),
// which real configurations write.
struct TvBoxInt {
  std::int64_t value = 0;
  friend bool operator==(const TvBoxInt&, const TvBoxInt&) = default;
};

struct TvBoxSite {
  std::string key;
  std::string name;
  std::optional<TvBoxInt> type;  // 0 XML collection API, 1 JSON; null or missing: none
  std::string api;
  std::optional<TvBoxInt> searchable;
  std::optional<TvBoxInt> quick_search;
  std::optional<bool> filter;
  json::Value ext;  // any value; only an object's korvid_format, enabled and group are used
};

struct TvBoxParse {
  std::string name;
  TvBoxInt type;
  std::string url;
};

struct TvBoxConfig {
  std::vector<TvBoxSite> sites;
  std::vector<TvBoxParse> parses;
};

// Reads a configuration strictly; every member may be missing. The error is the JSON reader's text,
// naming "struct TvBoxConfig", "struct TvBoxSite" or "struct TvBoxParse" where a record was expected.
Result<TvBoxConfig> read_config(std::string_view text);

// A parse address as a parse-API template: unchanged when it holds "{url}", else "{url}" appended
// before any '#' part with the joiner its query needs ("", "url=", "&url=" or "?url=").
std::string parse_template(std::string_view url);

// The address written for a template: without a final "{url}" that follows a '=', else unchanged.
std::string template_to_parse_url(std::string_view template_text);

// The configuration as a two-space pretty-printed JSON text, every member written.
std::string write_config(const TvBoxConfig& config);

}  // namespace kq::tvbox
