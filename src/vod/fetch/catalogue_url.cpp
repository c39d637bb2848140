/*
 * Builds the request URL from a source's stored address and the parameters of one request. The
 * stored query is filtered first, so that keys the program or this request sets do not appear
 * twice. A configured format is then written either into the path, when that already ends in a
 * format segment, or as an `at` key. The final query holds the kept pieces, then `at`, then the
 * request's parameters.
 */
#include "vod/fetch/catalogue_url.h"

#include <array>
#include <optional>

#include "text/text.h"

namespace kq::vod {
namespace {

// Keys the program sets itself; a stored address never keeps them.
constexpr std::array<std::string_view, 6> kReservedKeys = {"ac", "pg", "wd", "ids", "t", "type_id"};

// "json" or "xml"; none for auto.
std::optional<std::string_view> format_word(store::SourceFormat format) {
  switch (format) {
    case store::SourceFormat::json:
      return "json";
    case store::SourceFormat::xml:
      return "xml";
    case store::SourceFormat::auto_:
      break;
  }
  return std::nullopt;
}

// For "/provide/vod/at/XML/" `trimmed` is "/provide/vod/at/XML", `slashes` is 1 and
// `format_segment` is true.
struct PathShape {
  std::string trimmed;      // the path without its trailing "/" characters
  std::size_t slashes = 0;  // how many were removed
  std::string lowered;      // `trimmed` with ASCII letters lowered
  bool format_segment = false;
};

PathShape path_shape(const std::string& path) {
  PathShape p;
  std::size_t end = path.find_last_not_of('/');
  // A path of nothing but slashes has no such position: `trimmed` becomes empty and all of them
  // are counted.
  p.trimmed = end == std::string::npos ? std::string() : path.substr(0, end + 1);
  p.slashes = path.size() - p.trimmed.size();
  p.lowered = text::ascii_lower(p.trimmed);
  p.format_segment = p.lowered.ends_with("/at/xml") || p.lowered.ends_with("/at/json");
  return p;
}

// The last segment becomes the format word; the rest keeps its case and trailing slashes.
std::string steered_path(const PathShape& p, std::string_view word) {
  // Called only for a path with a format segment, so a '/' is there to find. With "json",
  // "/vod/at/XML//" becomes "/vod/at/json//".
  std::string out = p.trimmed.substr(0, p.trimmed.rfind('/') + 1);
  out.append(word);
  out.append(p.slashes, '/');
  return out;
}

bool is_reserved(std::string_view key) {
  for (std::string_view r : kReservedKeys)
    if (text::ascii_iequals(key, r)) return true;
  return false;
}

bool is_request_key(std::string_view key, const QueryParams& params) {
  for (const auto& [k, v] : params)
    if (text::ascii_iequals(key, k)) return true;
  return false;
}

// The pieces are views into the query text passed in, which must outlive them.
struct KeptPieces {
  std::vector<std::string_view> pieces;
  bool carried_at = false;
};

// The stored query's pieces that the request does not set itself, as written.
KeptPieces kept_query_pieces(std::string_view query, bool drop_at, const QueryParams& params) {
  KeptPieces kept;
  // `start` ends at size + 1, which stops the loop; an empty query yields one empty piece and is
  // skipped.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // Without '=' the whole piece is the key. Keys are compared as written, not percent-decoded.
    std::string_view key = piece.substr(0, piece.find('='));
    // `at` is dropped only when a format is configured; for auto it is kept like an ordinary key,
    // unless the request sets it.
    if (drop_at && text::ascii_iequals(key, "at")) {
      kept.carried_at = true;
    } else if (!is_reserved(key) && !is_request_key(key, params)) {
      kept.pieces.push_back(piece);
    }
  }
  return kept;
}

bool is_unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte except 0-9 A-Z a-z - . _ ~ becomes %XX (upper-case hex digits).
std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE6 becomes "%E6", and
    // a space "%20" rather than '+'.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

Result<url::Url> build_catalogue_url(const store::Source& source, const QueryParams& params) {
  Result<url::Url> parsed = url::Url::parse(text::trim_white_space(source.api));
  if (!parsed) return make_error(std::string(kInvalidApiAddress));
  url::Url u = std::move(parsed).value();
  if (u.scheme() != "http" && u.scheme() != "https") return make_error(std::string(kOnlyHttpAndHttps));
  u.remove_fragment();

  const std::optional<std::string_view> word = format_word(source.format);
  const PathShape path = path_shape(u.pathname());
  if (word && path.format_segment) u.set_pathname(steered_path(path, *word));

  // Kept in a named variable because the pieces point into it until the new query is built.
  const std::string stored_query = u.query().value_or(std::string());
  const KeptPieces kept = kept_query_pieces(stored_query, word.has_value(), params);
  std::string query;
  auto add = [&query](std::string_view piece) {
    if (!query.empty()) query.push_back('&');
    query.append(piece);
  };
  for (std::string_view piece : kept.pieces) add(piece);
  // Without a format segment, `at` is added only if the stored query had one or the path contains
  // "/provide/vod". For JSON, "/provide/vod?at=xml&x=1" with the parameter ac=list gets the query
  // "x=1&at=json&ac=list".
  if (word && !path.format_segment &&
      (kept.carried_at || path.lowered.find("/provide/vod") != std::string::npos)) {
    add("at=" + std::string(*word));
  }
  // Only values are encoded; keys go in as given, so they must already be fit for a URL.
  for (const auto& [key, value] : params) add(key + "=" + encode_query_value(value));
  u.set_query(query);
  return u;
}

}  // namespace kq::vod
