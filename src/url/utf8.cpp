#include "url/utf8.h"

namespace kq::url::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // bytes consumed
  bool valid;
};

// Reads one sequence at s[i]; an ill-formed one consumes its maximal valid prefix (at least a
// byte), so each error becomes exactly one U+FFFD as in a standard decoder.
Sequence read_sequence(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 0;
  while (k < need && i + 1 + k < s.size()) {
    auto c = static_cast<unsigned char>(s[i + 1 + k]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return {1 + k, k == need};
}

}  // namespace

std::string repair_utf8(std::string_view input) {
  bool ascii = true;
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(input);
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  while (i < input.size()) {
    Sequence seq = read_sequence(input, i);
    if (seq.valid) {
      out.append(input.substr(i, seq.length));
    } else {
      out += kReplacement;
    }
    i += seq.length;
  }
  return out;
}

}  // namespace kq::url::detail
