#pragma once
// A small text scanner for the catalogue XML layout: start tags found by name, element content up
// to the first end tag of the same name, quoted attributes, CDATA and character references. Not an
// XML parser: no validation, no nesting of same-named elements, no comments or namespaces.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kq::xmlapi {

// Removes a leading UTF-8 byte-order mark; every invalid UTF-8 sequence becomes U+FFFD.
std::string decode_body_text(std::string_view bytes);

// First "<name" at or after `from` that is followed by tab, LF, CR, space, "/" or ">".
std::optional<std::size_t> find_xml_tag(std::string_view text, std::size_t from, std::string_view name);

// Content of the first `name` element: empty for a self-closing start tag; none when there is no
// start tag or no end tag after it.
std::optional<std::string_view> find_xml_section(std::string_view text, std::string_view name);

// An attribute value (trimmed, not decoded) from the text of a start tag. Values must be quoted;
// an unquoted value ends the search for every later attribute.
std::optional<std::string_view> xml_attribute(std::string_view tag, std::string_view name);

// xml_attribute of the first `list` start tag of the text.
std::optional<std::string_view> list_attribute(std::string_view text, std::string_view name);

// Trimmed; a leading CDATA section is taken literally; otherwise the five named references, &nbsp;
// (a plain space) and numeric references are decoded once; anything unrecognised stays as written.
std::string decode_xml_text(std::string_view text);

// decode_xml_text of the first `name` element, trimmed; empty when there is none.
std::string element_text(std::string_view text, std::string_view name);

}  // namespace kq::xmlapi
