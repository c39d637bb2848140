#include "cache/clear.h"

#include "adfilter/block_words.h"
#include "cache/catalogue_caches.h"
#include "cache/class_memory.h"
#include "cache/health.h"
#include "cache/search_marks.h"

namespace kq::cache {

void clear_caches() {
  // Each clear() takes and releases its own lock, so no two are ever held together.
  LIST_CACHE().clear();
  DETAIL_CACHE().clear();
  SOURCE_HEALTH().clear();
  SEARCH_UNSUPPORTED().clear();
  CLASS_KEY_CACHE().clear();
  CLASS_ITEMS_CACHE().clear();
}

store::FollowUpHooks catalogue_follow_up_hooks() {
  return store::FollowUpHooks{.clear_caches = &clear_caches,
                              .apply_block_classes = &adfilter::apply_block_classes};
}

void install_store_hooks(store::StateStore& store) { store.set_hooks(catalogue_follow_up_hooks()); }

}  // namespace kq::cache
