#pragma once
// A program started by a test with its own environment changes and optional pipes, waited for with a
// deadline and killed if still running at destruction.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kq::main::testing {

struct ChildExit {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // exit status, or the signal number
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The environment is this process's, with each named variable set (value) or removed (nullopt).
  bool start(const std::string& path, const std::map<std::string, std::optional<std::string>>& env,
             bool pipes = false);

  pid_t pid() const { return pid_; }
  // With pipes: write to the child's standard input, close it, read one line of its output.
  bool write_input(const std::string& text);
  void close_input();
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  std::string read_rest(std::chrono::milliseconds limit);  // until end of output or the limit

  // Waits for the end; nothing when it has not ended within the limit.
  std::optional<ChildExit> wait(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false at end of output or deadline
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool out_ended_ = false;
  std::string buffered_;
};

}  // namespace kq::main::testing
