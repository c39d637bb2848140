#pragma once
// A temporary folder that serves as LOCALAPPDATA of one test, and small readers of what the driver
// leaves in it.
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "driver_session.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/helpers.h"

namespace kq::integration {

class DataFolder {
 public:
  // A folder under the system's temporary folder.
  DataFolder() : DataFolder(std::filesystem::temp_directory_path()) {}
  // A folder under `base`, or under the temporary folder when `base` is not a writable folder.
  explicit DataFolder(const std::filesystem::path& base) {
    for (const std::filesystem::path& where : {base, std::filesystem::temp_directory_path()}) {
      std::string pattern = (where / "kq-integration-XXXXXX").string();
      if (::mkdtemp(pattern.data()) != nullptr) {
        root_ = pattern;
        return;
      }
    }
    ADD_FAILURE() << "no temporary folder";
  }
  ~DataFolder() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::filesystem::path& local() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "KorvidQeld"; }
  std::filesystem::path state_file() const { return data_dir() / "state.json"; }
  EnvChanges env() const { return driver_env(local()); }

  // The names in the data folder (state.json, a left-over "state.{pid}.tmp", seg, ...).
  std::set<std::string> data_dir_names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir(), ec)) names.insert(e.path().filename());
    return names;
  }

 private:
  std::filesystem::path root_;
};

// A text as a quoted JSON string, for building arguments.
inline std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

inline std::string read_fixture(std::string_view relative) {
  return platform::testing::read_text(std::filesystem::path(KQ_FIXTURES_DIR) / relative);
}

inline json::Value parse_or_fail(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << v.message() << "\n" << text.substr(0, 400);
    return json::Value();
  }
  return std::move(v).value();
}

// The member `key` of an object, or null when it has none.
inline const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = object.find(key);
  return v ? *v : kNull;
}

inline std::string text_of(const json::Value& v) { return v.is_string() ? v.as_string() : compact(v); }

// Expectations on answers.
inline ::testing::AssertionResult answered_null(const std::optional<Answer>& a) {
  if (a && a->kind == Answer::Kind::ok && a->ok.is_null()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected null, got " << describe(a);
}
inline ::testing::AssertionResult answered_error(const std::optional<Answer>& a, std::string_view text) {
  if (a && a->kind == Answer::Kind::err && a->text == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected the error \"" << text << "\", got " << describe(a);
}
inline ::testing::AssertionResult answered_value(const std::optional<Answer>& a) {
  if (a && a->kind == Answer::Kind::ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected a value, got " << describe(a);
}

}  // namespace kq::integration
