/*
 * Runs a small HTTP server that delays, slows, refuses or stalls its answers on demand, and
 * controls it from another process. The child reads commands line by line from standard input and
 * answers each with one line; the parent's handle exchanges those lines over two pipes. A new
 * shape builds the fragment bodies and clears the counters, after which requests are judged by
 * that shape and counted under the run name in their path. Commands and requests reach this state
 * from two threads, so a mutex guards it.
 */
#include "origin.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "child.h"
#include "fakes/server.h"
#include "fragments.h"

namespace kq::bench {

// 60 fragments of 1 MiB over 40 MiB/s give 1.5 s. Head delay and connection rate are left out, so
// this is a lower bound.
double Shape::bandwidth_seconds() const {
  return shared_rate == 0 ? 0.0 : static_cast<double>(count * size) / static_cast<double>(shared_rate);
}

namespace {

using fakes::Answer;
using fakes::Millis;

struct RunRecord {
  RunStats stats;
  std::set<std::size_t> seen;  // fragments asked for at least once
};

// The origin's whole state; the handler runs on the server's thread, commands on the main thread.
class Shaper {
 public:
  explicit Shaper(fakes::Server& server) : server_(server) {}

  // The bodies are made before the lock is taken, so requests are not held up meanwhile. Shape and
  // bodies then change under one lock, and no request sees the new shape with the old bodies.
  void apply(const Shape& shape) {
    std::vector<std::shared_ptr<const std::string>> bodies;
    bodies.reserve(shape.count);
    for (std::size_t i = 0; i < shape.count; ++i)
      bodies.push_back(std::make_shared<const std::string>(fragment_bytes(i, shape.size)));
    std::lock_guard lock(mutex_);
    shape_ = shape;
    bodies_ = std::move(bodies);
    runs_.clear();
    server_.set_connection_rate(shape.connection_rate);
    server_.set_shared_rate(shape.shared_rate);
    server_.clear_record();
  }

  // Also forgets which fragments were asked for, so their next requests count as first again and
  // can stall.
  void reset() {
    std::lock_guard lock(mutex_);
    runs_.clear();
    server_.clear_record();
  }

  RunStats stats(const std::string& run) {
    std::lock_guard lock(mutex_);
    // A run name not seen before gets a record of zeros here.
    RunStats s = runs_[run].stats;
    s.max_in_flight = server_.max_in_flight();
    return s;
  }

  Answer answer(const fakes::Request& request) {
    // "/<run>/<index>.ts"
    const std::string& path = request.path;
    // In "/A-seq/12.ts" the slash is at 6 and the dot at 9, giving run A-seq and index 12. A path
    // with an empty or non-numeric index gets 404 and is not counted.
    const auto slash = path.find('/', 1);
    const auto dot = path.rfind(".ts");
    if (slash == std::string::npos || dot == std::string::npos || dot <= slash + 1) return Answer::with_status(404);
    const std::string run = path.substr(1, slash - 1);
    std::size_t index = 0;
    for (std::size_t at = slash + 1; at < dot; ++at) {
      if (path[at] < '0' || path[at] > '9') return Answer::with_status(404);
      index = index * 10 + static_cast<std::size_t>(path[at] - '0');
    }
    // The server counts this request among those in flight already.
    const std::size_t in_flight = server_.in_flight();
    std::lock_guard lock(mutex_);
    RunRecord& record = runs_[run];
    // Counted before the checks below, so refused requests and indexes past the last fragment are
    // included.
    if (record.stats.requests++ == 0)
      record.stats.first_arrival_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(request.arrived.time_since_epoch()).count();
    if (index >= bodies_.size()) return Answer::with_status(404);
    if (shape_.throttle_above != 0 && in_flight > shape_.throttle_above) {
      ++record.stats.throttled;
      return Answer::with_status(429, "too many requests");
    }
    // Refused requests have returned by now, so a fragment answered 429 still has its first
    // request to come.
    const bool first = record.seen.insert(index).second;
    Answer a = Answer::ok(*bodies_[index], "video/mp2t").delay(Millis(shape_.head_delay_ms));
    // Comparing with half of stall_every keeps fragment 0 clear when it is 12: the stalls fall on
    // 6, 18, 30, 42 and 54.
    if (first && shape_.stall_every != 0 && index % shape_.stall_every == shape_.stall_every / 2) {
      ++record.stats.stalled;
      a.stall(0);
    }
    return a;
  }

 private:
  fakes::Server& server_;
  std::mutex mutex_;
  Shape shape_;
  std::vector<std::shared_ptr<const std::string>> bodies_;
  std::map<std::string, RunRecord> runs_;
};

}  // namespace

// Protocol, one line each way:
//   shape COUNT SIZE HEAD_MS CONN_RATE SHARED_RATE THROTTLE_ABOVE STALL_EVERY   → ok
//   stats RUN → stats REQUESTS THROTTLED STALLED MAX_IN_FLIGHT FIRST_ARRIVAL_NS
//   reset → ok
// The first line out is "port N". The end of input ends the process.
int run_origin_process() {
  fakes::Server server;
  Shaper shaper(server);
  server.on_prefix("/", [&shaper](const fakes::Request& r) { return shaper.answer(r); });
  // std::endl flushes, which every answer needs, as the parent blocks on the pipe until the line
  // arrives.
  std::cout << "port " << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "shape") {
      Shape s;
      in >> s.count >> s.size >> s.head_delay_ms >> s.connection_rate >> s.shared_rate >> s.throttle_above >>
          s.stall_every;
      shaper.apply(s);
      std::cout << "ok" << std::endl;
    } else if (verb == "stats") {
      std::string run;
      in >> run;
      const RunStats s = shaper.stats(run);
      std::cout << "stats " << s.requests << ' ' << s.throttled << ' ' << s.stalled << ' ' << s.max_in_flight << ' '
                << s.first_arrival_ns << std::endl;
    } else if (verb == "reset") {
      shaper.reset();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}

// Closing the child's input is what ends its command loop, so it comes before the wait.
Origin::~Origin() {
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) wait_child(pid_);
}

bool Origin::start(const std::string& self_exe) {
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.stderr_file = "";
  Spawned child = spawn_child({self_exe, "--origin"}, options);
  if (child.pid < 0) return false;
  pid_ = child.pid;
  to_ = child.pipes.to_child;
  from_ = child.pipes.from_child;
  std::lock_guard lock(mutex_);
  // The empty line sends nothing and just reads the port line that the child writes first.
  // command() takes no lock itself; its callers hold mutex_, so a command and its answer stay
  // paired.
  const std::string first = command("");
  if (first.rfind("port ", 0) != 0) return false;
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  return true;
}

// Sends `line` (nothing when empty) and reads one answer line.
std::string Origin::command(const std::string& line) {
  if (!line.empty()) {
    const std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
      // A pipe may take only part of the line, so the loop sends the rest. A failed write gives an
      // empty answer, as does the end of the child's output below.
      const ssize_t n = write(to_, out.data() + done, out.size() - done);
      if (n <= 0) return {};
      done += static_cast<std::size_t>(n);
    }
  }
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return answer;
    }
    char buf[512];
    const ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Origin::shape(const Shape& s) {
  std::lock_guard lock(mutex_);
  shape_ = s;
  std::ostringstream line;
  // The order of the fields has to match the extraction in run_origin_process().
  line << "shape " << s.count << ' ' << s.size << ' ' << s.head_delay_ms << ' ' << s.connection_rate << ' '
       << s.shared_rate << ' ' << s.throttle_above << ' ' << s.stall_every;
  command(line.str());
}

RunStats Origin::stats(const std::string& run) {
  std::lock_guard lock(mutex_);
  // An empty answer leaves every count at 0.
  std::istringstream in(command("stats " + run));
  std::string verb;
  RunStats s;
  in >> verb >> s.requests >> s.throttled >> s.stalled >> s.max_in_flight >> s.first_arrival_ns;
  return s;
}

void Origin::reset() {
  std::lock_guard lock(mutex_);
  command("reset");
}

std::string Origin::url(const std::string& run, std::size_t index) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + run + "/" + std::to_string(index) + ".ts";
}

}  // namespace kq::bench
