/*
 * Creates, finds and ends playback sessions. begin checks the lists, opens the store on the
 * blocking pool, then starts the downloader and registers the session under one lock. The other
 * calls take a shared reference through find and work on it after the registry's lock is released,
 * so a session that is ended meanwhile stays valid for them.
 */
#include "segfast/session/sessions.h"

#include <optional>

#include "rt/blocking.h"
#include "segfast/session/segment_list.h"

// g++ 12 at -O2 pairs Asio's recycled coroutine-frame allocation with the sized delete of the frame
// and reports a mismatch that is not there (the same false report the sanitizer builds show).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kq::segfast {

namespace {

// A support list is checked only when it holds something.
std::optional<std::string> check_support(const SupportUrls& support, const SegTiming& timing) {
  for (const auto* list : {&support.keys, &support.inits}) {
    // check_segment_list refuses an empty list, but a playback without keys or init segments is
    // valid.
    if (list->empty()) continue;
    if (auto failure = check_segment_list(*list, 0, timing)) return failure;
  }
  return std::nullopt;
}

}  // namespace

void notify_seg_waiters(SegStore& store) { store.notify_changed(); }

SegSession::SegSession(SupportUrls support_urls, std::shared_ptr<SegStore> session_store,
                       rt::WatchSender<std::uint64_t> wanted_tx, rt::Task<void> download_task)
    : support(std::move(support_urls)),
      store(std::move(session_store)),
      wanted(std::move(wanted_tx)),
      downloader(std::move(download_task)) {}

// The order matters: `finished` is set before the wake, because a woken seg_get looks at it again
// and would otherwise go back to waiting. A waiting call holds the store itself, so the store's
// folder may outlive the session for a moment.
SegSession::~SegSession() {
  downloader.abort();
  if (store) {
    store->with_stats([](SegStats& stats) { stats.finished = true; });
    notify_seg_waiters(*store);
  }
  store.reset();
  support = {};
  wanted.close();
  downloader = rt::Task<void>();
}

SegSessions::SegSessions(StoreEnv env, DownloadObserver observer)
    : env_(std::move(env)), observer_(std::move(observer)) {}

SegSessions::~SegSessions() { clear(); }

rt::Async<Result<std::string>> SegSessions::begin(std::vector<std::string> urls, std::uint64_t start,
                                                   SupportUrls support) {
  if (auto failure = check_segment_list(urls, start, timing())) co_return make_error(*failure);
  if (auto failure = check_support(support, timing())) co_return make_error(*failure);

  // Taken now because `urls` is moved into the downloader below.
  const std::uint64_t count = urls.size();
  auto open_job = [count, env = env_] { return open_segment_store(count, env); };
  auto opened = co_await rt::run_blocking(std::move(open_job));
  // Two layers can fail: the outer result is the blocking job's, the inner one is the store's
  // opening.
  if (!opened) co_return make_error(kPreloadFailed);
  if (!*opened) co_return make_error(kStoreUnavailable);
  auto [id, store] = std::move(*opened).value();

  auto [wanted_tx, wanted_rx] = rt::make_watch<std::uint64_t>(start);
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    // Compared only here, under the same lock as the insert. The call was suspended while the
    // store opened, so an earlier check could let two callers take the last place. The task is
    // spawned after the check, so a refusal never starts one.
    if (sessions_.size() < timing().max_sessions) {
      rt::Task<void> task =
          rt::spawn(run_segment_downloader(std::move(urls), store, std::move(wanted_rx), start, observer_));
      sessions_.emplace(id, std::make_shared<SegSession>(std::move(support), std::move(store),
                                                         std::move(wanted_tx), std::move(task)));
      registered = true;
    }
  }
  // Refused: the store (and with it its folder) goes when this call ends, outside the lock.
  if (!registered) co_return make_error(kSessionsBusy);
  co_return id;
}

void SegSessions::end(std::string_view id) {
  // Declared outside the locked block so that the session's destructor, if this was the last
  // reference, runs after the mutex is released.
  std::shared_ptr<SegSession> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
}

void SegSessions::clear() {
  std::lock_guard lock(mutex_);
  // Here sessions may be destroyed with the mutex held, so their teardown must not call back into
  // the registry: the mutex is not recursive.
  sessions_.clear();
}

std::shared_ptr<SegSession> SegSessions::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return it->second;
}

std::size_t SegSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

SegProgress SegSessions::progress(std::string_view id) const {
  std::shared_ptr<SegSession> session = find(id);
  if (!session) return SegProgress{};
  const std::uint64_t count = session->store->count();
  // One lock covers all the values, so they describe the same moment.
  return session->store->with_stats([count](const SegStats& stats) {
    return SegProgress{stats.done, count, stats.bytes, stats.active, stats.finished, stats.failed.size()};
  });
}

SegRanges SegSessions::ranges(std::string_view id) const {
  std::shared_ptr<SegSession> session = find(id);
  if (!session) return {};
  return session->store->stored_ranges();
}

void SegSessions::prioritize(std::string_view id, std::uint64_t sn) const {
  std::shared_ptr<SegSession> session = find(id);
  if (!session || sn >= session->store->count()) return;
  session->store->send_waiting_for(sn);
  // Unlike seg_get, this is sent for a stored fragment too, so the download's position follows the
  // player.
  session->wanted.send(sn);
}

SegSessions& seg_sessions() {
  // Never destroyed: the process leaves without static destructors while tasks may still run.
  static SegSessions* const registry = new SegSessions(default_store_env());
  return *registry;
}

void clear_sessions() { seg_sessions().clear(); }

}  // namespace kq::segfast
