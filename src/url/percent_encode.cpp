#include "url/percent_encode.h"

#include <cstring>

namespace kq::url {
namespace {

bool in_c0_control(unsigned char b) { return b < 0x20 || b > 0x7E; }

bool one_of(unsigned char b, const char* chars) { return b != 0 && std::strchr(chars, b) != nullptr; }

bool is_ascii_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace {

bool compute_in_set(unsigned char b, EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control: return in_c0_control(b);
    case EncodeSet::fragment: return in_c0_control(b) || one_of(b, " \"<>`");
    case EncodeSet::query: return in_c0_control(b) || one_of(b, " \"#<>");
    case EncodeSet::special_query: return in_c0_control(b) || one_of(b, " \"#<>'");
    case EncodeSet::path: return in_c0_control(b) || one_of(b, " \"#<>?`{}");
    case EncodeSet::userinfo: return in_c0_control(b) || one_of(b, " \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::component: return in_c0_control(b) || one_of(b, " \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form_urlencoded:
      return in_c0_control(b) || one_of(b, " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
    case EncodeSet::unreserved: return !(is_ascii_alnum(b) || one_of(b, "-._~"));
  }
  return true;
}

constexpr int kSetCount = static_cast<int>(EncodeSet::unreserved) + 1;

struct SetTable {
  bool bits[kSetCount][256];
  SetTable() {
    for (int s = 0; s < kSetCount; ++s) {
      for (int b = 0; b < 256; ++b) bits[s][b] = compute_in_set(static_cast<unsigned char>(b), static_cast<EncodeSet>(s));
    }
  }
};

const SetTable& table() {
  static const SetTable t;
  return t;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) { return table().bits[static_cast<int>(set)][b]; }

void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool* bits = table().bits[static_cast<int>(set)];
  for (char ch : input) {
    auto b = static_cast<unsigned char>(ch);
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (bits[b]) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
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
    if (input[i] == '%' && i + 2 < input.size()) {
      int hi = hex_value(input[i + 1]);
      int lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

}  // namespace kq::url
