#pragma once
// The command driver as a child process: the real command table behind JSON lines on a pipe. Each
// call gets an id; answers arrive in completion order and are matched back to their call, stamped
// with the instant their line had arrived whole (before it is parsed).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child.h"

namespace kq::bench {

using Clock = std::chrono::steady_clock;

struct DriverAnswer {
  enum class Kind { ok, err, bytes, lost };
  Kind kind = Kind::lost;
  nlohmann::json value;  // for ok
  std::string text;      // the message for err, the decoded bytes for bytes
  Clock::time_point at{};

  bool has_bytes() const { return kind == Kind::bytes && !text.empty(); }
};

class Driver {
 public:
  Driver() = default;
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts `exe` with its data folder under `data_dir` (LOCALAPPDATA); false when it does not answer.
  bool start(const std::string& exe, const std::string& data_dir, const std::string& log_file);

  std::future<DriverAnswer> call(const std::string& command, const nlohmann::json& args);
  DriverAnswer call_wait(const std::string& command, const nlohmann::json& args);

  // The peak resident set of the running driver (VmHWM), in MiB; 0 when unknown. Read from /proc while
  // it runs: the rusage of a spawned child also counts the parent's pages from before its exec.
  double peak_rss_mib() const;

  // Ends the input, waits for the outstanding answers and the process; its own rusage.
  Ended finish();

 private:
  void read_answers();

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::promise<DriverAnswer>> waiting_;
  bool finished_ = false;
};

std::string base64_decode(std::string_view text);

}  // namespace kq::bench
