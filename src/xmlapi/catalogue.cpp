/*
 * Builds video and class records from catalogue XML by scanning text, without a document tree.
 * Both parse functions first decode the body into a local string; the sections, tags and attribute
 * values they then pass around are views into that string, so it must outlive them. Text is copied
 * into the records before the functions return. Videos are cut out as whole sections first, so
 * that a field lookup in one cannot reach into the next.
 */
#include "xmlapi/catalogue.h"

#include <charconv>
#include <limits>

#include "text/text.h"
#include "xmlapi/scan.h"

namespace kq::xmlapi {

namespace {

constexpr std::string_view kNotCatalogue = "响应不是 macCMS XML（缺少 <list> 节点）";
constexpr std::string_view kDefaultLine = "默认线路";

// A missing, malformed or overflowing count reads as 0 and does not fail the list. "+12" gives 12,
// "12a" gives 0, and 4294967296 gives 0 when U is 32 bits wide.
template <class U>
U read_count(std::string_view text, std::string_view name) {
  std::optional<std::string_view> v = list_attribute(text, name);
  if (!v) return 0;
  std::string_view s = *v;
  // std::from_chars takes no leading plus, so one is removed here; a second sign, as in "++5", is
  // refused on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  U out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer must reach the end of the text, because from_chars also succeeds on a numeric
  // prefix such as the 12 of "12a".
  return ec == std::errc() && ptr == s.data() + s.size() ? out : 0;
}

// Calls take(tag, content) for each non-self-closing `name` element from the start of `text`,
// stopping at the first one without ">" or without its end tag.
template <class Take>
void for_each_element(std::string_view text, std::string_view name, Take&& take) {
  const std::string end_tag = "</" + std::string(name) + ">";
  std::size_t from = 0;
  while (std::optional<std::size_t> lt = find_xml_tag(text, from, name)) {
    const std::size_t gt = text.find('>', *lt);
    if (gt == std::string_view::npos) return;
    // A self-closing element has no end tag. Searching for one would pair it with the end tag of a
    // later element and swallow everything between.
    if (text[gt - 1] == '/') {
      from = gt + 1;
      continue;
    }
    const std::size_t end = text.find(end_tag, gt + 1);
    if (end == std::string_view::npos) return;
    take(text.substr(*lt, gt - *lt + 1), text.substr(gt + 1, end - gt - 1));
    from = end + end_tag.size();
  }
}

// Video sections: "<video" must be followed by tab, LF, CR, space or ">" (a "/" does not count).
std::vector<std::string_view> video_sections(std::string_view text) {
  // The test on the following byte keeps "<videos>" from opening a section, and "<video/>" is
  // passed over there too. A tag such as <video id="1"/> passes that test and is skipped as
  // self-closing further down.
  constexpr std::string_view kOpen = "<video", kClose = "</video>";
  std::vector<std::string_view> sections;
  std::size_t from = 0;
  while (true) {
    std::size_t lt = text.find(kOpen, from);
    while (lt != std::string_view::npos) {
      const std::size_t after = lt + kOpen.size();
      if (after < text.size() && std::string_view("\t\n\r >").find(text[after]) != std::string_view::npos) break;
      lt = text.find(kOpen, lt + 1);
    }
    if (lt == std::string_view::npos) break;
    const std::size_t gt = text.find('>', lt);
    if (gt == std::string_view::npos) break;
    if (text[gt - 1] == '/') {
      from = gt + 1;
      continue;
    }
    const std::size_t end = text.find(kClose, gt + 1);
    // A section without its end tag ends the scan; the sections collected before it are still
    // returned.
    if (end == std::string_view::npos) break;
    sections.push_back(text.substr(gt + 1, end - gt - 1));
    from = end + kClose.size();
  }
  return sections;
}

// decode_xml_text, then trimmed again: a decoded reference may stand at either end.
std::string trimmed_text(std::string_view content) {
  return std::string(text::trim_white_space(decode_xml_text(content)));
}

// An element absent from the section leaves its field empty, as element_text returns an empty
// string then. The dd elements are the repeated ones and are joined into two parallel lists, where
// the nth flag belongs to the nth content.
XmlVideo read_video(std::string_view section) {
  XmlVideo v;
  v.id = element_text(section, "id");
  v.name = element_text(section, "name");
  v.type = element_text(section, "type");
  v.pic = element_text(section, "pic");
  v.lang = element_text(section, "lang");
  v.area = element_text(section, "area");
  v.year = element_text(section, "year");
  v.note = element_text(section, "note");
  v.actor = element_text(section, "actor");
  v.director = element_text(section, "director");
  v.des = element_text(section, "des");
  // A flag of its own, because play_url may still be empty after the first dd. Contents "" and "x"
  // must give "$$$x"; a test for an empty string would drop the separator and shift the contents
  // against the flags.
  bool first = true;
  for_each_element(section, "dd", [&](std::string_view tag, std::string_view content) {
    const std::optional<std::string_view> flag = xml_attribute(tag, "flag");
    if (!first) {
      v.play_from += "$$$";
      v.play_url += "$$$";
    }
    first = false;
    v.play_from += flag && !flag->empty() ? *flag : kDefaultLine;
    v.play_url += trimmed_text(content);
  });
  return v;
}

}  // namespace

Result<XmlList> parse_xml_video_list(std::string_view body) {
  const std::string text = decode_body_text(body);
  XmlList out;
  out.pagecount = read_count<std::uint64_t>(text, "pagecount");
  out.recordcount = read_count<std::uint64_t>(text, "recordcount");
  out.page = read_count<std::uint32_t>(text, "page");
  const std::vector<std::string_view> sections = video_sections(text);
  // An empty list is a valid result: "<list" without videos returns zero items, and videos without
  // "<list" are accepted with the counts at 0.
  if (sections.empty() && text.find("<list") == std::string::npos) return make_error(std::string(kNotCatalogue));
  out.items.reserve(sections.size());
  for (std::string_view s : sections) out.items.push_back(read_video(s));
  return out;
}

std::vector<vod::VodClass> parse_xml_class_list(std::string_view body) {
  const std::string text = decode_body_text(body);
  // A self-closing class element yields an empty region and so no classes. The fallback to the
  // whole text applies when the section has no start tag or no end tag.
  const std::string_view region = find_xml_section(text, "class").value_or(std::string_view(text));
  std::vector<vod::VodClass> classes;
  for_each_element(region, "ty", [&](std::string_view tag, std::string_view content) {
    const std::string_view id = xml_attribute(tag, "id").value_or("");
    std::string_view parent;
    // An empty pid counts as missing, so pid="" type_pid="3" gives parent "3".
    if (std::optional<std::string_view> pid = xml_attribute(tag, "pid"); pid && !pid->empty()) parent = *pid;
    else parent = xml_attribute(tag, "type_pid").value_or("");
    std::string name = trimmed_text(content);
    // Both are needed for an entry; the name is tested after decoding and trimming, so one made
    // only of spaces is dropped as well.
    if (id.empty() || name.empty()) return;
    classes.push_back(vod::VodClass{json::Value(id), std::move(name), json::Value(parent)});
  });
  return classes;
}

// The initialisers are positional and must follow the field order of vod::Vod, which differs from
// XmlVideo: note comes fourth, ahead of type.
vod::Vod to_vod(const XmlVideo& v) {
  return vod::Vod{json::Value(v.id), v.name,     v.pic, v.note,    v.type,      v.year,      v.area,
                  v.lang,            v.director, v.actor, v.des, v.play_from, v.play_url, std::string()};
}

}  // namespace kq::xmlapi
