/*
 * Escapes and unescapes bytes for URLs. The encode rules are expanded at compile time into one
 * table row per set, so encoding looks each byte up and copies stretches that need no escape in
 * one go. Decoding makes a single pass and never fails.
 */
#include "url/percent_encode.h"

namespace kq::url {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Depends on `unreserved` being the last enumerator; a set added after it would index past the
// table.
constexpr int kSetCount = static_cast<int>(EncodeSet::unreserved) + 1;

// One lookup per byte, built at compile time.
struct SetTable {
  bool bits[kSetCount][256] = {};
};

constexpr SetTable make_table() {
  SetTable t;
  for (int s = 0; s < kSetCount; ++s) {
    for (int b = 0; b < 256; ++b)
      t.bits[s][b] = in_encode_set(static_cast<unsigned char>(b), static_cast<EncodeSet>(s));
  }
  return t;
}

constexpr SetTable kTable = make_table();

}  // namespace

void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool* bits = kTable.bits[static_cast<int>(set)];
  const char* const end = input.data() + input.size();
  for (const char* run = input.data(); run != end;) {
    // Bytes that stay as they are go in as one run.
    const char* stop = run;
    while (stop != end && !bits[static_cast<unsigned char>(*stop)] && !(space_as_plus && *stop == ' ')) ++stop;
    out.append(run, stop);
    if (stop == end) break;
    const auto b = static_cast<unsigned char>(*stop);
    // This test comes before escaping, so a space turns into "+" even when the set would write it
    // as "%20".
    if (space_as_plus && b == ' ') {
      out += '+';
    } else {
      const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 3);
    }
    run = stop + 1;
  }
}

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  append_percent_encoded(out, input, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input: "%41" at the end is decoded, "%4" is copied
    // unchanged.
    if (input[i] == '%' && i + 2 < input.size()) {
      int hi = hex_value(input[i + 1]);
      int lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes the whole escape. Decoded bytes are not
        // looked at again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

}  // namespace kq::url
