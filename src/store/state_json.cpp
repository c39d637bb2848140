/*
 * Connects the state records to the JSON layer and supplies the codec for SourceFormat, which
 * accepts more spellings than it writes.
 */
#include "store/state_json.h"

#include <array>

#include "json/write.h"

using kq::store::SourceFormat;

namespace {

// The accepted names in the order a refusal lists them.
constexpr std::array<kq::json::EnumName<SourceFormat>, 5> kFormatNames{{
    {"auto", SourceFormat::auto_},
    {"JSON", SourceFormat::json},
    {"json", SourceFormat::json},
    {"XML", SourceFormat::xml},
    {"xml", SourceFormat::xml},
}};

}  // namespace

kq::Result<SourceFormat> kq::json::Codec<SourceFormat>::read(const kq::json::Value& v) {
  if (v.is_string()) return enum_from_name(v.as_string(), kFormatNames);
  // The object form {"json": null} reads as json. The name is checked before the value, so an
  // unknown name is reported first, and {"json": 1} is refused for its value.
  if (v.is_object() && v.as_object().size() == 1) {
    const Member& only = v.as_object().front();
    Result<SourceFormat> named = enum_from_name(only.key, kFormatNames);
    if (!named) return named;
    if (!only.value.is_null()) return make_error(invalid_type_message(only.value, "unit variant"));
    return named;
  }
  return make_error(invalid_type_message(v, "enum SourceFormat"));
}

// Writes the lower-case name, so a format read as "JSON" becomes "json" at the next save.
kq::json::Value kq::json::Codec<SourceFormat>::write(const SourceFormat& f) {
  return Value(std::string(kq::store::format_name(f)));
}

namespace kq::store {

Result<AppState> parse_state(std::string_view text) { return json::read<AppState>(text); }

std::string write_state(const AppState& state) { return json::write_compact(json::to_value(state)); }

}  // namespace kq::store
