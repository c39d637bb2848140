/*
 * Generates a fragment's contents from a seeded 64-bit mixer and checks a received body by
 * generating the expected one again.
 */
#include "fragments.h"

#include <cstring>

namespace kq::bench {

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

std::string fragment_bytes(std::uint64_t index, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = index * 0x2545f4914f6cdd1dull + size;
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = splitmix(state);
    // The last word is cut to fit: size 20 copies 8, 8 and 4 bytes.
    std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return out;
}

bool fragment_matches(std::string_view got, std::uint64_t index, std::size_t size) {
  // A body of the wrong length is rejected before anything is generated.
  return got.size() == size && got == fragment_bytes(index, size);
}

}  // namespace kq::bench
