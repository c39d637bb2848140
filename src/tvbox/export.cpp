/*
 * Turns the stored sources and parse APIs into a TVBox configuration text, and an import report
 * into JSON. The export maps each record to its TVBox struct while the store is held for reading,
 * and puts what TVBox cannot express into the site's ext object, where the import looks for it.
 */
#include <utility>

#include "json/value.h"
#include "json/write.h"
#include "store/source_rules.h"
#include "tvbox/config.h"
#include "tvbox/tvbox.h"

namespace kq::tvbox {
namespace {

using store::SourceFormat;

// What TVBox has no member for, in the form the import reads back; members sorted by name.
json::Value site_ext(const store::Source& s) {
  // push_back keeps the order given here, so a new member has to be inserted at its sorted place.
  json::Object ext;
  ext.push_back({"enabled", json::Value(s.enabled)});
  ext.push_back({"group", json::Value(s.group)});
  ext.push_back({"korvid_format", json::Value(store::format_name(s.format))});
  ext.push_back({"weight", json::Value(json::Number::from_signed(s.weight))});
  return json::Value(std::move(ext));
}

bool reads_as_xml(const store::Source& s) {
  return s.format == SourceFormat::xml ||
         (s.format == SourceFormat::auto_ && store::guess_format(s.api) == SourceFormat::xml);
}

TvBoxSite to_site(const store::Source& s) {
  TvBoxSite site;
  site.key = s.name;
  site.name = s.label.empty() ? s.name : s.label;
  // type can say only XML or JSON, so an auto_ source is written as what guess_format makes of its
  // address; the format itself travels in ext, which the import consults first.
  site.type = TvBoxInt{reads_as_xml(s) ? 0 : 1};
  site.api = s.api;
  site.searchable = TvBoxInt{1};
  site.quick_search = TvBoxInt{1};
  site.filter = true;
  site.ext = site_ext(s);
  return site;
}

TvBoxParse to_parse(const store::ParseApi& p) {
  return TvBoxParse{p.name, TvBoxInt{1}, template_to_parse_url(p.template_)};
}

}  // namespace

std::string export_tvbox(const store::StateStore& store) {
  std::string text;
  // The text is built inside the callback, so no reference into the state is used after the read
  // ends.
  store.read_locked([&](const store::AppState& state) {
    TvBoxConfig config;
    for (const store::Source& s : state.sources) config.sites.push_back(to_site(s));
    for (const store::ParseApi& p : state.parses) config.parses.push_back(to_parse(p));
    text = write_config(config);
  });
  return text;
}

std::string report_to_json(const ImportReport& report) {
  json::Array messages;
  for (const std::string& m : report.messages) messages.emplace_back(m);
  json::Object out;
  out.push_back({"added", json::Value(json::Number::from_unsigned(report.added))});
  out.push_back({"updated", json::Value(json::Number::from_unsigned(report.updated))});
  out.push_back({"skipped", json::Value(json::Number::from_unsigned(report.skipped))});
  out.push_back({"messages", json::Value(std::move(messages))});
  out.push_back({"parses_added", json::Value(json::Number::from_unsigned(report.parses_added))});
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace kq::tvbox
