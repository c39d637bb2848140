// bench_http_parallel: 200 requests of 1 MiB, each answered after 50 ms, run 1, 8 and 32 at a time
// through the engine and through the curl command line's own parallel mode, against the same loopback
// server (in a child process, so each side's CPU time is its own).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/server.h"
#include "http/http.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Also the divisor for CPU per request, and the failure count a failed curl run reports.
constexpr int kRequests = 200;
constexpr std::size_t kBodyBytes = 1 << 20;

struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system
  // The engine counts single requests here; curl reports either 0 or all 200.
  int failures = 0;
};

// Seconds and microseconds both become milliseconds: 1 s and 250000 us give 1250.
double cpu_ms(const rusage& u) {
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The server lives in a child: it writes its port to `port_pipe` and runs until `stop_pipe` closes.
pid_t start_server_child(int* port) {
  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) std::exit(2);
  pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    // The child must drop its copy of this write end, or its read below would never see end of
    // file.
    close(stop_pipe[1]);
    {
      // The inner scope destroys the server before _exit, which runs no destructors.
      kq::fakes::Server server;
      server.on("/blob", kq::fakes::Answer::ok(std::string(kBodyBytes, 'q'), "application/octet-stream").delay(50ms));
      int p = server.port();
      if (write(port_pipe[1], &p, sizeof p) != sizeof p) _exit(3);
      char c;
      while (read(stop_pipe[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  // Blocks until the child has sent its port. If the child dies first, the read returns 0, because
  // this process closed its own write end above, and the benchmark exits with 2.
  if (read(port_pipe[0], port, sizeof *port) != sizeof *port) std::exit(2);
  close(port_pipe[0]);
  // The write end stays open in this process until exit; closing it ends the child.
  static int keep = stop_pipe[1];
  (void)keep;
  return pid;
}

// The workers share one ticket counter, so a fast worker takes more requests than a slow one. With
// 8 workers the counter ends at 208, since each draws one ticket past the last.
Cost run_engine(const std::shared_ptr<kq::http::Client>& client, const std::string& url, int parallel) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto worker = [&]() -> kq::rt::Async<void> {
    while (next.fetch_add(1) < kRequests) {
      kq::http::Request req{.url = url, .body_limit = 2 * kBodyBytes};
      auto op = client->fetch(std::move(req));
      kq::http::Outcome out = co_await std::move(op);
      if (!out || out->body.size() != kBodyBytes) failures.fetch_add(1);
    }
  };
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  std::vector<kq::rt::Task<void>> tasks;
  for (int i = 0; i < parallel; ++i) tasks.push_back(kq::rt::spawn(worker()));
  // The workers refer to the lambda and the counters on this stack frame, so each one must be
  // joined before the function returns.
  for (auto& t : tasks) (void)kq::rt::block_on(t.join());
  auto t1 = Clock::now();
  getrusage(RUSAGE_SELF, &after);
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu_ms(after) - cpu_ms(before),
          failures.load()};
}

Cost run_curl(const std::string& url, int parallel, const std::string& config_path) {
  {
    // The scope flushes and closes the file before curl reads it.
    std::ofstream cfg(config_path);
    for (int i = 0; i < kRequests; ++i) cfg << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::string max = std::to_string(parallel);
  rusage before{}, after{};
  // This counter covers only children already waited for. The server is reaped at the end of main,
  // so the difference holds curl's time without the server's.
  getrusage(RUSAGE_CHILDREN, &before);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "--silent", "--no-progress-meter", "--fail", "--noproxy", "*", "--parallel", "--parallel-max", max.c_str(),
           "-K", config_path.c_str(), static_cast<char*>(nullptr));
    // Reached only when curl could not be started; the parent sees a non-zero exit.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  getrusage(RUSAGE_CHILDREN, &after);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu_ms(after) - cpu_ms(before),
          ok ? 0 : kRequests};
}

}  // namespace

int main() {
  int port = 0;
  // Forked before the engine exists, so the child does not copy a process with engine threads in
  // it.
  pid_t server = start_server_child(&port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";
  char dir_template[] = "/tmp/bench_http_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 2;
  const std::string config_path = std::string(dir) + "/curl.cfg";

  int worst = 0;
  {
    kq::http::Engine engine;
    auto client = kq::http::Client::create(engine, {});
    if (!client) {
      std::fprintf(stderr, "client: %s\n", client.message().c_str());
      return 2;
    }
    std::printf("%-4s %12s %14s %12s %14s %10s %10s\n", "N", "engine ms", "engine cpu/req", "curl ms",
                "curl cpu/req", "wall ratio", "cpu ratio");
    for (int parallel : {1, 8, 32}) {
      Cost curl = run_curl(url, parallel, config_path);
      Cost ours = run_engine(*client, url, parallel);
      double wall_ratio = ours.wall_ms / curl.wall_ms;
      double cpu_ratio = ours.cpu_ms / curl.cpu_ms;
      std::printf("%-4d %12.1f %14.3f %12.1f %14.3f %10.3f %10.3f%s\n", parallel, ours.wall_ms,
                  ours.cpu_ms / kRequests, curl.wall_ms, curl.cpu_ms / kRequests, wall_ratio, cpu_ratio,
                  ours.failures || curl.failures ? "  (failures)" : "");
      // Only wall time and failures decide the result: 1300 ms against 1200 is 1.083 and passes,
      // 1400 is 1.167 and does not.
      if (wall_ratio > 1.10 || ours.failures || curl.failures) worst = 1;
    }
    engine.shutdown();
  }
  kq::rt::shutdown();
  std::printf("engine wall time within 10%% of curl --parallel: %s\n", worst ? "no" : "yes");
  std::remove(config_path.c_str());
  rmdir(dir);
  // The stop pipe is still open here, so without the signal the wait below would block.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return worst;
}
