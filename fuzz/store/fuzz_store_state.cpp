// The state file as load_state reads it: the bytes are written to state.json and loaded. A file that
// loads must write back and load again to the same state, and start-up's history rules must hold on it;
// a file that does not load must give the default state and the parse-failure guard text, nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../scratch_folder.h"
#include "store/model.h"
#include "store/state_json.h"
#include "store/store.h"

namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void check_normalized_history(std::vector<kq::store::Record> history) {
  const std::size_t before = history.size();
  kq::store::normalize_history(history);
  if (history.size() > kq::store::kHistoryLimit || history.size() > before) std::abort();
  std::set<std::pair<std::string, std::string>> titles;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i > 0 && history[i - 1].ts < history[i].ts) std::abort();
    if (!titles.emplace(history[i].source, history[i].id).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kq::fuzzing::ScratchFolder scratch;
  const std::filesystem::path path = scratch.path() / "state.json";
  write_file(path, bytes);
  kq::store::StateStore store(path);
  const kq::store::AppState state = store.load_state();
  if (std::optional<std::string> guard = store.read_storage_error()) {
    if (*guard != kq::store::kUnparsableState || !(state == kq::store::default_state())) std::abort();
    return 0;
  }
  const std::string written = kq::store::write_state(state);
  write_file(path, written);
  kq::store::StateStore again(path);
  if (!(again.load_state() == state) || again.read_storage_error()) std::abort();
  if (kq::store::write_state(kq::store::parse_state(written).value()) != written) std::abort();
  check_normalized_history(state.history);
  return 0;
}
