/*
 * Loads a JSON fixture by repairing the raw text before parsing it, because nlohmann::json rejects
 * a lone surrogate escape as a parse error.
 */
#include "url/fixture_json.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kq::url::testing {
namespace {

bool parse_escape(const std::string& s, std::size_t i, unsigned& unit) {
  // The length check comes first, so a position past the end of the text is a plain false.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  unit = std::stoul(s.substr(i + 2, 4), nullptr, 16);
  return true;
}

// Replaces \uD800-\uDFFF escapes that are not part of a valid pair with \uFFFD.
std::string replace_lone_surrogates(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += "\\\\";
      i += 2;
      continue;
    }
    unsigned unit = 0, next = 0;
    if (parse_escape(s, i, unit) && unit >= 0xD800 && unit <= 0xDFFF) {
      bool paired = unit <= 0xDBFF && parse_escape(s, i + 6, next) && next >= 0xDC00 && next <= 0xDFFF;
      if (paired) {
        out.append(s, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

nlohmann::json load_fixture(const std::string& name) {
  std::ifstream in(std::string(KQ_FIXTURES_DIR) + "/url/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

}  // namespace kq::url::testing
