/*
 * Turns the raw proxy settings into an address the HTTP client can use and a list of bypass
 * entries. Both pass through read_internet_setting, which applies the length limit and trimming,
 * so the later steps see non-empty text. The proxy address is then picked from a plain or
 * per-scheme value, given a scheme if it has none, and dropped unless that scheme is HTTP or
 * HTTPS.
 */
#include "net/system_proxy.h"

#include <unicode/unistr.h>

#include "text/text.h"

namespace kq::net {
namespace {

// The settings store reads a text into 4096 UTF-16 units, its terminating NUL included.
constexpr std::int32_t kSettingBufferUnits = 4096;

std::string_view trimmed(std::string_view text) { return text::trim_white_space(text); }

// `value` is a view into the text that was parsed, so it must be copied before that text goes
// away; `key` owns its lower-cased copy.
struct SchemeEntry {
  std::string key;
  std::string_view value;
};

// "key=value" with both sides trimmed and the key lower-cased; none without '=' or with an empty value.
std::optional<SchemeEntry> parse_scheme_entry(std::string_view piece) {
  piece = trimmed(piece);
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SchemeEntry entry{text::ascii_lower(trimmed(piece.substr(0, eq))), trimmed(piece.substr(eq + 1))};
  if (entry.value.empty()) return std::nullopt;
  return entry;
}

// The https entry of a per-scheme list, else its http entry.
std::optional<std::string> pick_from_scheme_list(std::string_view list) {
  std::optional<std::string> http;
  while (true) {
    auto semi = list.find(';');
    if (auto entry = parse_scheme_entry(list.substr(0, semi))) {
      // An https entry wins wherever it stands, while http is only kept until the list ends:
      // "http=a:1;https=b:2" gives "b:2". With "https=;http=a:1" the empty https entry is skipped
      // and the result is "a:1".
      if (entry->key == "https") return std::string(entry->value);
      if (entry->key == "http" && !http) http = std::string(entry->value);
    }
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return http;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> read_internet_setting(const InternetSettingsProvider& provider,
                                                 std::string_view name) {
  auto raw = platform::read_text_setting(provider, name);
  if (!raw) return std::nullopt;
  // Ill-formed bytes become U+FFFD, as the settings store's UTF-16 decoding does with bad units.
  icu::UnicodeString units = icu::UnicodeString::fromUTF8(*raw);
  const bool terminated = !raw->empty() && raw->back() == '\0';
  // Counts the terminator if the value does not carry one: 4095 units without a NUL just fit, 4096
  // without one are refused. The check runs before trimming, so surrounding blanks count too.
  if (units.length() + (terminated ? 0 : 1) > kSettingBufferUnits) return std::nullopt;
  std::string text;
  units.toUTF8String(text);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::string_view value = trimmed(text);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_internet_setting(std::string_view name) {
  return read_internet_setting(*platform::internet_settings(), name);
}

std::optional<std::string> read_system_proxy(const InternetSettingsProvider& provider) {
  auto enabled = platform::read_dword_setting(provider, "ProxyEnable");
  if (!enabled || *enabled == 0) return std::nullopt;
  auto server = read_internet_setting(provider, "ProxyServer");
  if (!server) return std::nullopt;
  std::string_view text = trimmed(*server);
  if (text.empty()) return std::nullopt;
  // An '=' anywhere marks a per-scheme list; otherwise the whole text is the address.
  std::optional<std::string> address =
      text.find('=') != std::string_view::npos ? pick_from_scheme_list(text) : std::string(text);
  if (!address) return std::nullopt;
  if (address->find("://") == std::string::npos) address->insert(0, "http://");
  // The lower-cased copy serves only the comparisons; the address is returned with its own letter
  // case.
  const std::string lower = text::ascii_lower(*address);
  if (starts_with(lower, "socks")) return std::nullopt;  // SOCKS proxies are not used
  if (starts_with(lower, "http://") || starts_with(lower, "https://")) return address;
  return std::nullopt;
}

std::optional<std::string> read_system_proxy() { return read_system_proxy(*platform::internet_settings()); }

std::vector<std::string> read_proxy_bypass(const InternetSettingsProvider& provider) {
  std::vector<std::string> entries;
  auto value = read_internet_setting(provider, "ProxyOverride");
  if (!value) return entries;
  std::string_view rest = *value;
  while (true) {
    auto semi = rest.find(';');
    // Without a further ';', semi is npos and substr takes the whole rest, so the last entry is
    // handled before the loop ends. Empty pieces, as in "a;;b", are dropped.
    std::string_view entry = trimmed(rest.substr(0, semi));
    if (!entry.empty()) entries.emplace_back(entry);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return entries;
}

std::vector<std::string> read_proxy_bypass() { return read_proxy_bypass(*platform::internet_settings()); }

}  // namespace kq::net
