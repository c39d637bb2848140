#pragma once
// The downloader of one session: fetches every fragment once into the store, in priority order from
// `wanted`, with an adaptive number of parallel requests, backing off when throttled and hedging a
// stalled request that the player waits for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "rt/watch.h"
#include "segfast/download/fetch.h"
#include "segfast/store/store.h"

namespace kq::segfast {

// What the downloader did, for tests and benchmarks. Called on the downloader's strand: keep it short.
struct DownloadEvent {
  enum class Kind {
    start,   // a fragment job started (index)
    retry,   // the one retry of a transient failure was sent (index)
    hedge,   // a second request was sent for a stalled fragment (index)
    end,     // a fragment job ended (index, ok, failure)
    tick,    // the rate rule ran (limit after it, rate in bytes per second)
    pause,   // new requests paused after a throttled answer (until)
    finish,  // the download ended
  };
  Kind kind = Kind::start;
  std::uint64_t index = 0;
  bool ok = false;
  FetchFailure failure = FetchFailure::Transient;
  std::size_t limit = 0;
  double rate = 0.0;
  std::size_t in_flight = 0;
  std::chrono::steady_clock::time_point at{};
};

using DownloadObserver = std::function<void(const DownloadEvent&)>;

// The task body started by seg_begin; timing comes from store->timing(). Ends by itself (all tried,
// a third throttle, a failed write, `wanted` closed) or when its task is aborted.
rt::Async<void> run_segment_downloader(std::vector<std::string> urls, std::shared_ptr<SegStore> store,
                                       rt::WatchReceiver<std::uint64_t> wanted, std::uint64_t start,
                                       DownloadObserver observer = {});

}  // namespace kq::segfast
