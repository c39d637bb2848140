#pragma once
// A generated list of the addresses the program meets most: CDN playlist and fragment addresses,
// catalogue API addresses with query strings, and percent-encoded Chinese paths. Deterministic.
#include <cstddef>
#include <string>
#include <vector>

namespace kq::bench {

std::vector<std::string> realistic_addresses(std::size_t count);

}  // namespace kq::bench
