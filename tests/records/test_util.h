#pragma once
// Helpers shared by the catalogue record and reply tests: fixture files and parsed JSON values.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "platform/file_read.h"

namespace kq::vod::testing {

inline std::string read_fixture(const std::string& name) {
  Result<std::string> r =
      platform::read_whole_file(std::filesystem::path(KQ_FIXTURES_DIR) / "maccms" / name, 1 << 20);
  EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.message());
  return r ? *r : std::string();
}

// A value as the JSON reader reads it from `text` (numbers keep how they were written).
inline json::Value json_of(const std::string& text) {
  Result<json::Value> r = json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r ? *r : json::Value();
}

}  // namespace kq::vod::testing
