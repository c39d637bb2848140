/*
 * Classifies a reply body by its first significant byte, after sorting out replies that are no
 * catalogue. Nothing is parsed: a body starting with '{' counts as JSON even if it is broken
 * further on. The checks run from specific to general, and the configured format is compared last,
 * once the actual kind is known.
 */
#include "vod/fetch/catalogue_reply.h"

#include <algorithm>
#include <utility>

#include "cache/cache_key.h"
#include "text/text.h"

namespace kq::vod {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Bodies longer than this (from the first significant byte) are never compared with the phrases.
constexpr std::size_t kPhraseBodyMax = 99;

// Tab, line feed, form feed, carriage return and space; not the vertical tab.
bool is_reply_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Only `text` is folded, so `prefix` has to be given in lower case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
    const char lower = (t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t;
    return p == lower;
  });
}

bool is_search_disabled_notice(std::string_view rest) {
  // Measured before trailing space is cut: an 18-byte phrase with 81 spaces after it still
  // matches, with 82 it does not.
  if (rest.size() > kPhraseBodyMax) return false;
  while (!rest.empty() && is_reply_space(rest.back())) rest.remove_suffix(1);
  if (!text::is_valid_utf8(rest)) return false;
  return std::find(kSearchDisabledPhrases.begin(), kSearchDisabledPhrases.end(), rest) !=
         kSearchDisabledPhrases.end();
}

bool is_web_page(std::string_view rest) {
  return starts_with_ascii_ci(rest, "<html") || starts_with_ascii_ci(rest, "<!doctype");
}

// None stands for automatic recognition, where either kind is accepted.
std::optional<ReplyKind> configured_kind(store::SourceFormat format) {
  switch (format) {
    case store::SourceFormat::json:
      return ReplyKind::json;
    case store::SourceFormat::xml:
      return ReplyKind::xml;
    case store::SourceFormat::auto_:
      break;
  }
  return std::nullopt;
}

std::string format_mismatch_message(store::SourceFormat configured, ReplyKind found) {
  std::string text = "已选 ";
  text.append(cache::format_display_name(configured)).append("，实际返回 ").append(display_name(found));
  text.append("，请检查地址或改为自动识别");
  return text;
}

}  // namespace

Result<CatalogueReply> classify_catalogue_body(store::SourceFormat configured, std::string body) {
  // Done before any view of the body is taken, since erasing would invalidate it. A mark that
  // follows white space is not removed and ends as kUnknownReply.
  if (std::string_view(body).starts_with(kByteOrderMark)) body.erase(0, kByteOrderMark.size());
  const std::string_view text(body);
  const auto first = std::find_if_not(text.begin(), text.end(), is_reply_space);
  if (first == text.end()) return make_error(std::string(kEmptyReply));
  const std::string_view rest = text.substr(static_cast<std::size_t>(first - text.begin()));
  // Has to precede the kind test, as the phrases start with neither '<' nor '{' and would be
  // reported as kUnknownReply.
  if (is_search_disabled_notice(rest)) return make_error(std::string(kSearchUnsupported));

  ReplyKind kind;
  if (rest.front() == '<') {
    // A web page also starts with '<' and would otherwise pass as XML.
    if (is_web_page(rest)) return make_error(std::string(kWebPageReply));
    kind = ReplyKind::xml;
  } else if (rest.front() == '{') {
    kind = ReplyKind::json;
  } else {
    return make_error(std::string(kUnknownReply));
  }
  if (auto wanted = configured_kind(configured); wanted && *wanted != kind)
    return make_error(format_mismatch_message(configured, kind));
  // Leading white space stays in the returned body; only the byte-order mark is gone.
  return CatalogueReply{std::move(body), kind};
}

}  // namespace kq::vod
