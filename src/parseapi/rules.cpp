// The pure rules of parse-API resolution: filling the template, checking addresses, reading the
// reply, choosing direct file or HLS, and checking the playlist.
#include <string>
#include <string_view>

#include "json/write.h"
#include "parseapi/parseapi.h"
#include "text/text.h"
#include "url/percent_encode.h"

namespace kq::parseapi {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF in UTF-8
constexpr std::string_view kPlaceholder = "{url}";

// Returns a view into the same bytes, which must outlive it. Only marks at the very start go; one
// behind a space stays.
std::string_view drop_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::string_view trim_start(std::string_view text) {
  const std::string_view both = text::trim_white_space(text);
  // The trimmed text ends where the original's trailing white space begins; keep that tail.
  if (both.empty()) return {};
  // Both views share one buffer, so the pointer difference is the count of leading bytes to skip:
  // for "  ab " it is 2, and "ab " remains. An empty result is handled above, since its pointer
  // need not lie in text.
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

bool is_web_scheme(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

}  // namespace

// Separators are escaped too, so the whole address stays one value inside the template's query:
// "a?b=1&c" becomes "a%3Fb%3D1%26c".
std::string encode_play_address(std::string_view address) {
  return url::percent_encode(address, url::EncodeSet::unreserved);
}

// The search resumes behind each placeholder, so inserted text is never scanned again. In
// "a?u={url}&v={url}" the matches are at 4 and 12, and the last pass appends an empty tail from
// 17. A template without a placeholder comes back unchanged.
std::string fill_template(std::string_view template_text, std::string_view play_address) {
  const std::string encoded = encode_play_address(play_address);
  std::string out;
  out.reserve(template_text.size() + encoded.size());
  for (std::size_t at = 0;;) {
    const std::size_t next = template_text.find(kPlaceholder, at);
    if (next == std::string_view::npos) {
      out.append(template_text.substr(at));
      return out;
    }
    out.append(template_text.substr(at, next - at)).append(encoded);
    at = next + kPlaceholder.size();
  }
}

Result<url::Url> check_api_address(std::string_view filled) {
  Result<url::Url> parsed = url::Url::parse(filled);
  if (!parsed) return make_error(kBadTemplate);
  if (!is_web_scheme(*parsed)) return make_error(kTemplateScheme);
  return parsed;
}

// Applied both to the address the caller wants resolved and to the url in an API's reply, so
// tightening it affects both ends.
Result<url::Url> check_play_url(std::string_view text) {
  Result<url::Url> parsed = url::Url::parse(text::trim_white_space(text));
  if (!parsed || !is_web_scheme(*parsed) || !parsed->has_host() || parsed->hostname().empty() ||
      parsed->has_credentials())
    return make_error(kBadPlayUrl);
  return parsed;
}

Result<ParseResp> read_parse_resp(std::string_view body) {
  Result<ParseResp> resp = json::read<ParseResp>(text::trim_white_space(drop_byte_order_marks(body)));
  if (!resp) return make_error(kNotJson);
  return resp;
}

bool code_is_ok(const json::Value& code) {
  if (code.is_string()) return code.as_string() == "200";
  if (!code.is_number()) return false;
  const json::Number& n = code.as_number();
  // The number kind is compared as well as the value, so 200.0 and 2e2 are refused. Strings must
  // match exactly: "0200" fails.
  return n.kind == json::NumberKind::unsigned_int && n.u == 200;
}

// Writing the code as JSON keeps its type visible: the number 500 gives code=500, the string gives
// code="500".
std::string code_failure(const ParseResp& resp) {
  return "code=" + json::write_compact(resp.code) + " " + resp.msg;
}

bool path_ends_with_m3u8(const url::Url& address) {
  return text::ascii_lower(address.pathname()).ends_with(".m3u8");
}

// The path outranks type: "/a.m3u8" is HLS even with type "mp4", while "/play" with type "MP4" is
// a direct file. Anything undecided counts as HLS, and the playlist check then settles it.
bool is_direct_file(const url::Url& address, std::string_view type) {
  const std::string path = text::ascii_lower(address.pathname());
  for (std::string_view ending : {".mp4", ".webm", ".m4v"})
    if (path.ends_with(ending)) return true;
  if (path.ends_with(".m3u8")) return false;
  return text::ascii_iequals(type, "mp4");
}

Result<std::string> checked_playlist(std::string_view body) {
  const std::string_view text = trim_start(drop_byte_order_marks(body));
  bool first = true;
  bool header = false;
  bool media_or_variant = false;
  // The bound is inclusive so that empty text still gets one pass, as an empty first line. at ends
  // beyond size because end + 1 steps over the newline, or past the end on the last line.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) header = text::trim_white_space(line) == "#EXTM3U";
    first = false;
    // Unlike the header, these tags are not trimmed first; an indented one does not count.
    if (line.starts_with("#EXTINF:") || line.starts_with("#EXT-X-STREAM-INF:")) media_or_variant = true;
    at = end + 1;
  }
  if (!header || !media_or_variant) return make_error(kNotHls);
  return std::string(text);
}

}  // namespace kq::parseapi
