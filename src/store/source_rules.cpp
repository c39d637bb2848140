/*
 * Decides whether a new source list may replace the stored one, and orders and numbers lists. Two
 * sources clash when normalize_api gives both the same ApiKey, so addresses differing only in
 * surrounding white space, trailing path slashes or fragment count as one. check_source_list
 * compares against the stored state and changes nothing, while the two list functions edit the
 * vector they are given and leave each weight equal to its index.
 */
#include "store/source_rules.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "text/text.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace kq::store {
namespace {

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The value of the first query pair named "at" (any ASCII case), lower-cased; "" without one.
std::string first_at_value(const url::Url& u) {
  if (!u.query()) return {};
  for (const url::QueryPair& pair : url::parse_form_urlencoded(*u.query())) {
    if (text::ascii_lower(pair.name) == "at") return text::ascii_lower(pair.value);
  }
  return {};
}

// Expects `path` and `at` already lower-cased and `path` without trailing slashes: "/vod/at/XML/"
// arrives as "/vod/at/xml" and matches "xml".
bool names_format(std::string_view path, std::string_view at, std::string_view word) {
  const std::string at_suffix = "/at/" + std::string(word);
  const std::string extension = "." + std::string(word);
  return ends_with(path, at_suffix) || ends_with(path, extension) || at == word;
}

}  // namespace

std::size_t ApiKeyHash::operator()(const ApiKey& key) const {
  return std::hash<std::string>{}(key.api) * 31u + static_cast<std::size_t>(key.format);
}

SourceFormat guess_format(std::string_view api) {
  Result<url::Url> parsed = url::Url::parse(api);
  if (!parsed) return SourceFormat::auto_;
  const std::string path = text::ascii_lower(without_trailing_slashes(parsed->pathname()));
  const std::string at = first_at_value(*parsed);
  // The order decides when the hints disagree: a path ending in ".json" with the query "at=xml"
  // gives xml.
  if (names_format(path, at, "xml")) return SourceFormat::xml;
  if (names_format(path, at, "json")) return SourceFormat::json;
  return SourceFormat::auto_;
}

ApiKey normalize_api(std::string_view api, SourceFormat format) {
  // Identity is that of the address as stored, trimmed: the URL rules strip only ASCII white space, so
  // a guess on the untrimmed text would miss the format of an address wrapped in, say, U+3000.
  const std::string_view trimmed = text::trim_white_space(api);
  if (format == SourceFormat::auto_) {
    // A guess of auto_ also becomes json, so an auto_ source without an xml hint clashes with a
    // json source at the same address.
    format = guess_format(trimmed) == SourceFormat::xml ? SourceFormat::xml : SourceFormat::json;
  }
  Result<url::Url> parsed = url::Url::parse(trimmed);
  // An address that is no URL is identified by its trimmed text, so two equal ones still clash.
  if (!parsed) return ApiKey{std::string(trimmed), format};
  url::Url& u = *parsed;
  // The copy keeps the characters alive while a trimmed view of them is passed to set_pathname.
  const std::string path = u.pathname();
  u.set_pathname(without_trailing_slashes(path));
  u.remove_fragment();
  return ApiKey{u.href(), format};
}

Status check_source_list(const std::vector<Source>& next, const AppState& stored) {
  // The views point into `next`, which outlives this set.
  std::unordered_set<std::string_view> names;
  std::unordered_map<ApiKey, bool, ApiKeyHash> keys;  // key -> every source with it so far unchanged
  for (const Source& s : next) {
    // Names are compared untrimmed: "a" and "a " are different names, but one of white space alone
    // is refused.
    if (text::trim_white_space(s.name).empty() || s.name.find('|') != std::string::npos ||
        !names.insert(s.name).second) {
      return make_error(std::string(kBadSourceName));
    }
    const auto first_stored = std::find_if(stored.sources.begin(), stored.sources.end(),
                                           [&](const Source& o) { return o.name == s.name; });
    // Only address and format count, compared exactly, so label, group, enabled and weight may
    // change even for a name in use.
    const bool unchanged = first_stored != stored.sources.end() && first_stored->api == s.api &&
                           first_stored->format == s.format;
    const auto names_it = [&](const Record& r) { return r.source == s.name; };
    // Records hold just the source's name, so a new address under a used name would redirect them.
    // This also blocks reusing the name of a deleted source that records still mention.
    if (!unchanged && (std::any_of(stored.history.begin(), stored.history.end(), names_it) ||
                       std::any_of(stored.favorites.begin(), stored.favorites.end(), names_it))) {
      return make_error(std::string(kSourceNameInUse));
    }
    auto [it, inserted] = keys.emplace(normalize_api(s.api, s.format), unchanged);
    // If stored A and B already share an address, saving both untouched passes; adding C at that
    // address, or editing B's format to match A's, fails.
    if (!inserted && !(it->second && unchanged)) {
      return make_error(std::string(kDuplicateSourceAddress));
    }
  }
  return {};
}

void renumber_weights(std::vector<Source>& sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i].weight = static_cast<std::int32_t>(i);
}

void reorder_source_list(std::vector<Source>& sources, const std::vector<std::string>& order) {
  std::unordered_map<std::string_view, std::uint64_t> rank;
  // A repeated name keeps its last index: the order a, b, a ranks b at 1 and a at 2, so b comes
  // first.
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  const auto rank_of = [&](const Source& s) {
    const auto it = rank.find(s.name);
    return it == rank.end() ? std::numeric_limits<std::uint64_t>::max() : it->second;
  };
  std::stable_sort(sources.begin(), sources.end(),
                   [&](const Source& a, const Source& b) { return rank_of(a) < rank_of(b); });
  renumber_weights(sources);
}

}  // namespace kq::store
