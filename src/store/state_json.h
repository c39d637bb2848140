#pragma once
// The JSON form of the state records, declared once: state.json, the answer of get_state and the
// records in command arguments all use these shapes (json::from_value<Settings>(args) and so on).
// Writing is compact, members in declaration order, every member always written.
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"
#include "json/value.h"
#include "platform/result.h"
#include "store/model.h"

// Written as "auto", "json" or "xml"; read from "auto", "JSON", "json", "XML", "xml", as a string or as
// an object whose only member is one of those names with the value null.
template <>
struct kq::json::Codec<kq::store::SourceFormat> {
  static kq::Result<kq::store::SourceFormat> read(const kq::json::Value& v);
  static kq::json::Value write(const kq::store::SourceFormat& f);
};

template <>
struct kq::json::Shape<kq::store::Source> {
  using S = kq::store::Source;
  static constexpr const char* name = "Source";
  static constexpr auto members = std::make_tuple(
      member("name", &S::name), member("api", &S::api),
      member("format", &S::format, kq::store::SourceFormat::auto_), member("enabled", &S::enabled),
      defaulted("label", &S::label), defaulted("group", &S::group), defaulted("weight", &S::weight));
};

template <>
struct kq::json::Shape<kq::store::Record> {
  using R = kq::store::Record;
  static constexpr const char* name = "Record";
  static constexpr auto members = std::make_tuple(
      member("key", &R::key), member("source", &R::source), member("id", &R::id),
      member("name", &R::name), member("pic", &R::pic), member("remarks", &R::remarks),
      defaulted("line", &R::line), member("progress", &R::progress), member("ts", &R::ts));
};

template <>
struct kq::json::Shape<kq::store::Settings> {
  using S = kq::store::Settings;
  static constexpr const char* name = "Settings";
  static constexpr auto members = std::make_tuple(
      member("speed", &S::speed), member("danmu", &S::danmu), member("ad_filter", &S::ad_filter),
      member("history", &S::history), member("auto_next", &S::auto_next, true),
      member("auto_next_delay", &S::auto_next_delay, std::uint16_t{5}), member("tv_mode", &S::tv_mode),
      member("font_scale", &S::font_scale), member("block_classes", &S::block_classes),
      member("volume", &S::volume, 1.0), member("update_auto", &S::update_auto, true));
};

template <>
struct kq::json::Shape<kq::store::ParseApi> {
  using P = kq::store::ParseApi;
  static constexpr const char* name = "ParseApi";
  static constexpr auto members =
      std::make_tuple(member("name", &P::name), member("template", &P::template_),
                      member("enabled", &P::enabled), defaulted("weight", &P::weight));
};

template <>
struct kq::json::Shape<kq::store::AppState> {
  using A = kq::store::AppState;
  static constexpr const char* name = "AppState";
  static constexpr auto members = std::make_tuple(
      member("sources", &A::sources), member("favorites", &A::favorites),
      member("history", &A::history), member("settings", &A::settings), defaulted("parses", &A::parses));
};

namespace kq::store {

// Reads a whole document as an AppState; any refusal refuses the whole document. The error text is the
// JSON reader's and names the refused record ("struct AppState", "struct Source", ...).
Result<AppState> parse_state(std::string_view text);

// The compact one-line form, without byte-order mark or trailing line break.
std::string write_state(const AppState& state);

}  // namespace kq::store
