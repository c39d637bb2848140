#pragma once
// A collector of the diagnostics snapshots on 127.0.0.1:9920: answers the CORS preflight and records
// every request it receives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::main::testing {

struct CollectedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
};

class DiagCollector {
 public:
  static constexpr int kPort = 9920;

  DiagCollector();  // listening when listening() is true
  ~DiagCollector();
  DiagCollector(const DiagCollector&) = delete;
  DiagCollector& operator=(const DiagCollector&) = delete;

  bool listening() const { return listener_ >= 0; }
  // POSTs so far, and waiting for a number of them (true when reached within the limit).
  std::vector<CollectedRequest> posts() const;
  bool wait_for_posts(std::size_t n, std::chrono::milliseconds limit) const;
  std::size_t preflights() const;

 private:
  void accept_loop();
  void serve(int fd);
  void record(CollectedRequest request);

  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<CollectedRequest> requests_;
};

}  // namespace kq::main::testing
