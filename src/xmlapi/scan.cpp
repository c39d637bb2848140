/*
 * Finds tags, sections and attributes in catalogue text and decodes their content. find_xml_tag is
 * the base: find_xml_section and list_attribute start from the position it returns, and
 * element_text adds decoding and trimming to a section. No state is kept between calls. The
 * finders return views into the caller's text, which must stay alive while they are used, whereas
 * the decoders return strings of their own.
 */
#include "xmlapi/scan.h"

#include <charconv>
#include <cstdint>

#include "text/text.h"

namespace kq::xmlapi {

namespace {

// The well-formed UTF-8 sequence at p: its length and code point; length 0 when ill-formed, with
// `bad` the length of the maximal ill-formed prefix (replaced by one U+FFFD).
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  // Does no bounds check, so i must be below s.size() on entry and later bytes are compared with
  // avail before they are read.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  // Range of the second byte, narrowed for four lead bytes: E0 and F0 raise the lower bound to
  // refuse overlong forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stop
  // at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  bad = 1;
  if (n == 0) return 0;
  const std::size_t avail = s.size() - i;
  if (avail < 2 || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    // The k bytes before this one fitted. In E4 B8 41 the third byte fails with bad at 2, so E4 B8
    // becomes one U+FFFD and 41 is read again as "A".
    bad = k;
    if (k >= avail || (b(k) & 0xC0) != 0x80) return 0;
  }
  // The shift leaves the payload bits of the lead byte, 0x0F for n = 3. E4 B8 AD gives 4, then
  // 0x138, then 0x4E2D.
  cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return n;
}

// Length of the white-space character at i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = utf8_at(s, i, cp, bad);
  return n != 0 && text::is_white_space(cp) ? n : 0;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

using text::append_utf8;

// Requiring one of these after the name keeps a search for "ty" from stopping at "<type>".
bool ends_tag_name(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// The character a reference name stands for.
bool reference_char(std::string_view name, char32_t& out) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
  for (const auto& [n, c] : kNamed)
    if (n == name) return out = c, true;
  if (name.empty() || name[0] != '#') return false;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) base = 16, digits.remove_prefix(1);
  // from_chars refuses a plus sign, so one is removed here and "#+65" reads as "A"; a further sign
  // is refused below.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return false;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  // Surrogates and values above U+10FFFF are not characters and have no UTF-8 form, so such a
  // reference stays as written.
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
  out = v;
  return true;
}

// The text of a reference window: at most 12 bytes from the "&", not splitting a character.
std::string_view reference_window(std::string_view s, std::size_t amp) {
  // The ";" must lie within these 12 bytes, which leaves at most 10 for the name. If the cut falls
  // inside a character, the loop moves it back to that character's first byte.
  std::size_t end = std::min(s.size(), amp + 12);
  while (end < s.size() && end > amp && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(amp, end - amp);
}

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

}  // namespace

std::string decode_body_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = utf8_at(bytes, i, cp, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // utf8_at sets bad to at least 1 whenever it returns 0, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

std::optional<std::size_t> find_xml_tag(std::string_view text, std::size_t from, std::string_view name) {
  // Counts the "<" and the name, so lt + need is the byte just after the name. A name that ends
  // the text has no such byte and does not match.
  const std::size_t need = name.size() + 1;
  while (from < text.size()) {
    const std::size_t lt = text.find('<', from);
    if (lt == std::string_view::npos) return std::nullopt;
    const std::size_t after = lt + need;
    if (after < text.size() && text.compare(lt + 1, name.size(), name) == 0 && ends_tag_name(text[after])) return lt;
    from = lt + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> find_xml_section(std::string_view text, std::string_view name) {
  const std::optional<std::size_t> lt = find_xml_tag(text, 0, name);
  if (!lt) return std::nullopt;
  const std::size_t gt = text.find('>', *lt);
  if (gt == std::string_view::npos) return std::nullopt;
  // An empty view, not nullopt: callers can tell an element without content from an absent one,
  // and parse_xml_class_list relies on that.
  if (text[gt - 1] == '/') return std::string_view();
  const std::string end_tag = "</" + std::string(name) + ">";
  const std::size_t end = text.find(end_tag, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(gt + 1, end - gt - 1);
}

std::optional<std::string_view> xml_attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  while (i < tag.size() && space_at(tag, i) == 0) ++i;  // the tag's name
  if (i >= tag.size()) return std::nullopt;
  // Reads one attribute per pass. Looking for pid in <ty id="1" pid="0">, the first pass reads id
  // and moves past its closing quote, and the second returns "0". After the last attribute the ">"
  // is taken for a key and runs to the end, which gives nullopt.
  while (true) {
    i = skip_space(tag, i);
    const std::size_t key_start = i;
    while (i < tag.size() && tag[i] != '=' && space_at(tag, i) == 0) ++i;
    if (i >= tag.size()) return std::nullopt;
    const std::string_view key = tag.substr(key_start, i - key_start);
    i = skip_space(tag, i);
    if (i >= tag.size() || tag[i] != '=') return std::nullopt;
    i = skip_space(tag, i + 1);
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
    // The value closes at the same quote character that opened it, so an apostrophe may stand
    // inside double quotes.
    const std::size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (key == name) return text::trim_white_space(tag.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

std::optional<std::string_view> list_attribute(std::string_view text, std::string_view name) {
  const std::optional<std::size_t> lt = find_xml_tag(text, 0, "list");
  if (!lt) return std::nullopt;
  const std::size_t gt = text.find('>', *lt);
  if (gt == std::string_view::npos) return std::nullopt;
  return xml_attribute(text.substr(*lt, gt - *lt + 1), name);
}

std::string decode_xml_text(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.starts_with(kCdataOpen)) {
    text.remove_prefix(kCdataOpen.size());
    // The closing marker is optional here: without it, everything after the opening marker is
    // still taken as content.
    if (text.ends_with(kCdataClose)) text.remove_suffix(kCdataClose.size());
    return std::string(text);
  }
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t amp = text.find('&', i);
    out.append(text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    const std::string_view window = reference_window(text, amp);
    const std::size_t semi = window.find(';');
    char32_t c = 0;
    if (semi != std::string_view::npos && reference_char(window.substr(1, semi - 1), c)) {
      append_utf8(out, c);
      // Continues behind the ";", so decoded text is not scanned again: "&amp;lt;" becomes "&lt;"
      // and not "<".
      i = amp + semi + 1;
    } else {
      out += '&';
      // Advances past the "&" alone, so a reference right behind it is still found: "&&lt;"
      // becomes "&<".
      i = amp + 1;
    }
  }
  return out;
}

std::string element_text(std::string_view text, std::string_view name) {
  const std::optional<std::string_view> section = find_xml_section(text, name);
  if (!section) return {};
  // The second trim removes spaces that decoding produced, as in "&nbsp;x". The trimmed view
  // refers to a temporary string, so it must be copied within this expression.
  return std::string(text::trim_white_space(decode_xml_text(*section)));
}

}  // namespace kq::xmlapi
