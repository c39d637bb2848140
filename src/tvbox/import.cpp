/*
 * Merges the sites and parse addresses of a TVBox configuration into the stored state. The text is
 * read first, outside the commit; an importer then works on the copy of the state that the commit
 * hands over, refusing unusable sites, dropping duplicates, choosing free names and appending the
 * rest. Its sets of known addresses, templates and names start from that state and grow with each
 * accepted entry, so duplicates within one configuration are caught as well. The report is
 * returned only if the commit succeeds.
 */
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/source_rules.h"
#include "text/text.h"
#include "tvbox/config.h"
#include "tvbox/tvbox.h"
#include "url/url.h"

namespace kq::tvbox {
namespace {

using store::ApiKey;
using store::AppState;
using store::Source;
using store::SourceFormat;

// Limits the messages only; skipped keeps counting past it.
constexpr std::size_t kMaxMessages = 12;
constexpr std::string_view kDefaultGroup = "导入";
constexpr std::string_view kFallbackName = "导入";
constexpr std::string_view kDefaultParseName = "解析";

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

std::string replace_char(std::string_view text, char c, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char x : text) {
    if (x == c) out += replacement;
    else out += x;
  }
  return out;
}

std::string_view without_leading_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// The reason a site cannot become a source, or nothing when it can.
std::optional<std::string> refusal(const TvBoxSite& site) {
  const std::string api = trimmed(site.api);
  if (api.empty()) return "api 为空";
  // A missing type passes and is settled later by site_format; a type of 3, say, is refused.
  if (site.type && site.type->value != 0 && site.type->value != 1) {
    return "type=" + std::to_string(site.type->value) + " 不是采集接口（只支持 0=XML / 1=JSON）";
  }
  Result<url::Url> parsed = url::Url::parse(api);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host() ||
      parsed->hostname().empty()) {
    return "api 不是 http(s) 地址";
  }
  return std::nullopt;
}

const json::Value* ext_member(const TvBoxSite& site, std::string_view name) {
  return site.ext.is_object() ? site.ext.find(name) : nullptr;
}

SourceFormat site_format(const TvBoxSite& site) {
  // The format an export stored wins over type. An unknown name or a non-string falls through to
  // the rules below.
  if (const json::Value* f = ext_member(site, "korvid_format"); f && f->is_string()) {
    const std::string& name = f->as_string();
    if (name == "auto") return SourceFormat::auto_;
    if (name == "json") return SourceFormat::json;
    if (name == "xml") return SourceFormat::xml;
  }
  if (site.type && site.type->value == 0) return SourceFormat::xml;
  // The address outranks type 1: a site declared as JSON whose address guess_format takes for XML
  // is read as XML. Only after that does type 1 mean JSON, and a missing type auto_.
  if (store::guess_format(trimmed(site.api)) == SourceFormat::xml) return SourceFormat::xml;
  return site.type ? SourceFormat::json : SourceFormat::auto_;
}

bool site_enabled(const TvBoxSite& site) {
  const json::Value* e = ext_member(site, "enabled");
  // Only a boolean false disables a site; a missing member, null or the string "false" leaves it
  // enabled.
  return !(e && e->is_bool() && !e->as_bool());
}

std::string site_group(const TvBoxSite& site) {
  const json::Value* g = ext_member(site, "group");
  // An empty string counts as a group; the default stands in only for a missing or non-string
  // member.
  return g && g->is_string() ? g->as_string() : std::string(kDefaultGroup);
}

// The text without a user-information part ("user:pw@"): up to the last '@' before the authority
// ends, as the URL rules read it. The name is shown everywhere and keys records and exports, so it must
// not carry credentials.
std::string_view without_user_info(std::string_view authority) {
  // An '@' in the query or fragment is not user information, so "host?m=x@y" stays whole, while
  // "a@b@host" becomes "host".
  const std::string_view host_part = authority.substr(0, authority.find_first_of("?#\\"));
  const auto at = host_part.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// From the trimmed address: the text after the first "://" up to the next "://", before its first '/',
// without user information.
std::string name_from_api(std::string_view api) {
  std::string_view rest = api;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  // "user:pw@host:81/api" is cut to "user:pw@host:81" and then to "host:81"; the port stays in the
  // name.
  rest = without_user_info(rest.substr(0, rest.find('/')));
  // "|" would break the name rules, and an empty name is no identifier.
  std::string name = replace_char(rest, '|', "_");
  if (text::trim_white_space(name).empty()) return std::string(kFallbackName);
  return name;
}

std::string base_name(const TvBoxSite& site) {
  const std::string key = trimmed(site.key);
  if (!key.empty()) return replace_char(key, '|', "_");
  return name_from_api(trimmed(site.api));
}

// Names not yet taken: the base itself, else base_n for the first free n from 2. The counter per base
// keeps the search linear over a whole import.
class NameAllocator {
 public:
  explicit NameAllocator(const AppState& state) {
    for (const Source& s : state.sources) taken_.insert(s.name);
    // Favorites and history refer to a source by name, also to one that is no longer in the list.
    // Reserving those names keeps a new source from being taken for the old one.
    for (const store::Record& r : state.favorites) taken_.insert(r.source);
    for (const store::Record& r : state.history) taken_.insert(r.source);
  }

  std::string allocate(const std::string& base) {
    std::string name = base;
    if (taken_.contains(name)) {
      // With "a" and "a_2" taken, the counter starts at 2, passes over "a_2", yields "a_3" and
      // stays at 4 for the next "a". The reference remains valid because the loop adds nothing to
      // the map.
      std::uint64_t& n = next_suffix_.try_emplace(base, 2).first->second;
      do {
        name = base + "_" + std::to_string(n++);
      } while (taken_.contains(name));
    }
    taken_.insert(name);
    return name;
  }

 private:
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, std::uint64_t> next_suffix_;
};

class Importer {
 public:
  explicit Importer(AppState& state) : state_(state), names_(state) {
    // Addresses are compared in normalized form together with their format, so existing sources
    // must be entered by the same function that add_site uses.
    for (const Source& s : state.sources) known_apis_.insert(store::normalize_api(s.api, s.format));
    for (const store::ParseApi& p : state.parses) known_templates_.insert(p.template_);
  }

  void add_site(const TvBoxSite& site) {
    if (std::optional<std::string> reason = refusal(site)) {
      ++report_.skipped;
      if (report_.messages.size() < kMaxMessages) {
        report_.messages.push_back("跳过 " + (site.key.empty() ? site.name : site.key) + "：" + *reason);
      }
      return;
    }
    const SourceFormat format = site_format(site);
    // The insert is both test and record. A duplicate counts as skipped but leaves no message,
    // unlike a refused site.
    if (!known_apis_.insert(store::normalize_api(site.api, format)).second) {
      ++report_.skipped;
      return;
    }
    Source source;
    // Allocated only after the refusal and duplicate checks, so a skipped site uses up no name.
    source.name = names_.allocate(base_name(site));
    source.api = trimmed(site.api);
    source.format = format;
    source.enabled = site_enabled(site);
    source.label = trimmed(site.name);
    source.group = site_group(site);
    // The current count puts the source behind the existing ones; it must be taken before the
    // push_back.
    source.weight = static_cast<std::int32_t>(state_.sources.size());
    state_.sources.push_back(std::move(source));
    ++report_.added;
  }

  void add_parse(const TvBoxParse& entry) {
    const std::string url = trimmed(entry.url);
    if (url.empty()) return;
    std::string template_text = parse_template(url);
    // Comparing finished templates makes "p?url=" and "p?url={url}" the same entry. Empty and
    // repeated parse addresses are dropped without being counted.
    if (!known_templates_.insert(template_text).second) return;
    const std::string name = trimmed(entry.name);
    state_.parses.push_back(store::ParseApi{name.empty() ? std::string(kDefaultParseName) : name,
                                            std::move(template_text), false, 0});
    ++report_.parses_added;
  }

  ImportReport finish() {
    // An import that added only parse addresses leaves the source weights alone. The report is
    // moved out, so this is the importer's last call.
    if (report_.added != 0) store::renumber_weights(state_.sources);
    return std::move(report_);
  }

 private:
  AppState& state_;
  NameAllocator names_;
  std::unordered_set<ApiKey, store::ApiKeyHash> known_apis_;
  std::unordered_set<std::string> known_templates_;
  ImportReport report_;
};

}  // namespace

Result<ImportReport> import_tvbox(store::StateStore& store, std::string_view text) {
  // Trimming comes first so that a byte order mark behind white space is found; U+FEFF is not
  // White_Space and would stop the trim.
  Result<TvBoxConfig> config = read_config(without_leading_bom(text::trim_white_space(text)));
  if (!config) return make_error("JSON 解析失败: " + config.message());
  ImportReport report;
  Status committed = store.commit_state([&](AppState& copy, store::FollowUp& follow_up) -> Status {
    Importer importer(copy);
    for (const TvBoxSite& site : config->sites) importer.add_site(site);
    for (const TvBoxParse& entry : config->parses) importer.add_parse(entry);
    // Assigned rather than accumulated, since a fresh importer builds the whole report for the
    // copy it was given.
    report = importer.finish();
    follow_up.clear_caches = true;
    return {};
  });
  if (!committed) return committed.error();
  return report;
}

}  // namespace kq::tvbox
