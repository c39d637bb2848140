/*
 * Constructing a DataFolder points LOCALAPPDATA at a new temporary folder and derives the state
 * path from it; the state file appears once write or a store creates it. The variable belongs to
 * the whole process, so code that reads it during the object's life sees the same folder. The
 * builders fill in the members that tests vary and leave the others at the model's defaults.
 */
#pragma once
// A temporary LOCALAPPDATA with the state file inside it, and small builders of state records.
#include <filesystem>
#include <string>

#include "platform/helpers.h"
#include "platform/paths.h"
#include "store/model.h"

namespace kq::store::testing {

class DataFolder {
 public:
  DataFolder() {
    // app_dir takes the folder from this variable, so it has to be set before the path is
    // computed.
    env_.set("LOCALAPPDATA", temp_.path().string());
    state_file_ = platform::app_dir(platform::BaseFallback::current_folder) / "state.json";
  }
  const std::filesystem::path& state_file() const { return state_file_; }
  std::filesystem::path folder() const { return state_file_.parent_path(); }
  // Writes the state file (creating its folder).
  void write(const std::string& bytes) const {
    std::filesystem::create_directories(folder());
    platform::testing::write_text(state_file_, bytes);
  }
  std::string read() const { return platform::testing::read_text(state_file_); }
  bool exists() const { return std::filesystem::exists(state_file_); }
  // Names of the files in the data folder.
  std::vector<std::string> files() const {
    // The folder must exist, or the iterator throws. The order of the names is unspecified, so
    // sort them before comparing a list.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename());
    return names;
  }

 private:
  // Members are destroyed in reverse order, so env_ goes before the folder that the variable
  // names.
  platform::testing::TempDir temp_;
  platform::testing::ScopedEnv env_;
  std::filesystem::path state_file_;
};

inline Source source(std::string name, std::string api, SourceFormat format = SourceFormat::auto_) {
  Source s;
  s.name = std::move(name);
  s.api = std::move(api);
  s.format = format;
  s.enabled = true;
  return s;
}

inline Record record(std::string key, std::string source, std::string id, std::uint64_t ts = 0,
                     double progress = 0.0) {
  Record r;
  r.key = std::move(key);
  r.source = std::move(source);
  r.id = std::move(id);
  r.name = "片名";
  r.ts = ts;
  r.progress = progress;
  return r;
}

}  // namespace kq::store::testing
