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

// True when `byte` must be written as %XX in the given set. Usable at compile time, where the
// parser builds its tables from it.
constexpr bool in_encode_set(unsigned char byte, EncodeSet set) {
  const auto one_of = [byte](std::string_view chars) {
    return byte != 0 && chars.find(static_cast<char>(byte)) != std::string_view::npos;
  };
  const bool c0_control = byte < 0x20 || byte > 0x7E;
  switch (set) {
    case EncodeSet::c0_control: return c0_control;
    case EncodeSet::fragment: return c0_control || one_of(" \"<>`");
    case EncodeSet::query: return c0_control || one_of(" \"#<>");
    case EncodeSet::special_query: return c0_control || one_of(" \"#<>'");
    case EncodeSet::path: return c0_control || one_of(" \"#<>?`{}");
    case EncodeSet::userinfo: return c0_control || one_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::component: return c0_control || one_of(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form_urlencoded: return c0_control || one_of(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
    case EncodeSet::unreserved: {
      const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
      return !(alnum || one_of("-._~"));
    }
  }
  return true;
}

// Encodes every byte of `input` that is in `set` as "%" and two upper-case hex digits.
// With `space_as_plus` a space becomes "+" (form encoding).
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);

// The same, appended to `out` (saves a string per call in tight loops).
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set,
                            bool space_as_plus = false);

// Decodes each "%" followed by two hex digits; other bytes (a lone "%" too) stay as they are.
std::string percent_decode(std::string_view input);

}  // namespace kq::url
