#pragma once
// The bytes of fragment i of a run: a fixed pseudo-random stream per (index, size), so that the origin
// and every fetcher agree on them without sharing anything but the two numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq::bench {

std::string fragment_bytes(std::uint64_t index, std::size_t size);

// True when `got` is exactly fragment `index` of `size` bytes.
bool fragment_matches(std::string_view got, std::uint64_t index, std::size_t size);

}  // namespace kq::bench
