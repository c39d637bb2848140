#pragma once
// Percent-encoding and -decoding over UTF-8 bytes, by the encode sets of web URLs.
#include <string>
#include <string_view>

namespace kq::url {

enum class EncodeSet {
  c0_control,      // C0 controls and bytes above 0x7E
  fragment,        // c0_control + space " < > `
  query,           // c0_control + space " # < >
  special_query,   // query + '
  path,            // query + ? ` { }
  userinfo,        // path + / : ; = @ [ \ ] ^ |
  component,       // userinfo + $ % & + ,
  form_urlencoded, // component + ! ' ( ) ~
  unreserved,      // everything but ASCII letters, digits and - . _ ~
};

// True when `byte` must be written as %XX in the given set.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Encodes every byte of `input` that is in `set` as "%" and two upper-case hex digits.
// With `space_as_plus` a space becomes "+" (form encoding).
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);

// The same, appended to `out` (saves a string per call in tight loops).
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set,
                            bool space_as_plus = false);

// Decodes each "%" followed by two hex digits; other bytes (a lone "%" too) stay as they are.
std::string percent_decode(std::string_view input);

}  // namespace kq::url
