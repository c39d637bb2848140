#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace kq::json {
namespace {

// A value replaced by a part of itself keeps that part (the unwrapping idiom of reply readers).
TEST(JsonValue, MoveAssignFromOwnSubtree) {
  const struct {
    const char* text;
    std::size_t index;  // element or member taken
    const char* expected;
  } cases[] = {
      {R"([[1,[2,[3]]],4])", 0, R"([1,[2,[3]]])"},
      {R"([[],5])", 1, "5"},
      {R"({"a":{"b":[3,{"c":null}]},"d":1})", 0, R"({"b":[3,{"c":null}]})"},
      {R"({"list":[[["x"]]]})", 0, R"([[["x"]]])"},
  };
  for (const auto& c : cases) {
    Value v = parse(c.text).value();
    if (v.is_array()) {
      v = std::move(v.as_array()[c.index]);
    } else {
      v = std::move(v.as_object()[c.index].value);
    }
    EXPECT_EQ(write_compact(v), c.expected) << c.text;
  }
}

TEST(JsonValue, CopyAssignFromOwnSubtree) {
  Value v = parse(R"({"a":[[1],[2]],"b":true})").value();
  v = v.as_object()[0].value;
  EXPECT_EQ(write_compact(v), "[[1],[2]]");
}

}  // namespace
}  // namespace kq::json
