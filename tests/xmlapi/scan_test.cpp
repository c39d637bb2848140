/*
 * Pins down the low-level scanning of XML text: decoding character references, finding tags,
 * sections and attributes, and turning body bytes into valid UTF-8. Most functions give views into
 * the caller's text, and the tables copy these into strings before comparing. An absent item is
 * std::nullopt, which differs from one that is present but empty; element_text alone gives an
 * empty string for both.
 */
#include "xmlapi/scan.h"

#include <gtest/gtest.h>

namespace kq::xmlapi {
namespace {

TEST(XmlScan, DecodeText) {
  // Decoding is a single pass, so "&amp;lt;" ends as "&lt;" and not as "<". A reference that
  // cannot be read stays as written, including surrogates and values above 0x10FFFF. Text that
  // begins with a CDATA mark is taken literally and untrimmed; if anything but the mark comes
  // first, as in " x<![CDATA[", the whole is ordinary text.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"a&nbsp;b", "a b"},
      {"&#x4E2D;&#65;", "中A"},
      {"&#X4e2d;&#+65;&#x+41;", "中AA"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#1114111;", "\U0010FFFF"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#-65;", "&#-65;"},
      {"&#;&#x;", "&#;&#x;"},
      {"&foo;", "&foo;"},
      {"AT&T", "AT&T"},
      {"&#x00000004E2D;", "&#x00000004E2D;"},  // 15 bytes from "&" to ";"
      {"&#x0000004E2D;", "&#x0000004E2D;"},    // 14
      {"&#x00004E2D;", "中"},                   // 12: the longest that is read
      {"&amp;lt;", "&lt;"},
      {"& 中文内容", "& 中文内容"},
      {"&中文中文;", "&中文中文;"},
      {"&#x4E2D中;", "&#x4E2D中;"},
      {"a&&amp;b&", "a&&b&"},
      {"  padded\t", "padded"},
      {"<![CDATA[ A&amp;B ]]>", " A&amp;B "},
      {"<![CDATA[no end", "no end"},
      {"<![CDATA[x]]>]]>", "x]]>"},
      {" x<![CDATA[A&amp;B]]>", "x<![CDATA[A&B]]>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_xml_text(c.in), c.out) << c.in;
}

TEST(XmlScan, ListAttributes) {
  // The tag name must match whole, so "<lists" is passed over, and so must the attribute name:
  // "aa" does not answer for "a". The first of two equal names wins. Values are trimmed but not
  // decoded, hence "&amp;" stays.
  const struct {
    std::string text;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {R"(<list page="2" pagecount='10' recordcount = "200">)", "page", "2"},
      {R"(<list page="2" pagecount='10' recordcount = "200">)", "pagecount", "10"},
      {R"(<list page="2" pagecount='10' recordcount = "200">)", "recordcount", "200"},
      {R"(<list page=2 pagecount='10'>)", "page", std::nullopt},
      {R"(<list page=2 pagecount='10'>)", "pagecount", std::nullopt},
      {R"(<list a='say "hi"' b="it's">)", "a", "say \"hi\""},
      {R"(<list a='say "hi"' b="it's">)", "b", "it's"},
      {R"(<list a="1" a="2">)", "a", "1"},
      {R"(<list a=" 7 ">)", "a", "7"},
      {R"(<list a="&amp;">)", "a", "&amp;"},
      {R"(<list>)", "a", std::nullopt},
      {R"(<list/>)", "a", std::nullopt},
      {"<list\ta=\"1\">", "a", "1"},
      {"<list\u3000a=\"1\">", "a", std::nullopt},  // not a list start tag
      {R"(<list a="1)", "a", std::nullopt},
      {R"(<list a "1">)", "a", std::nullopt},
      {R"(<lists a="1"><list a="2">)", "a", "2"},
      {R"(<x><list page="3" />)", "page", "3"},
      {R"(<list aa="1" a="2">)", "a", "2"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> v = list_attribute(c.text, c.name);
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.value) << c.text << " " << c.name;
  }
}

TEST(XmlScan, AttributesAreSeparatedByUnicodeWhiteSpace) {
  // The ideographic space separates attributes here, although list_attribute does not accept it
  // directly after the tag name.
  EXPECT_EQ(xml_attribute("<ty\u3000id\u00A0=\u2003'4'>", "id"), std::optional<std::string_view>("4"));
  EXPECT_EQ(xml_attribute("<ty>", "id"), std::nullopt);
}

TEST(XmlScan, TagsAndSections) {
  // A section ends at the first matching end tag, with no counting of nested ones, so
  // "<a><a>in</a>out</a>" gives "<a>in". A self-closing tag is an empty section, while a missing
  // end tag means no section.
  const struct {
    std::string text;
    const char* name;
    std::optional<std::string> section;
  } cases[] = {
      {"<a>x</a>", "a", "x"},
      {"<ab>y</ab><a>x</a>", "a", "x"},
      {"<a/>", "a", ""},
      {"<a />x</a>", "a", ""},
      {"<a>x", "a", std::nullopt},
      {"<a", "a", std::nullopt},
      {"<a x", "a", std::nullopt},
      {"<a><a>in</a>out</a>", "a", "<a>in"},
      {"<A>x</A>", "a", std::nullopt},
      {"<a\n k='v'>t</a>", "a", "t"},
      {"</a><a>x</a>", "a", "x"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> s = find_xml_section(c.text, c.name);
    EXPECT_EQ(s ? std::optional<std::string>(std::string(*s)) : std::nullopt, c.section) << c.text;
  }
  EXPECT_EQ(find_xml_tag("<dd", 0, "dd"), std::nullopt);  // at the very end
  // "<ddx>" takes 5 bytes, so the real tag starts at offset 5.
  EXPECT_EQ(find_xml_tag("<ddx><dd>", 0, "dd"), 5u);
  EXPECT_EQ(find_xml_tag("<dd><dd>", 1, "dd"), 4u);
  // Unlike decode_xml_text, element_text also trims inside the CDATA section.
  EXPECT_EQ(element_text("<name> <![CDATA[ A&amp;B ]]> </name>", "name"), "A&amp;B");
  // Trimming must follow decoding, otherwise the spaces written as &#32; would remain.
  EXPECT_EQ(element_text("<name>&#32;x&#32;</name>", "name"), "x");
  EXPECT_EQ(element_text("<other>x</other>", "name"), "");
}

TEST(XmlScan, BodyText) {
  // A sequence that is merely cut short becomes one replacement character, while bytes that cannot
  // begin or continue a valid sequence get one each. Literals such as "\xFF" "b" are split because
  // the hex escape would otherwise take in the b.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xEF\xBB\xBF<list>", "<list>"},
      {"<a>中</a>", "<a>中</a>"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE4\xB8" "b", "a\xEF\xBF\xBD" "b"},          // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // only one mark is removed
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.in), c.out);
}

}  // namespace
}  // namespace kq::xmlapi
