#pragma once
// Emptying the catalogue memories, and the store's follow-up hooks that call it.
#include "store/store.h"

namespace kq::cache {

// Empties, one after another and never two at a time: LIST_CACHE, DETAIL_CACHE, SOURCE_HEALTH,
// SEARCH_UNSUPPORTED, CLASS_KEY_CACHE, CLASS_ITEMS_CACHE. Also the body of the clear_caches command
// (which answers null). Route memory, cover cache and class-name words stay.
void clear_caches();

// The follow-up hooks of the state store: clear_caches above and adfilter::apply_block_classes.
store::FollowUpHooks catalogue_follow_up_hooks();
// Registers them on `store` (start-up calls this once).
void install_store_hooks(store::StateStore& store);

}  // namespace kq::cache
