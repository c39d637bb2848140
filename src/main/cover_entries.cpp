// Entries of the cover cache: a picture address as a data URL, and the settings view's statistics
// and emptying of the cache folder.
#include <optional>
#include <string>
#include <utility>

#include "json/value.h"
#include "main/entries.h"
#include "vod/cover/cover.h"

namespace kq::main::entries {

rt::Async<void> cover(CommandCall call) {
  std::optional<std::string> url = call.arg<std::string>("url");
  if (!url) co_return;
  std::string data_url = co_await vod::cover(std::move(*url));
  call.answer_text(data_url);
}

void imgcache_stats(CommandCall& call) {
  const vod::ImgcacheStats stats = vod::imgcache_stats();
  call.answer_value(json::Value(json::Array{json::Value(stats.files), json::Value(stats.bytes)}));
}

void imgcache_clear(CommandCall& call) {
  vod::imgcache_clear();
  call.answer_null();
}

}  // namespace kq::main::entries
