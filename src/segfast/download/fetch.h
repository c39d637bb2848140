#pragma once
// The one network request of the segment accelerator: one fragment, key or init segment over the
// routes, held to a size limit by kind, every failure sorted into a class. Fragment fetches feed the
// store's statistics (bytes, progress) chunk by chunk. Requests use HTTP/1.1, so parallel fetches
// get connections of their own instead of sharing one multiplexed HTTP/2 connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/runtime.h"
#include "segfast/store/store.h"

namespace kq::segfast {

enum class SegKind { Segment, Key, Init };

// The body limit of a kind (for Key the exact length), from the timing.
std::size_t seg_kind_limit(SegKind kind, const SegTiming& timing);

enum class FetchFailure {
  Transient,    // may work when tried again
  Throttled,    // 403 or 429
  StoreFailed,  // the body arrived, storing it failed (raised by the downloader)
  Rejected,     // not a usable body
};

const char* fetch_failure_name(FetchFailure failure);

struct FetchOutcome {
  std::optional<std::string> body;                    // set on success
  FetchFailure failure = FetchFailure::Transient;     // meaningful when body is empty
  bool ok() const { return body.has_value(); }
};

// GET of `address` over its routes with the timing's time limit; for Segment every received chunk
// adds to the store's bytes and renews the progress instant of `index`. Abandoning the awaiting
// task cancels the request.
rt::Async<FetchOutcome> fetch_seg_resource(std::string address, SegKind kind, std::uint64_t index,
                                           std::shared_ptr<SegStore> store);

}  // namespace kq::segfast
