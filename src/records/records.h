#pragma once
// The catalogue records handed to the page, and their JSON forms in command answers.
#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace kq::vod {

// One card of a title in a list.
struct VodView {
  std::string id;  // never empty: the readers drop cards without one
  std::string name;
  std::string pic;
  std::string remarks;
  std::string type_name;
  std::string year;
  std::string source;  // the name of the source whose reply the card came from
  friend bool operator==(const VodView&, const VodView&) = default;
};

// What one list reply yields; never written as JSON itself.
struct ListPage {
  std::vector<VodView> items;
  std::uint64_t total = 0;      // titles the reply states for the whole list, 0 when none
  std::uint64_t pagecount = 0;  // pages the reply states, 0 when none
  friend bool operator==(const ListPage&, const ListPage&) = default;
};

// The full record of one title.
struct Vod {
  json::Value vod_id;  // held as read (null when the reply has none)
  std::string vod_name;
  std::string vod_pic;
  std::string vod_remarks;
  std::string type_name;
  std::string vod_year;
  std::string vod_area;
  std::string vod_lang;
  std::string vod_director;
  std::string vod_actor;
  std::string vod_content;
  std::string vod_play_from;  // line names joined by "$$$"
  std::string vod_play_url;   // episode lists joined by "$$$", in the same order
  std::string vod_douban_score;
  friend bool operator==(const Vod&, const Vod&) = default;
};

// One class of a source. The readers fill type_id and type_pid with JSON strings.
struct VodClass {
  json::Value type_id;
  std::string type_name;
  json::Value type_pid;  // "0" or empty for a top-level class
  friend bool operator==(const VodClass&, const VodClass&) = default;
};

struct Episode {
  std::string title;  // never empty
  std::string url;    // an http or https address, trimmed
  friend bool operator==(const Episode&, const Episode&) = default;
};

struct PlayLine {
  std::string name;               // never empty
  std::vector<Episode> episodes;  // never empty, in the source's order
  friend bool operator==(const PlayLine&, const PlayLine&) = default;
};

// True for null, "", the exact string "0" and any number equal to zero.
bool is_zero_like(const json::Value& v);

// The identifier text of a detail record: value_to_text of vod_id when it is a string or a number;
// nothing for any other kind (such a record matches no identifier).
bool vod_id_text(const Vod& vod, std::string& out);

// The answer of `home` and `search`: a compact JSON array of seven-member card objects ("[]" when empty).
std::string serialize_vod_views(const std::vector<VodView>& views);

}  // namespace kq::vod

// JSON forms: objects with the members in declaration order. A VodClass leaves type_pid out when it
// is zero-like.
template <>
struct kq::json::Shape<kq::vod::VodView> {
  static constexpr const char* name = "VodView";
  static constexpr auto members = std::make_tuple(
      defaulted("id", &kq::vod::VodView::id), defaulted("name", &kq::vod::VodView::name),
      defaulted("pic", &kq::vod::VodView::pic), defaulted("remarks", &kq::vod::VodView::remarks),
      defaulted("type_name", &kq::vod::VodView::type_name), defaulted("year", &kq::vod::VodView::year),
      defaulted("source", &kq::vod::VodView::source));
};

template <>
struct kq::json::Shape<kq::vod::Vod> {
  using V = kq::vod::Vod;
  static constexpr const char* name = "Vod";
  static constexpr auto members = std::make_tuple(
      defaulted("vod_id", &V::vod_id), defaulted("vod_name", &V::vod_name), defaulted("vod_pic", &V::vod_pic),
      defaulted("vod_remarks", &V::vod_remarks), defaulted("type_name", &V::type_name),
      defaulted("vod_year", &V::vod_year), defaulted("vod_area", &V::vod_area), defaulted("vod_lang", &V::vod_lang),
      defaulted("vod_director", &V::vod_director), defaulted("vod_actor", &V::vod_actor),
      defaulted("vod_content", &V::vod_content), defaulted("vod_play_from", &V::vod_play_from),
      defaulted("vod_play_url", &V::vod_play_url), defaulted("vod_douban_score", &V::vod_douban_score));
};

template <>
struct kq::json::Codec<kq::vod::VodClass> {
  static kq::Result<kq::vod::VodClass> read(const kq::json::Value& v);
  static kq::json::Value write(const kq::vod::VodClass& c);
};

template <>
struct kq::json::Shape<kq::vod::Episode> {
  static constexpr const char* name = "Episode";
  static constexpr auto members = std::make_tuple(defaulted("title", &kq::vod::Episode::title),
                                                  defaulted("url", &kq::vod::Episode::url));
};

template <>
struct kq::json::Shape<kq::vod::PlayLine> {
  static constexpr const char* name = "PlayLine";
  static constexpr auto members = std::make_tuple(defaulted("name", &kq::vod::PlayLine::name),
                                                  defaulted("episodes", &kq::vod::PlayLine::episodes));
};
