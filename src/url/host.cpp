/*
 * Turns the host text of a URL into its one serialised form, or an error. Brackets lead to the
 * IPv6 parser, non-special schemes to the opaque host rules, and the rest is treated as a domain.
 * Domains made of plain ASCII take a short path with lower-casing alone; others are
 * percent-decoded, repaired as UTF-8 and converted to ASCII, through ICU where needed, before
 * forbidden bytes are looked for. Only the finished ASCII domain is tested for a numeric last
 * label, which sends it on to the IPv4 parser.
 */
#include "url/host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "text/text.h"
#include "url/percent_encode.h"
#include "url/utf8.h"

namespace kq::url {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_ascii_hex accepts; anything else falls into the upper-case branch
// and gives a meaningless number.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// A '%' still present after the single round of decoding is refused too: "a%2541" decodes to
// "a%41" and fails here.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One dotted part of an IPv4 address: decimal, 0x-hex or 0-octal. Values above 2^32 saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // With the prefix gone nothing may be left, so "0x" reads as 0. A lone "0" is too short for
    // either prefix and stays decimal.
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too big either way; keep it from wrapping
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return make_error("IPv4 address part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error("IPv4 address part out of range");
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_error("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into pieces[index] and pieces[index+1].
bool parse_ipv6_ipv4_tail(std::string_view s, std::size_t& p, Ipv6& pieces, int& index) {
  // The tail fills two 16-bit pieces, so it can start at index 6 at the latest.
  if (index > 6) return false;
  int numbers_seen = 0;
  while (p < s.size()) {
    if (numbers_seen > 0) {
      if (s[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= s.size() || !is_ascii_digit(s[p])) return false;
    // -1 means no digit yet, which tells a single "0" (allowed) from a zero followed by more
    // digits (refused).
    int value = -1;
    while (p < s.size() && is_ascii_digit(s[p])) {
      int digit = s[p] - '0';
      if (value == 0) return false;  // no leading zeros
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    // Two decimal numbers share one piece, high byte first: 192 then 168 gives 192 * 256 + 168 =
    // 0xC0A8. This relies on the piece being zero when the tail begins.
    pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++index;
  }
  return numbers_seen == 4;
}

// Fills the eight pieces from the left and remembers in `compress` the index just after the piece
// that "::" stands for. Once the text is used up, the pieces read since then are moved to the
// right end. Without a "::" exactly eight pieces are required.
Result<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto fail = [] { return make_error("invalid IPv6 address"); };
  if (p < s.size() && s[p] == ':') {
    if (p + 1 >= s.size() || s[p + 1] != ':') return fail();
    p += 2;
    compress = ++index;
  }
  while (p < s.size()) {
    // Text remains but every piece is taken; this check also keeps the writes below inside the
    // array.
    if (index == 8) return fail();
    if (s[p] == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < s.size() && is_ascii_hex(s[p])) {
      value = value * 16 + hex_value(s[p]);
      ++p;
      ++length;
    }
    if (p < s.size() && s[p] == '.') {
      if (length == 0) return fail();
      // The digits just read as hexadecimal belong to a decimal number, so the pointer goes back
      // and the tail parser reads them anew.
      p -= length;
      if (!parse_ipv6_ipv4_tail(s, p, pieces, index)) return fail();
      break;
    }
    if (p < s.size() && s[p] == ':') {
      ++p;
      // A single colon must be followed by something: "1:" fails, while in "1::" the second colon
      // is handled as compression in the next round.
      if (p >= s.size()) return fail();
    } else if (p < s.size()) {
      return fail();
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first, and leaves zeros behind. For "::1:2"
    // `compress` is 1 and `index` 3, so two swaps put 2 into piece 7 and 1 into piece 6.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return fail();
  }
  return pieces;
}

std::string serialize_ipv6(const Ipv6& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = pieces[i];
    // Runs at least once so that a zero piece still gives "0"; no leading zeros are written.
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Existing escapes are kept as they are, because '%' is neither forbidden here nor in the encode
// set. An empty host is accepted and gives an empty text.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
      return make_error("forbidden code point in host");
    }
  }
  return percent_encode(input, EncodeSet::c0_control);
}

// Pure ASCII without any "xn--" label only needs lower-casing; anything else goes through ICU.
bool needs_full_idna(std::string_view domain) {
  for (std::size_t i = 0; i < domain.size(); ++i) {
    auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return true;
    bool label_start = i == 0 || domain[i - 1] == '.';
    if (label_start && i + 4 <= domain.size() && (c == 'x' || c == 'X') &&
        (domain[i + 1] == 'n' || domain[i + 1] == 'N') && domain[i + 2] == '-' && domain[i + 3] == '-') {
      return true;
    }
  }
  return false;
}

// The usual host: ASCII letters, digits, '-', '.' and '_' only, without an "xn--" label. Nothing
// in it is forbidden or escaped, and lower-casing is all that domain-to-ASCII does to it.
bool is_plain_domain(std::string_view domain) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  return !domain.empty() && std::all_of(domain.begin(), domain.end(), plain) && !needs_full_idna(domain);
}

const UIDNA* uts46() {
  // Opened once, at first use, and shared by later calls. A failure is kept as null as well, so it
  // is not tried again.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_full_idna(domain)) {
    std::string lower = text::ascii_lower(domain);
    if (lower.empty()) return make_error("empty host");
    return lower;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return make_error("IDNA is not available");
  // Hyphen placement and DNS lengths are not checked for URLs.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  std::string out(domain.size() * 4 + 64, '\0');
  // When the first guess at the size is too small, ICU reports the length it needs; the buffer
  // grows to that and the second attempt uses it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return make_error("host cannot be converted to ASCII");
    // ICU reports problems with the name itself in `info.errors`, not in `status`, so both have to
    // be checked.
    if ((info.errors & ~kIgnored) != 0) return make_error("host is not a valid international domain");
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return make_error("empty host");
    return out;
  }
  return make_error("host cannot be converted to ASCII");
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error("unclosed IPv6 address");
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return pieces.error();
    return serialize_ipv6(*pieces);
  }
  if (!special) return parse_opaque_host(input);
  if (is_plain_domain(input)) {
    std::string lower = text::ascii_lower(input);
    if (ends_in_a_number(lower)) return parse_ipv4(lower);
    return lower;
  }
  // A plain ASCII host without escapes is read where it lies.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    // Decoding comes before the conversion so that escaped letters are mapped like plain ones, and
    // before the byte check below so that "a%2Fb" is seen as "a/b" and refused.
    decoded = detail::repair_utf8(percent_decode(input));
    domain = decoded;
  } else if (!std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    decoded = detail::repair_utf8(input);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return make_error("forbidden code point in host");
    }
  }
  // Has to follow the conversion, which can itself produce digits: full-width digits become ASCII
  // ones and then form an IPv4 address.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace kq::url
