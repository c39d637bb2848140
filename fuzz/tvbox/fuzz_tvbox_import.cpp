// A pasted TVBox configuration imported into an empty state. What is added must pass the source list
// rules (unique, usable names; no two sources reading one collection API), the report must count it,
// and importing the same text again must add nothing: every address is known by then.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../scratch_folder.h"
#include "store/model.h"
#include "store/source_rules.h"
#include "store/store.h"
#include "tvbox/tvbox.h"

namespace {

constexpr std::string_view kParseFailed = "JSON 解析失败: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kq::fuzzing::ScratchFolder scratch;
  kq::store::StateStore store(scratch.path() / "state.json");
  store.set_state(kq::store::default_state());
  kq::Result<kq::tvbox::ImportReport> first = kq::tvbox::import_tvbox(store, text);
  if (!first) {
    if (!first.message().starts_with(kParseFailed)) std::abort();
    return 0;
  }
  const kq::store::AppState after = store.snapshot_state();
  if (after.sources.size() != first->added || after.parses.size() != first->parses_added) std::abort();
  if (first->updated != 0 || first->messages.size() > 12 || first->messages.size() > first->skipped) std::abort();
  if (!kq::store::check_source_list(after.sources, kq::store::default_state())) std::abort();
  for (std::size_t i = 0; i < after.sources.size(); ++i) {
    if (after.sources[i].weight != static_cast<std::int32_t>(i)) std::abort();
  }

  kq::Result<kq::tvbox::ImportReport> second = kq::tvbox::import_tvbox(store, text);
  if (!second || second->added != 0 || second->parses_added != 0) std::abort();
  if (!(store.snapshot_state() == after)) std::abort();
  return 0;
}
