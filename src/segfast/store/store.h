#pragma once
// The segment store of one session: a folder "v2-{pid}-{ns}-{n}" under the segment root holding
// "active.lock" (an exclusive OFD lock for the store's whole life: the sign, for every sweep in this
// and other processes, that the folder is in use) and "data.bin" (fragment bodies appended one after
// the other). What is stored is indexed in memory only; the folder goes with the last holder.
//
// Lock order inside one store: a writer takes spans, then data, and releases both before bitmap;
// a reader takes spans, releases it, then takes data; stats is never held with another lock.
//
// File work (open, write, read, purge) blocks: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "platform/fd.h"
#include "platform/result.h"
#include "rt/semaphore.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "segfast/store/seg_timing.h"

namespace kq::rt {
class BlockingPool;
}

namespace kq::segfast {

inline constexpr std::uint64_t kNoFragment = ~std::uint64_t{0};  // waiting_for: nothing awaited
inline constexpr const char* kNoSpaceLeft = "剩余空间不足";

// Download statistics, shared by the downloader, the fetches, the serving commands and seg_progress.
struct SegStats {
  std::map<std::uint64_t, rt::TimePoint> progress;     // index → instant of its last body chunk
  std::set<std::uint64_t> failed;                      // indices whose download failed
  std::map<std::uint64_t, std::string> failed_urls;    // index → address, for one later repair
  std::uint64_t done = 0;                              // fragments stored
  std::uint64_t bytes = 0;                             // fragment body bytes received
  std::uint64_t active = 0;                            // requests in flight
  bool finished = false;                               // the downloader has ended
};

// Where stores live and how the free space is asked; the defaults are the program's own.
struct StoreEnv {
  std::filesystem::path root;  // the segment root; empty: seg_base_dir()
  // Bytes available to the caller on the volume holding the path (the seam for tests).
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space;  // empty: platform::free_space
  SegTiming timing{};
};

// "seg" in the data folder: KorvidQeld/seg (created only when a store opens).
std::filesystem::path seg_base_dir();

// The environment of the commands: seg_base_dir(), the real free-space query, the default timing.
StoreEnv default_store_env();

class SegStore {
 public:
  // drop_segment_store: closes both files (releasing the lock) and hands the folder's removal to the
  // blocking pool (inline only when the pool is gone); the identifier leaves the live set once the
  // removal has finished. Safe on any thread, the HTTP engine's and the UI thread included.
  ~SegStore();
  SegStore(const SegStore&) = delete;
  SegStore& operator=(const SegStore&) = delete;

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t count() const { return count_; }
  const SegTiming& timing() const { return env_.timing; }

  // Runs f(SegStats&) under the statistics lock and returns what it returns. Take no other lock in f.
  template <class F>
  decltype(auto) with_stats(F&& f) {
    std::lock_guard lock(stats_mutex_);
    return std::forward<F>(f)(stats_);
  }
  SegStats stats_copy();

  // Whether spans holds the index.
  bool is_stored(std::uint64_t index) const;
  // The progress instant of the index in SegStats, if any (segment_last_progress).
  std::optional<rt::TimePoint> last_progress(std::uint64_t index);
  // Maximal runs of stored indices as [first, end) pairs, ascending (from the bitmap).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_ranges() const;
  // The bitmap bytes: fragment i is bit (i mod 8) of byte i / 8.
  std::vector<std::uint8_t> bitmap_copy() const;

  // "changed": every send wakes every seg_get waiting on this store.
  void notify_changed();
  rt::WatchReceiver<std::uint64_t> subscribe_changed() const;

  // "waiting_for": the fragment the player waits for (kNoFragment: none).
  void send_waiting_for(std::uint64_t index);
  rt::WatchReceiver<std::uint64_t> subscribe_waiting_for() const;

  // One permit, shared by the session's requests for their one allowed second request.
  rt::Semaphore& hedge() { return hedge_; }

 private:
  friend Result<std::pair<std::string, std::shared_ptr<SegStore>>> open_segment_store(std::uint64_t, const StoreEnv&);
  friend Result<bool> write_segment(SegStore&, std::uint64_t, std::string_view);
  friend std::optional<std::string> read_segment(SegStore&, std::uint64_t);
  struct Span {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  SegStore(std::string id, std::filesystem::path dir, std::uint64_t count, StoreEnv env);

  std::string id_;
  std::filesystem::path dir_;
  std::uint64_t count_ = 0;
  StoreEnv env_;

  mutable std::mutex spans_mutex_;
  std::map<std::uint64_t, Span> spans_;
  mutable std::mutex data_mutex_;
  platform::UniqueFd data_;
  mutable std::mutex bitmap_mutex_;
  std::vector<std::uint8_t> bitmap_;
  std::mutex stats_mutex_;
  SegStats stats_;
  platform::LockedFile lock_;

  rt::WatchSender<std::uint64_t> changed_{0};
  rt::WatchSender<std::uint64_t> waiting_for_{kNoFragment};
  rt::Semaphore hedge_{1};
  rt::BlockingPool* pool_ = nullptr;  // the pool of the run time at open: the folder's removal goes there
};

// Opens a new store for `count` fragments: (identifier, store), or the I/O error. Blocking.
// From its first step until the store is gone its identifier is in the live set, so no sweep of
// this process removes the folder. The store keeps the shared blocking pool of this moment (starting
// the run time when none runs) for its folder's removal.
Result<std::pair<std::string, std::shared_ptr<SegStore>>> open_segment_store(std::uint64_t count,
                                                                             const StoreEnv& env);

// Stores the body of `index` once: true when written, false when the index is out of range or
// already stored; an error text ("剩余空间不足" or the I/O error) when writing failed, and an error for
// a body longer than a span can record (2^32 − 1 bytes). Blocking.
Result<bool> write_segment(SegStore& store, std::uint64_t index, std::string_view bytes);

// The stored body of `index`, or nothing (absent, or the read failed). Blocking.
std::optional<std::string> read_segment(SegStore& store, std::uint64_t index);

// Removes a store folder: up to `tries` attempts `pause` apart, then a rename to "{name}.pending".
void remove_store_dir(const std::filesystem::path& dir, const SegTiming& timing = default_seg_timing());

// Removes abandoned store folders under the root (see the store's rules): "v2-" folders whose
// active.lock can be locked at once and that this process does not hold open; with purge, also
// other folders holding data.bin. Symbolic links are never followed. Never reports anything.
void sweep_store_dirs(bool purge, const StoreEnv& env);

struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Bytes and files of everything under the folder; links neither followed nor counted.
Usage store_usage(const std::filesystem::path& dir);

// Usage, sweep with purge, usage again: what the purge freed (each part at least 0). Blocking.
Usage purge_segment_cache(const StoreEnv& env);

// Whether a store with this identifier is open in this process (the live set).
bool is_live_store(std::string_view id);

}  // namespace kq::segfast
