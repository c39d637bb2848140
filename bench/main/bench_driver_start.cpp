// Start-up of the command driver: the time from starting it to its first answer line ("version"),
// against the same round trip through /bin/cat (start a process, one line through it) in the same
// run. Prints the medians and their ratio; the driver's own median is the start-up figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include "main/child_process.h"  // from tests/

namespace {

using Clock = std::chrono::steady_clock;
using kq::main::testing::ChildProcess;

constexpr int kRuns = 30;
const std::string kRequest = "{\"id\":1,\"cmd\":\"version\",\"args\":{}}\n";

// Milliseconds from the start of `program` to its first output line; negative on failure.
double first_line_ms(const std::string& program, const std::string& data_dir) {
  ChildProcess child;
  const auto start = Clock::now();
  if (!child.start(program, {{"LOCALAPPDATA", data_dir}, {"KORVIDQELD_DIAG", std::nullopt}}, true)) return -1;
  if (!child.write_input(kRequest)) return -1;
  const auto line = child.read_line(std::chrono::seconds(10));
  const auto end = Clock::now();
  child.close_input();
  child.wait(std::chrono::seconds(10));
  if (!line) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median_ms(const std::string& program, const std::string& data_dir) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const double t = first_line_ms(program, data_dir);
    if (t < 0) return -1;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kq-bench-main-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string data_dir = pattern;
  const double baseline = median_ms("/bin/cat", data_dir);
  const double driver = median_ms(std::string(KQ_BINARY_DIR) + "/korvidqeld-driver", data_dir);
  std::filesystem::remove_all(data_dir);
  if (baseline < 0 || driver < 0) {
    std::fprintf(stderr, "a program did not answer\n");
    return 1;
  }
  std::printf("driver start to first answer: %.2f ms (median of %d)\n", driver, kRuns);
  std::printf("cat start to first line:      %.2f ms\n", baseline);
  std::printf("ratio driver / cat:           %.1f\n", driver / baseline);
  return 0;
}
