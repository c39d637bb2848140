#include "segfast/session/serve.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "rt/blocking.h"
#include "rt/time.h"
#include "segfast/download/fetch.h"

// g++ 12 at -O2 pairs Asio's recycled coroutine-frame allocation with the sized delete of the frame
// and reports a mismatch that is not there (the same false report the sanitizer builds show).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kq::segfast {

namespace {

// A fetch held to the on-request budget: the body, or nothing (failed, or the budget ran out).
rt::Async<std::optional<std::string>> fetch_within_budget(std::string address, SegKind kind, std::uint64_t index,
                                                          std::shared_ptr<SegStore> store) {
  const rt::Duration budget = store->timing().on_request_budget;
  auto fetch = fetch_seg_resource(std::move(address), kind, index, std::move(store));
  Result<FetchOutcome> outcome = co_await rt::with_deadline(budget, std::move(fetch));
  if (!outcome || !outcome->ok()) co_return std::nullopt;
  co_return std::move(*outcome->body);
}

// The one repair of a fragment whose download failed: its address leaves failed_urls whatever the
// outcome, so a second request finds nothing to retry.
rt::Async<void> repair_once(std::shared_ptr<SegStore> store, std::uint64_t sn) {
  std::optional<std::string> address = store->with_stats([sn](SegStats& stats) -> std::optional<std::string> {
    auto it = stats.failed_urls.find(sn);
    if (it == stats.failed_urls.end()) return std::nullopt;
    std::string taken = std::move(it->second);
    stats.failed_urls.erase(it);
    return taken;
  });
  if (!address) co_return;
  std::optional<std::string> body = co_await fetch_within_budget(std::move(*address), SegKind::Segment, sn, store);
  store->with_stats([sn](SegStats& stats) { stats.progress.erase(sn); });
  if (!body) co_return;
  auto write_job = [store, sn, bytes = std::move(*body)] { return write_segment(*store, sn, bytes); };
  Result<Result<bool>> written = co_await rt::run_blocking(std::move(write_job));
  if (!written || !*written || !**written) co_return;
  store->with_stats([sn](SegStats& stats) {
    if (stats.failed.erase(sn) > 0) ++stats.done;
  });
  notify_seg_waiters(*store);
}

rt::Async<std::string> read_stored(std::shared_ptr<SegStore> store, std::uint64_t sn) {
  auto read_job = [store, sn] { return read_segment(*store, sn); };
  Result<std::optional<std::string>> read = co_await rt::run_blocking(std::move(read_job));
  if (!read || !*read) co_return std::string();
  co_return std::move(**read);
}

// Whether waiting for `sn` is pointless: the download has ended or failed for it.
bool download_gave_up(SegStore& store, std::uint64_t sn) {
  return store.with_stats([sn](const SegStats& stats) { return stats.finished || stats.failed.count(sn) > 0; });
}

// Until when to wait for `sn`: serve_silence after its last chunk (or the start of the wait), and
// never past serve_total after the start.
rt::TimePoint wait_deadline(SegStore& store, std::uint64_t sn, rt::TimePoint t0) {
  const SegTiming& timing = store.timing();
  const rt::TimePoint base = std::max(t0, store.last_progress(sn).value_or(t0));
  return std::min(base + timing.serve_silence, t0 + timing.serve_total);
}

}  // namespace

rt::Async<std::string> seg_get(SegSessions& sessions, std::string id, std::uint64_t sn, bool preview, bool repair) {
  if (repair && !preview) {
    std::shared_ptr<SegStore> repair_store;
    if (auto session = sessions.find(id)) repair_store = session->store;
    if (repair_store) {
      co_await repair_once(std::move(repair_store), sn);
    }
  }

  std::shared_ptr<SegSession> session = sessions.find(id);
  if (!session || sn >= session->store->count()) co_return std::string();
  std::shared_ptr<SegStore> store = session->store;
  rt::WatchReceiver<std::uint64_t> changed = store->subscribe_changed();
  if (!preview) {
    store->send_waiting_for(sn);
    if (!store->is_stored(sn)) session->wanted.send(sn);
  }
  session.reset();  // a waiting call holds the store, not the session
  const rt::TimePoint t0 = rt::Clock::now();

  for (;;) {
    if (store->is_stored(sn)) {
      std::string bytes = co_await read_stored(store, sn);
      co_return bytes;
    }
    if (preview || download_gave_up(*store, sn)) co_return std::string();
    const rt::TimePoint deadline = wait_deadline(*store, sn, t0);
    if (rt::Clock::now() >= deadline) co_return std::string();
    auto timer = co_await rt::spawn_child(rt::sleep_until(deadline));
    const std::size_t first = co_await rt::first_ready(changed.source(), timer.end_source());
    (void)first;
    changed.mark_seen();
  }
}

rt::Async<std::string> seg_support(SegSessions& sessions, std::string id, std::string url, bool key) {
  std::shared_ptr<SegStore> store;
  {
    std::shared_ptr<SegSession> session = sessions.find(id);
    if (!session) co_return std::string();
    const auto& listed = key ? session->support.keys : session->support.inits;
    if (std::find(listed.begin(), listed.end(), url) == listed.end()) co_return std::string();
    store = session->store;
  }
  const SegKind kind = key ? SegKind::Key : SegKind::Init;
  std::optional<std::string> body = co_await fetch_within_budget(std::move(url), kind, 0, std::move(store));
  if (!body || !sessions.find(id)) co_return std::string();
  co_return std::move(*body);
}

}  // namespace kq::segfast
