#pragma once
// The clock that the process-wide catalogue memories read. It is the monotonic clock unless a test
// installs its own.
#include "platform/clock.h"

namespace kq::cache {

// The clock used by LIST_CACHE, DETAIL_CACHE, SEARCH_UNSUPPORTED and SOURCE_HEALTH; it forwards every
// read to the installed clock.
const platform::MonotonicClock& memory_clock();

// Installs `clock` (which must outlive its use) for the process-wide memories; nullptr restores the
// monotonic clock. Thread-safe.
void set_memory_clock(const platform::MonotonicClock* clock);

}  // namespace kq::cache
