#pragma once
// The addresses a segment session may fetch on request besides its fragments, as seg_begin's
// optional `support` argument: an object with both lists (others ignored, none twice) or an array
// of the two lists, keys first.
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace kq::segfast {

struct SupportUrls {
  std::vector<std::string> keys;   // AES-128 key addresses
  std::vector<std::string> inits;  // init-segment addresses
};

}  // namespace kq::segfast

template <>
struct kq::json::Shape<kq::segfast::SupportUrls> {
  static constexpr const char* name = "SupportUrls";
  static constexpr auto members = std::make_tuple(kq::json::member("keys", &kq::segfast::SupportUrls::keys),
                                                  kq::json::member("inits", &kq::segfast::SupportUrls::inits));
};
