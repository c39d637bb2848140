#pragma once
// Absolute addresses of the odd kinds that catalogue sites and parse APIs hand out.
#include <string>
#include <vector>

namespace kq::url::testing {

const std::vector<std::string>& odd_urls();

}  // namespace kq::url::testing
