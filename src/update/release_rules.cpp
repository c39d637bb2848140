/*
 * Turns the texts of a release into decisions: whether its version is newer, which asset to take
 * and which MD5 digest in the notes belongs to that asset. Version texts pass through trimming,
 * prefix stripping and splitting at dots before they become number triples that compare in order.
 * Digest lookup goes through the notes line by line and ranks what it finds by how closely the
 * line points at the asset. The functions keep no state between calls, and text that does not read
 * gives an empty optional or a fallback instead of an error.
 */
#include "update/release_rules.h"

#include "text/text.h"

namespace kq::update {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The pieces of a dotted text; "1.2." has three, the last one empty.
std::vector<std::string_view> split_dots(std::string_view version) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = version.find('.');
    pieces.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    version.remove_prefix(dot + 1);
  }
}

// One line's last digest, and whether the line names the asset or some ".exe".
struct LineDigest {
  std::string digest;
  bool names_asset = false;
  bool names_exe = false;
};

// `name_key` must already be lower-cased, since it is searched for in the lower-cased line. An
// empty key is ruled out explicitly because find("") would succeed on every line.
std::optional<LineDigest> read_line(std::string_view line, std::string_view name_key) {
  const std::string lower = text::ascii_lower(line);
  std::vector<std::string> runs = find_md5_runs(lower);
  if (runs.empty()) return std::nullopt;
  return LineDigest{std::move(runs.back()), !name_key.empty() && lower.find(name_key) != std::string::npos,
                    lower.find(".exe") != std::string::npos};
}

}  // namespace

std::string_view strip_version_prefix(std::string_view version) {
  while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  return version;
}

std::optional<Version> parse_version(std::string_view version) {
  const std::vector<std::string_view> pieces = split_dots(strip_version_prefix(text::trim_white_space(version)));
  if (pieces.size() < 2) return std::nullopt;
  std::string_view patch_text = pieces.size() > 2 ? pieces[2] : std::string_view("0");
  // The suffix is cut from the third piece only: "1.2.3-beta" reads as 1.2.3, but "1.2-beta" has
  // the minor text "2-beta" and does not read.
  patch_text = patch_text.substr(0, patch_text.find_first_of("-+"));
  const auto major = parse_u64(pieces[0]);
  const auto minor = parse_u64(pieces[1]);
  const auto patch = parse_u64(patch_text);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

bool has_update(std::string_view latest, std::string_view current) {
  const auto l = parse_version(latest);
  const auto c = parse_version(current);
  // Suffixes are gone by now, so "1.2.3-beta" and "1.2.3" count as equal, and 1.10.0 is above
  // 1.9.9 because numbers are compared, not text.
  if (l && c) return *l > *c;
  return latest != current;
}

std::vector<std::string> find_md5_runs(std::string_view bytes) {
  std::vector<std::string> runs;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!is_hex_digit(bytes[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < bytes.size() && is_hex_digit(bytes[end])) ++end;
    if (end - i == 32) runs.push_back(text::ascii_lower(bytes.substr(i, 32)));
    // Jumping past the whole run keeps a longer digest, such as one of 40 digits, from yielding a
    // 32-digit piece of itself.
    i = end;
  }
  return runs;
}

std::optional<std::string> find_asset_md5(std::string_view notes, std::string_view asset_name) {
  const std::string name_key = text::ascii_lower(text::trim_white_space(asset_name));
  std::optional<std::string> by_name;
  std::optional<std::string> by_exe;
  std::string_view rest = notes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<LineDigest> found = read_line(line, name_key);
    if (!found) continue;
    if (found->names_asset) {
      // Overwritten on each match so the last line wins, whereas `by_exe` below keeps its first. A
      // line that names the asset never counts as a mere ".exe" line.
      by_name = std::move(found->digest);
    } else if (found->names_exe && !by_exe) {
      by_exe = std::move(found->digest);
    }
  }
  if (by_name) return by_name;
  if (by_exe) return by_exe;
  std::vector<std::string> all = find_md5_runs(notes);
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

std::string read_asset_name(const json::Value& asset) {
  const json::Value* name = asset.find("name");
  return name && name->is_string() ? name->as_string() : std::string();
}

std::optional<std::size_t> choose_asset(const json::Array& assets, std::string_view latest, const ProgramKind& kind) {
  const std::string latest_key = text::ascii_lower(latest);
  std::optional<std::size_t> any_program;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const std::string name = read_asset_name(assets[i]);
    if (!kind.is_program_name(name)) continue;
    // An empty `latest` is found in every name, so the first program asset is then returned at
    // once.
    if (text::ascii_lower(name).find(latest_key) != std::string::npos) return i;
    if (!any_program) any_program = i;
  }
  return any_program;
}

}  // namespace kq::update
