/*
 * Downloads a list of fragment URLs into a SegStore with one loop that starts jobs, waits for one
 * event, handles it and goes round again. The rules pick which indices may start, and each becomes
 * a child task that fetches its fragment, perhaps with a retry or a hedged request, writes it to
 * the store and hands back a JobEnd. The loop feeds that result to the rules, which let it go on,
 * pause or finish. Loop and jobs share DownloadContext without a lock because they run on one
 * strand.
 */
#include "segfast/download/downloader.h"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "rt/blocking.h"
#include "rt/race.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt/time.h"
#include "segfast/download/rules.h"

namespace kq::segfast {
namespace {

using Event = DownloadEvent::Kind;

// What the fragment jobs share with the loop that drives them (all on the downloader's strand).
struct DownloadContext {
  std::shared_ptr<SegStore> store;
  SegTiming timing;
  DownloadObserver observer;
  std::size_t in_flight = 0;

  // Overwrites the event's in_flight with the shared count, and fills in the time unless the
  // caller has set one, as the pause event does.
  void emit(DownloadEvent event) const {
    if (!observer) return;
    event.in_flight = in_flight;
    if (event.at == rt::TimePoint{}) event.at = rt::Clock::now();
    observer(event);
  }
};
using Context = std::shared_ptr<DownloadContext>;

struct JobEnd {
  std::optional<FetchFailure> failure;  // none: stored
};

// A task that ended without delivering an outcome counts as a transient failure, so it goes
// through the same branches as a failed request.
FetchOutcome outcome_of(Result<FetchOutcome> r) {
  if (!r.ok()) return FetchOutcome{std::nullopt, FetchFailure::Transient};
  return std::move(r).value();
}

// A plain function, not a coroutine: the reference parameters are used up before it returns,
// because fetch_seg_resource takes its address and store by value. The result can therefore be
// spawned as a child task.
rt::Async<FetchOutcome> fetch_fragment(const Context& ctx, const std::string& url, std::uint64_t index) {
  return fetch_seg_resource(url, SegKind::Segment, index, ctx->store);
}

// Ends when the player has waited for `index` for the stall time without a chunk of it arriving.
rt::Async<void> stall_watch(std::shared_ptr<SegStore> store, std::uint64_t index, rt::Duration stall_after) {
  rt::WatchReceiver<std::uint64_t> waiting = store->subscribe_waiting_for();
  for (;;) {
    const std::uint64_t awaited = waiting.borrow_and_mark();
    if (awaited != index) {
      const bool open = co_await waiting.changed();
      // Returning here would report a stall, and looping straight on would spin, since changed()
      // no longer waits once the channel is closed.
      if (!open) co_await rt::sleep_for(store->timing().request_time_limit);  // the request ends first
      continue;
    }
    const rt::TimePoint armed = rt::Clock::now();
    for (;;) {
      // Each chunk moves the base forward, but progress from before the wait began does not
      // shorten it. With a stall time of 3 s, armed at 10 s and a chunk at 12 s, the timer set for
      // 13 s finds only 1 s elapsed and is set again for 15 s.
      const rt::TimePoint base = std::max(armed, store->last_progress(index).value_or(armed));
      if (rt::Clock::now() - base >= stall_after) co_return;
      rt::Task<void> timer = co_await rt::spawn_child(rt::sleep_until(base + stall_after));
      const std::size_t first = co_await rt::first_ready(waiting.source(), timer.end_source());
      if (first == 0) break;  // a renewed wait arms again
    }
  }
}

// store_segment_task: an index stored before counts as stored.
rt::Async<bool> store_segment_task(std::shared_ptr<SegStore> store, std::uint64_t index, std::string body) {
  auto write = [store, index, body = std::move(body)] { return write_segment(*store, index, body); };
  Result<Result<bool>> written = co_await rt::run_blocking(std::move(write));
  // Both layers must succeed: the blocking call itself and the write inside it. The bool within
  // the inner result is not looked at.
  co_return written.ok() && written.value().ok();
}

// Request A against the stall watch; then the one retry of a transient failure, or the hedged
// second request when the permit is free.
rt::Async<FetchOutcome> fetch_with_rescue(Context ctx, std::string url, std::uint64_t index) {
  rt::Task<FetchOutcome> a = co_await rt::spawn_child(fetch_fragment(ctx, url, index));
  rt::Async<void> watch = stall_watch(ctx->store, index, ctx->timing.stall_after);
  const rt::StallRace race = co_await rt::race_stall_watch(a, std::move(watch));
  if (race == rt::StallRace::kEnded) {
    Result<FetchOutcome> first = co_await a.join();
    FetchOutcome out = outcome_of(std::move(first));
    if (out.ok() || out.failure != FetchFailure::Transient) co_return out;
    // The delay and the retry run inside the job, so it keeps its place among the running jobs
    // meanwhile. Whatever the second request yields is final.
    co_await rt::sleep_for(ctx->timing.retry_delay);
    ctx->emit({.kind = Event::retry, .index = index});
    FetchOutcome retried = co_await fetch_fragment(ctx, url, index);
    co_return retried;
  }
  // The permit lives in this frame until the race below is decided.
  std::optional<rt::Permit> permit = ctx->store->hedge().try_acquire();
  if (!permit) {
    // Without a permit the stalled request simply runs on, and its result is final: a transient
    // failure gets no retry here.
    Result<FetchOutcome> only = co_await a.join();
    co_return outcome_of(std::move(only));
  }
  rt::Task<FetchOutcome> h = co_await rt::spawn_child(fetch_fragment(ctx, url, index));
  ctx->emit({.kind = Event::hedge, .index = index});
  Result<FetchOutcome> raced = co_await rt::first_success(std::move(a), std::move(h));
  co_return outcome_of(std::move(raced));
}

rt::Async<JobEnd> fragment_job(Context ctx, std::string url, std::uint64_t index) {
  FetchOutcome out = co_await fetch_with_rescue(ctx, std::move(url), index);
  if (!out.ok()) co_return JobEnd{out.failure};
  const bool stored = co_await store_segment_task(ctx->store, index, std::move(*out.body));
  co_return JobEnd{stored ? std::nullopt : std::optional(FetchFailure::StoreFailed)};
}

// Holds the interval by shared_ptr, so the child task keeps it alive while it waits.
rt::Async<void> wait_for_tick(std::shared_ptr<rt::Interval> ticks) { co_await ticks->until_due(); }

struct RunningJob {
  std::uint64_t index = 0;
  rt::Task<JobEnd> task;
};

// The loop of one download; its members live as long as the task.
class Downloader {
 public:
  Downloader(std::vector<std::string> urls, std::shared_ptr<SegStore> store,
             rt::WatchReceiver<std::uint64_t> wanted, std::uint64_t start, DownloadObserver observer)
      : urls_(std::move(urls)),
        ctx_(std::make_shared<DownloadContext>(DownloadContext{store, store->timing(), std::move(observer)})),
        wanted_(std::move(wanted)),
        state_(urls_.size(), start, rt::Clock::now(), ctx_->timing) {}

  rt::Async<void> run() {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    ticks_ = std::make_shared<rt::Interval>(ex, timing().tick_period);
    tick_wait_ = co_await rt::spawn_child(wait_for_tick(ticks_));
    for (;;) {
      // Taken once per round, so that starting jobs and choosing what to wait for agree even if
      // the pause runs out in between.
      const bool paused = rt::Clock::now() < state_.paused_until;
      co_await start_jobs(paused);
      ctx_->store->with_stats([&](SegStats& s) { s.active = jobs_.size(); });
      // A pause with indices still queued does not end the loop, even when no job is running.
      if (jobs_.empty() && state_.queue.empty()) break;
      const bool go_on = co_await next_event(paused);
      if (!go_on) break;
    }
    finish();
  }

 private:
  const SegTiming& timing() const { return ctx_->timing; }

  rt::Async<void> start_jobs(bool paused) {
    for (std::uint64_t index : take_startable(state_, jobs_.size(), paused, timing())) {
      rt::Task<JobEnd> task = co_await rt::spawn_child(fragment_job(ctx_, urls_[index], index));
      jobs_.push_back({index, std::move(task)});
      ctx_->in_flight = jobs_.size();
      ctx_->emit({.kind = Event::start, .index = index});
    }
  }

  // Waits for one event and handles it, in the fixed order of preference; false: finish.
  rt::Async<bool> next_event(bool paused) {
    // The order of the sources gives each slot its meaning. Paused with two jobs, the slots are
    // wanted 0, pause 1, tick 2 and jobs 3 and 4, so ready 4 means jobs_[1]; without a pause the
    // tick is 1 and jobs start at 2.
    std::vector<rt::detail::WaitSource> sources{wanted_.source()};
    const std::size_t pause_slot = paused ? sources.size() : kNone;
    if (paused) {
      co_await arm_pause_wait();
      sources.push_back(pause_wait_.end_source());
    }
    const std::size_t tick_slot = sources.size();
    sources.push_back(tick_wait_.end_source());
    const std::size_t first_job = sources.size();
    for (const RunningJob& job : jobs_) sources.push_back(job.task.end_source());
    const std::size_t ready = co_await rt::first_ready(std::move(sources));
    if (ready == 0) co_return take_wanted();
    if (ready == pause_slot) {
      pause_wait_ = {};
      co_return true;
    }
    if (ready == tick_slot) {
      co_await tick(paused);
      co_return true;
    }
    const bool go_on = co_await end_job(ready - first_job);
    co_return go_on;
  }

  bool take_wanted() {
    if (wanted_.closed()) return false;  // the session is gone, also when its last send is unseen
    state_.queue.want(wanted_.borrow_and_mark());
    return true;
  }

  // Other events bring the loop back here during one pause, so the running timer is kept as long
  // as its end time is unchanged.
  rt::Async<void> arm_pause_wait() {
    if (pause_wait_.valid() && pause_wait_for_ == state_.paused_until) co_return;
    pause_wait_for_ = state_.paused_until;
    pause_wait_ = co_await rt::spawn_child(rt::sleep_until(pause_wait_for_));
  }

  rt::Async<void> tick(bool paused) {
    // Must come before the new wait is spawned: until_due() sleeps until the interval's next
    // instant, which would otherwise still be the tick that has just fired.
    ticks_->consume();
    tick_wait_ = co_await rt::spawn_child(wait_for_tick(ticks_));
    // A running total that grows with every fragment chunk received, including those of failed and
    // hedged requests.
    const std::uint64_t bytes = ctx_->store->with_stats([](SegStats& s) { return s.bytes; });
    const double rate = on_tick(state_, bytes, rt::Clock::now(), paused, timing());
    ctx_->emit({.kind = Event::tick, .limit = state_.rate.limit, .rate = rate});
  }

  // The slot is valid only for the jobs_ order the sources were built from, as erasing shifts the
  // later jobs. The list and in_flight are updated before the join, so events emitted by other
  // jobs during that wait already carry the new count.
  rt::Async<bool> end_job(std::size_t slot) {
    RunningJob job = std::move(jobs_[slot]);
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(slot));
    ctx_->in_flight = jobs_.size();
    Result<JobEnd> ended = co_await job.task.join();
    const std::optional<FetchFailure> failure =
        ended.ok() ? ended.value().failure : std::optional(FetchFailure::Transient);
    ctx_->store->with_stats([&](SegStats& s) { record_job_end(s, job.index, urls_[job.index], failure); });
    const AfterJob after = on_job_end(state_, failure, rt::Clock::now(), timing());
    ctx_->emit({.kind = Event::end,
                .index = job.index,
                .ok = !failure,
                .failure = failure.value_or(FetchFailure::Transient),
                .limit = state_.rate.limit});
    // No notification is needed on this path, because run() goes on to finish(), which sends one.
    if (after == AfterJob::finish) co_return false;
    if (after == AfterJob::paused)
      ctx_->emit({.kind = Event::pause, .limit = state_.rate.limit, .at = state_.paused_until});
    ctx_->store->notify_changed();
    co_return true;
  }

  void finish() {
    ctx_->store->with_stats([](SegStats& s) {
      s.finished = true;
      s.active = 0;
    });
    // Comes after the stats are set, so whoever is woken finds finished already true.
    ctx_->store->notify_changed();
    jobs_.clear();  // their requests are cancelled; a running store write still completes
    ctx_->in_flight = 0;
    ctx_->emit({.kind = Event::finish});
  }

  // All bits set, which no real slot can equal, so the pause branch cannot match when there is no
  // pause.
  static constexpr std::size_t kNone = ~std::size_t{0};

  // Declaration order matters: state_ is built from urls_.size() and ctx_->timing, so both members
  // must come before it.
  std::vector<std::string> urls_;
  Context ctx_;
  rt::WatchReceiver<std::uint64_t> wanted_;
  DownloadState state_;
  std::vector<RunningJob> jobs_;
  std::shared_ptr<rt::Interval> ticks_;
  rt::Task<void> tick_wait_;
  rt::Task<void> pause_wait_;
  rt::TimePoint pause_wait_for_{};
};

}  // namespace

// The arguments are taken by value and moved into a Downloader in this coroutine's frame, which
// outlives the awaited run() that works on its members.
rt::Async<void> run_segment_downloader(std::vector<std::string> urls, std::shared_ptr<SegStore> store,
                                       rt::WatchReceiver<std::uint64_t> wanted, std::uint64_t start,
                                       DownloadObserver observer) {
  Downloader downloader(std::move(urls), std::move(store), std::move(wanted), start, std::move(observer));
  co_await downloader.run();
}

}  // namespace kq::segfast
