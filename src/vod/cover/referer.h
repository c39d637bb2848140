#pragma once
// The Referer sent with a cover request: image hosts that refuse pictures to other sites get the home
// page of their own site.
#include <span>
#include <string_view>

namespace kq::vod {

struct RefererRow {
  std::span<const std::string_view> match_texts;  // any of them anywhere in the address selects the row
  std::string_view referer;                        // "http(s)://host/"
};

// The four host rows in the order they are tried; see referer.cpp for what each host is.
std::span<const RefererRow> referer_rows();

// Sent when no row matches, so a Referer is always sent.
std::string_view default_referer();

// The first row one of whose match texts occurs in the whole address (exact, case-sensitive
// substring), else the default.
std::string_view choose_referer(std::string_view url);

}  // namespace kq::vod
