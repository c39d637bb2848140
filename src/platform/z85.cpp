/*
 * Converts between bytes and Z85 text by reading four bytes as one big-endian 32-bit number and
 * writing it as five base-85 digits. Both directions check the length first and add no padding.
 * The decode table is derived from the alphabet at compile time, so the two cannot disagree.
 */
#include "platform/z85.h"

#include <array>
#include <cstdint>

namespace kq::platform {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> table{};
  // -1 marks characters outside the alphabet, because 0 is a real digit.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

Result<std::string> z85_encode(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return make_error("Z85 input length is not a multiple of 4");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = value * 256 + static_cast<unsigned char>(bytes[i + k]);
    char group[5];
    // Remainders come out lowest digit first, so the group is filled from the back: bytes 0, 0, 1,
    // 0 make 256 = 3 * 85 + 1, written "00031".
    for (int k = 4; k >= 0; --k) {
      group[k] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

Result<std::string> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return make_error("Z85 text length is not a multiple of 5");
  std::string out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // Five digits can reach 85^5 - 1 = 4437053124, which overflows 32 bits, so the sum needs 64
    // for the range check below.
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      int digit = kDecode[static_cast<unsigned char>(text[i + k])];
      if (digit < 0) return make_error("Z85 text holds a character outside the alphabet");
      value = value * 85 + static_cast<std::uint64_t>(digit);
    }
    if (value > 0xFFFFFFFFu) return make_error("Z85 group exceeds 32 bits");
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return out;
}

}  // namespace kq::platform
