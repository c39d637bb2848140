#pragma once
// Reading one reply record from a parsed value in either of its two forms: an object keyed by
// member names (any order; other members skipped; a name given twice refused) or an array of the
// members in order (missing trailing members keep their defaults; extra elements refused).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/result.h"

namespace kq::vod {

// take(index, value) reads one member and returns a Status whose text is without position.
// Failures come back as "<description> at line L column C" when `text` is the parsed body, and
// without position when it is empty (elements of a lenient list: the list places the failure).
template <class Take>
Status read_record_form(const json::Value& v, std::string_view record, std::span<const std::string_view> keys,
                        std::string_view text, Take&& take) {
  auto fail_at = [&](const json::Value& at, std::string message) -> Status {
    if (text.empty()) return make_error(std::move(message));
    return make_error(std::move(message) + json::position_suffix(text, at.offset()));
  };
  if (v.is_array()) {
    const json::Array& items = v.as_array();
    if (items.size() > keys.size())
      return fail_at(v, "invalid length " + std::to_string(items.size()) + ", expected struct " +
                            std::string(record) + " with at most " + std::to_string(keys.size()) + " elements");
    for (std::size_t i = 0; i < items.size(); ++i)
      if (Status s = take(i, items[i]); !s) return fail_at(items[i], s.message());
    return {};
  }
  if (!v.is_object()) return fail_at(v, json::invalid_type_message(v, "struct " + std::string(record)));
  unsigned long long seen = 0;
  for (const json::Member& m : v.as_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != m.key) continue;
      if (seen & (1ull << i)) return fail_at(m.value, "duplicate field `" + m.key + "`");
      seen |= 1ull << i;
      if (Status s = take(i, m.value); !s) return fail_at(m.value, s.message());
      break;
    }
  }
  return {};
}

// The strict parse that every reply reader starts with: 127 levels of nesting read, 128 refused.
inline Result<json::Value> parse_reply(std::string_view body) {
  return json::parse(body, json::ParseOptions{json::kMaxDepth - 1});
}

}  // namespace kq::vod
