#pragma once
// The rules by which a release of the release service is read: version texts, which asset is the
// program, and which MD5 digest of the release notes belongs to it. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "update/program_kind.h"

namespace kq::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// The text without all its leading 'v' and 'V' characters.
std::string_view strip_version_prefix(std::string_view text);

// "major.minor[.patch[-…|+…]]" after trimming and strip_version_prefix; pieces after the third are
// ignored. Each number is decimal u64 with an optional leading '+'. None when it does not read.
std::optional<Version> parse_version(std::string_view text);

// `latest` counts as newer than `current`: by the version triples when both read, else when the two
// texts differ byte for byte.
bool has_update(std::string_view latest, std::string_view current);

// Every run of exactly 32 ASCII hexadecimal digits, lower-cased, in order; longer and shorter runs are
// passed over whole.
std::vector<std::string> find_md5_runs(std::string_view text);

// The digest of the notes that belongs to the asset: the last run of the last line naming the asset,
// else of the first line naming some ".exe", else the last run of the whole notes, else none.
std::optional<std::string> find_asset_md5(std::string_view notes, std::string_view asset_name);

// The `name` member of an object when it is text, else "".
std::string read_asset_name(const json::Value& asset);

// The index of the program asset: the first whose name is a program name of `kind` and contains
// `latest` (both lower-cased), else the first program name at all, else none.
std::optional<std::size_t> choose_asset(const json::Array& assets, std::string_view latest, const ProgramKind& kind);

}  // namespace kq::update
