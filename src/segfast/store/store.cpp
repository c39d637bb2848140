/*
 * Keeps the fragments of a playback in one append-only data file inside a folder of its own, with
 * an in-memory table of spans saying where each one lies. open_segment_store makes the folder, its
 * lock file and its data file; write_segment appends and then publishes the span; read_segment
 * copies the span and reads the bytes. Dropping the last reference closes the files and hands the
 * folder's removal to the blocking pool. Sweeps clear folders left behind, using the lock file to
 * spot stores in use and the live set to spot those of this process. Where the spans and data
 * locks are held together, spans comes first.
 */
#include "segfast/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>

#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/disk_space.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "rt/blocking.h"
#include "text/text.h"

namespace kq::segfast {
namespace {

constexpr const char* kLockName = "active.lock";
constexpr const char* kDataName = "data.bin";
constexpr std::string_view kStorePrefix = "v2-";

std::atomic<std::uint64_t> g_seg_dir_counter{0};  // SEG_DIR_COUNTER

// Identifiers of the stores of this process, from the start of their opening until their folder's
// removal has finished. Never destroyed: removals on the blocking pool may outlive static destructors.
struct LiveSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

LiveSet& live_set() {
  static auto* set = new LiveSet;
  return *set;
}

void live_insert(const std::string& id) {
  auto& live = live_set();
  std::lock_guard lock(live.mutex);
  live.ids.insert(id);
}

void live_erase(const std::string& id) {
  auto& live = live_set();
  std::lock_guard lock(live.mutex);
  live.ids.erase(id);
}

// The counter keeps two stores apart that are opened at the same clock reading. Process 4321
// opening its first store gets "v2-4321-", the time in nanoseconds, then "-0".
std::string make_store_id() {
  const auto ns = platform::system_time_ns();
  const auto n = g_seg_dir_counter.fetch_add(1);
  return std::string(kStorePrefix) + std::to_string(platform::process_id()) + "-" + std::to_string(ns) +
         "-" + std::to_string(n);
}

std::filesystem::path store_root(const StoreEnv& env) { return env.root.empty() ? seg_base_dir() : env.root; }

// The folder's removal and the identifier's exit from the live set, in that order.
struct FolderRemoval {
  std::filesystem::path dir;
  std::string id;
  SegTiming timing;
  // Until the removal has ended the identifier stays live, which keeps a sweep in this process
  // from working on the same folder.
  void run() const {
    remove_store_dir(dir, timing);
    live_erase(id);
  }
};

// A job for the blocking pool that runs once: when the pool has stopped and drops it unrun, its
// destruction does the work instead, on the thread that drops it.
class RemovalJob {
 public:
  explicit RemovalJob(std::unique_ptr<FolderRemoval> work) : work_(std::move(work)) {}
  RemovalJob(RemovalJob&&) noexcept = default;
  RemovalJob& operator=(RemovalJob&&) = delete;
  ~RemovalJob() { run_once(); }
  void operator()() { run_once(); }

 private:
  void run_once() {
    // Moving out of work_ leaves it null, so the destructor after a call, or of a moved-from job,
    // does nothing.
    if (auto work = std::move(work_)) work->run();
  }
  std::unique_ptr<FolderRemoval> work_;
};

Result<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::system_error("stat data file", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// A failed query counts as no room. With the default reserve, a fragment of 1 MiB needs 1 GiB + 1
// MiB free.
bool room_for(const StoreEnv& env, const std::filesystem::path& dir, std::uint64_t length) {
  auto free = env.free_space(dir);
  return free.ok() && *free >= length + env.timing.free_space_reserve;
}

// The caller sizes `out` to the length wanted. pread may deliver less than asked, hence the loop;
// reaching the end of the file early is a failure, and `out` is then only partly filled.
bool read_exactly(int fd, std::uint64_t offset, std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the store folder's active.lock exists and nobody holds its lock. Neither the folder nor the
// file is followed when it is a link, and a file that is not a regular one counts as held.
bool lock_is_free(const std::filesystem::path& dir) {
  auto folder = platform::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return false;
  // Opened relative to the folder's descriptor, so renaming the path in between can't lead to
  // another folder's lock file.
  platform::UniqueFd lock_file(::openat(folder->get(), kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock_file.valid()) return false;
  struct stat st {};
  if (::fstat(lock_file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return platform::lock_whole_file(lock_file.get(), platform::LockWait::fail_at_once).ok();
}

bool holds_data_file(const std::filesystem::path& dir) {
  auto info = platform::file_info(dir / kDataName);
  return info.ok() && info->type == platform::EntryType::file;
}

std::uint64_t saturating_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::filesystem::path seg_base_dir() { return platform::app_dir(platform::BaseFallback::current_folder) / "seg"; }

StoreEnv default_store_env() {
  StoreEnv env;
  env.root = seg_base_dir();
  env.free_space = [](const std::filesystem::path& path) { return platform::free_space(path); };
  env.timing = default_seg_timing();
  return env;
}

// The bitmap has one bit per fragment, rounded up to whole bytes: 10 fragments take 2 bytes, 16
// also take 2. Adding the remainder separately avoids the overflow that count + 7 could have.
SegStore::SegStore(std::string id, std::filesystem::path dir, std::uint64_t count, StoreEnv env)
    : id_(std::move(id)),
      dir_(std::move(dir)),
      count_(count),
      env_(std::move(env)),
      bitmap_(count / 8 + (count % 8 != 0 ? 1 : 0), 0) {
  if (!env_.free_space) env_.free_space = [](const std::filesystem::path& p) { return platform::free_space(p); };
}

SegStore::~SegStore() {
  data_ = platform::UniqueFd();
  changed_.close();
  waiting_for_.close();
  lock_.close();
  // The removal carries its own copies of the path, identifier and timing, because it may run
  // after this object is gone.
  auto removal = std::make_unique<FolderRemoval>(FolderRemoval{dir_, id_, env_.timing});
  // The pool is set in the last step of opening; a store destroyed before that cleans up on the
  // current thread.
  if (pool_ == nullptr) {
    removal->run();
    return;
  }
  // Never on the caller's thread (the HTTP engine's or the UI thread may drop the last reference).
  pool_->submit(RemovalJob(std::move(removal)));
}

SegStats SegStore::stats_copy() {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

bool SegStore::is_stored(std::uint64_t index) const {
  std::lock_guard lock(spans_mutex_);
  return spans_.count(index) != 0;
}

std::optional<rt::TimePoint> SegStore::last_progress(std::uint64_t index) {
  std::lock_guard lock(stats_mutex_);
  auto it = stats_.progress.find(index);
  if (it == stats_.progress.end()) return std::nullopt;
  return it->second;
}

// Builds the runs in one pass, moving the end of the last run with every set bit: fragments 0, 1
// and 4 give [0, 2) and [4, 5).
std::vector<std::pair<std::uint64_t, std::uint64_t>> SegStore::stored_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::lock_guard lock(bitmap_mutex_);
  bool in_run = false;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const bool set = (bitmap_[i / 8] >> (i % 8)) & 1;
    if (set && !in_run) runs.emplace_back(i, i + 1);
    if (set) runs.back().second = i + 1;
    in_run = set;
  }
  return runs;
}

std::vector<std::uint8_t> SegStore::bitmap_copy() const {
  std::lock_guard lock(bitmap_mutex_);
  return bitmap_;
}

// The value means nothing; a receiver reacts to the send and then looks at the store again.
void SegStore::notify_changed() { changed_.send(0); }

rt::WatchReceiver<std::uint64_t> SegStore::subscribe_changed() const { return changed_.subscribe(); }

void SegStore::send_waiting_for(std::uint64_t index) { waiting_for_.send(index); }

rt::WatchReceiver<std::uint64_t> SegStore::subscribe_waiting_for() const { return waiting_for_.subscribe(); }

Result<std::pair<std::string, std::shared_ptr<SegStore>>> open_segment_store(std::uint64_t count,
                                                                             const StoreEnv& env) {
  std::string id = make_store_id();
  // Registered before the folder exists, so a sweep in this process never meets the folder without
  // its identifier being live.
  live_insert(id);
  const auto dir = store_root(env) / id;
  bool folder_made = false;
  // Undoes what has been done so far. The flag matters when mkdir fails because the name exists:
  // that folder is not ours to remove.
  auto fail = [&](Error error) -> Error {
    if (folder_made) remove_store_dir(dir, env.timing);
    live_erase(id);
    return error;
  };

  if (auto made = platform::create_dirs(store_root(env)); !made) return fail(made.error());
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(platform::system_error("create store folder", errno));
  folder_made = true;
  // Until this file exists, a sweep by another process finds no lock file in the folder and leaves
  // it alone.
  auto lock = platform::open_locked(dir / kLockName, platform::LockOpen::create_new, platform::LockWait::wait);
  if (!lock) return fail(lock.error());
  // O_APPEND puts each write at the end of the file, which is what lets write_segment take the
  // file length as the fragment's offset.
  auto data = platform::open_fd(dir / kDataName, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!data) {
    lock->close();
    return fail(data.error());
  }

  // From here the store's destructor does the cleaning up, so `fail` must not be used any more.
  std::shared_ptr<SegStore> store(new SegStore(id, dir, count, env));
  store->lock_ = std::move(lock.value());
  store->data_ = std::move(data.value());
  store->pool_ = &rt::blocking_pool();
  return std::pair{std::move(id), std::move(store)};
}

// True when the fragment was added, false when the index is out of range or already stored, an
// error when it could not be stored.
Result<bool> write_segment(SegStore& store, std::uint64_t index, std::string_view bytes) {
  if (index >= store.count_) return false;
  // A span records its length in 32 bits; a longer body could not be read back whole.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return make_error("fragment too large", EFBIG);
  {
    // Held from the duplicate check until the span is added, so two writers of the same index
    // can't both append. is_stored waits for that long too.
    std::lock_guard spans(store.spans_mutex_);
    if (store.spans_.count(index) != 0) return false;
    std::lock_guard data(store.data_mutex_);
    // Asked of the file rather than counted, because a write that fails midway can leave bytes no
    // span points to. If 30 such bytes follow a length of 100, the next fragment starts at 130.
    auto offset = file_length(store.data_.get());
    if (!offset) return offset.error();
    if (!room_for(store.env_, store.dir_, bytes.size())) return make_error(kNoSpaceLeft);
    if (auto written = platform::write_all(store.data_.get(), bytes.data(), bytes.size()); !written) {
      return written.error();
    }
    // Added only after the write has succeeded, so a span that can be seen has all its bytes in
    // the file.
    store.spans_.emplace(index, SegStore::Span{*offset, static_cast<std::uint32_t>(bytes.size())});
  }
  std::lock_guard bitmap(store.bitmap_mutex_);
  // Index 10 is bit 2 of byte 1. The spans lock is already released, so is_stored may answer true
  // just before stored_ranges shows the fragment.
  store.bitmap_[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
  return true;
}

// Nothing is returned both for a fragment that isn't stored and for a failed read. The span is
// copied so that the spans lock isn't held during the read; the copy stays valid because
// write_segment only appends.
std::optional<std::string> read_segment(SegStore& store, std::uint64_t index) {
  SegStore::Span span;
  {
    std::lock_guard spans(store.spans_mutex_);
    auto it = store.spans_.find(index);
    if (it == store.spans_.end()) return std::nullopt;
    span = it->second;
  }
  std::string bytes(span.length, '\0');
  std::lock_guard data(store.data_mutex_);
  if (!read_exactly(store.data_.get(), span.offset, bytes)) return std::nullopt;
  return bytes;
}

void remove_store_dir(const std::filesystem::path& dir, const SegTiming& timing) {
  // At least one try is made, even for a setting of 0 or less. The default of 3 tries sleeps twice
  // on the calling thread.
  const int tries = timing.remove_tries > 0 ? timing.remove_tries : 1;
  for (int attempt = 1;; ++attempt) {
    auto info = platform::file_info(dir);
    // A folder that is already gone counts as removed, for instance when another process's sweep
    // came first.
    if (!info && platform::is_not_found(info.error())) return;
    auto removed = platform::remove_tree(dir);
    if (removed || platform::is_not_found(removed.error())) return;
    if (attempt >= tries) break;
    std::this_thread::sleep_for(timing.remove_retry_pause);
  }
  // Left for a later sweep, which finds its active.lock free.
  auto pending = dir;
  // The suffix leaves the prefix in front intact, so a sweep still recognises the folder, while
  // the new name no longer matches an identifier in the live set.
  pending += ".pending";
  (void)std::rename(dir.c_str(), pending.c_str());
}

void sweep_store_dirs(bool purge, const StoreEnv& env) {
  const auto root = store_root(env);
  auto entries = platform::list_dir(root);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.info.type != platform::EntryType::directory) continue;  // links are never followed
    // The live check is needed besides the lock test: a store whose removal is pending has closed
    // its lock but is still being dealt with here.
    if (!text::is_valid_utf8(entry.name) || is_live_store(entry.name)) continue;
    const auto dir = root / entry.name;
    if (entry.name.starts_with(kStorePrefix)) {
      if (lock_is_free(dir)) remove_store_dir(dir, env.timing);
    } else if (purge && holds_data_file(dir)) {
      remove_store_dir(dir, env.timing);
    }
  }
}

Usage store_usage(const std::filesystem::path& dir) {
  Usage usage;
  auto walked = platform::walk_tree(dir);
  // A folder that can't be walked counts as empty.
  if (!walked) return usage;
  for (const auto& entry : *walked) {
    if (entry.info.type == platform::EntryType::directory || entry.info.type == platform::EntryType::symlink) continue;
    usage.bytes += entry.info.size;
    usage.files += 1;
  }
  return usage;
}

Usage purge_segment_cache(const StoreEnv& env) {
  const auto root = store_root(env);
  const Usage before = store_usage(root);
  sweep_store_dirs(true, env);
  const Usage after = store_usage(root);
  // Stores in use may grow between the two counts, so the later one can be larger; the difference
  // then stops at 0 instead of wrapping.
  return Usage{saturating_minus(before.bytes, after.bytes), saturating_minus(before.files, after.files)};
}

bool is_live_store(std::string_view id) {
  auto& live = live_set();
  std::lock_guard lock(live.mutex);
  return live.ids.find(id) != live.ids.end();
}

}  // namespace kq::segfast
