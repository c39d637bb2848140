#pragma once
// Segment sessions: one per playback, each with its store on disk and its downloader task, kept in a
// registry of at most `max_sessions` entries. The commands use the process-wide registry
// seg_sessions(); tests make their own with a store environment of their choosing.
//
// Locks: the registry's lock is held only for one lookup, insert, removal or the clearing, never
// across a wait; under it a session's teardown takes only its store's statistics lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "segfast/download/downloader.h"
#include "segfast/session/support_urls.h"
#include "segfast/store/store.h"

namespace kq::segfast {

inline constexpr const char* kStoreUnavailable = "临时目录不可用";
inline constexpr const char* kPreloadFailed = "无法初始化预加载";
inline constexpr const char* kSessionsBusy = "已有播放任务";

// One playback. Shared: the registry holds one reference, every lookup hands out another; the last
// one to go ends the session (drop_session, the destructor).
struct SegSession {
  SegSession(SupportUrls support, std::shared_ptr<SegStore> store, rt::WatchSender<std::uint64_t> wanted,
             rt::Task<void> downloader);
  // drop_session: aborts the downloader, marks the download finished, wakes every seg_get waiting on
  // the store, then lets go of the store, the lists, `wanted` (closing it) and the task handle.
  ~SegSession();
  SegSession(const SegSession&) = delete;
  SegSession& operator=(const SegSession&) = delete;

  SupportUrls support;
  std::shared_ptr<SegStore> store;
  rt::WatchSender<std::uint64_t> wanted;  // the downloader's priority position
  rt::Task<void> downloader;
};

// seg_progress: done, count, bytes, active, finished, failed.
struct SegProgress {
  std::uint64_t done = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t active = 0;
  bool finished = true;
  std::uint64_t failed = 0;
  bool operator==(const SegProgress&) const = default;
};

using SegRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class SegSessions {
 public:
  // `env` gives every store its root, free-space query and timing (limits included); `observer`
  // is handed to every downloader.
  explicit SegSessions(StoreEnv env, DownloadObserver observer = {});
  ~SegSessions();  // ends every session
  SegSessions(const SegSessions&) = delete;
  SegSessions& operator=(const SegSessions&) = delete;

  const StoreEnv& env() const { return env_; }
  const SegTiming& timing() const { return env_.timing; }

  // seg_begin: the new session's identifier, or the failure's text. No failure leaves a session,
  // task or store folder behind. The registry must outlive the call.
  rt::Async<Result<std::string>> begin(std::vector<std::string> urls, std::uint64_t start, SupportUrls support);
  // seg_end: removes the session; an unknown identifier is ignored.
  void end(std::string_view id);
  // clear_sessions: ends every session.
  void clear();

  // find_session: a new reference to the session, or null.
  std::shared_ptr<SegSession> find(std::string_view id) const;
  std::size_t size() const;

  // seg_progress; an unknown identifier answers {0, 0, 0, 0, true, 0}.
  SegProgress progress(std::string_view id) const;
  // seg_ranges: the stored runs as [first, end) pairs; an unknown identifier answers none.
  SegRanges ranges(std::string_view id) const;
  // seg_prioritize: moves the player's wait and the download's priority to `sn` (when in range).
  void prioritize(std::string_view id, std::uint64_t sn) const;

 private:
  StoreEnv env_;
  DownloadObserver observer_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SegSession>, std::less<>> sessions_;
};

// The registry of the commands, with the program's own store environment; created on first use.
SegSessions& seg_sessions();

// Ends every session of seg_sessions(): the window is gone, or the program is about to be replaced.
void clear_sessions();

// Wakes every seg_get waiting on the store.
void notify_seg_waiters(SegStore& store);

}  // namespace kq::segfast
