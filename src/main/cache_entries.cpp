// Entries of the catalogue memories: the health rows of the sources and the emptying of the caches.
#include "cache/clear.h"
#include "cache/health.h"
#include "main/entries.h"

namespace kq::main::entries {

void source_health(CommandCall& call) { call.answer_json(cache::source_health_json()); }

void clear_caches(CommandCall& call) {
  cache::clear_caches();
  call.answer_null();
}

}  // namespace kq::main::entries
