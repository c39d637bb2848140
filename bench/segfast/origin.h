#pragma once
// The shaped loopback origin of the benchmark. It runs in a process of its own (this program started
// again with --origin), so that its work is never counted as a fetcher's CPU time and never competes
// with a fetcher for a thread. Fragments are served at /<run>/<index>.ts; every counter is kept per
// run name, so each fetcher gets its own.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace kq::bench {

struct Shape {
  std::size_t count = 0;           // fragments 0 .. count-1
  std::size_t size = 0;            // bytes of each
  unsigned head_delay_ms = 0;      // before the status line of every fragment answer
  std::uint64_t connection_rate = 0;  // body bytes per second and connection; 0 = none
  std::uint64_t shared_rate = 0;      // one budget for every connection; 0 = none
  std::size_t throttle_above = 0;  // 429 at once when more requests than this are in flight; 0 = never
  unsigned stall_every = 0;        // the first request of every n-th fragment stalls after its head; 0 = none

  // Seconds the shared budget needs for every fragment once (0 when unlimited).
  double bandwidth_seconds() const;
};

struct RunStats {
  std::size_t requests = 0;
  std::size_t throttled = 0;   // 429 answers sent
  std::size_t stalled = 0;     // first requests held after their head
  std::size_t max_in_flight = 0;  // of the whole origin since the last reset
  std::int64_t first_arrival_ns = 0;  // steady clock (shared by every process here); 0 = no request
};

// The body of `main` in origin mode: reads commands on standard input, answers on standard output.
int run_origin_process();

// The handle of one origin process.
class Origin {
 public:
  Origin() = default;
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  bool start(const std::string& self_exe);
  void shape(const Shape& shape);   // also forgets the counters
  RunStats stats(const std::string& run);
  void reset();                     // forget the counters of every run

  std::string url(const std::string& run, std::size_t index) const;
  const Shape& current() const { return shape_; }

 private:
  std::string command(const std::string& line);

  std::mutex mutex_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
  Shape shape_;
};

}  // namespace kq::bench
