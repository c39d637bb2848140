// The command driver: the program's start-up with a headless shell; requests as JSON lines on
// standard input, answers as JSON lines on standard output in the order they complete. The end of
// input waits for the outstanding answers and then ends as a closed window does.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "main/startup.h"
#include "request_line.h"
#include "shell/headless_shell.h"
#include "store/store.h"

namespace {

// A longer request line is answered with an error and skipped.
constexpr std::size_t kMaxLineBytes = 64u << 20;

class Output {
 public:
  void write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Ids of the calls in flight, by the number the shell knows them under.
class PendingIds {
 public:
  std::uint64_t add(std::string id_json) {
    std::lock_guard lock(mutex_);
    ids_.emplace(next_, std::move(id_json));
    return next_++;
  }
  std::string take(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(n);
    if (it == ids_.end()) return "null";
    std::string id = std::move(it->second);
    ids_.erase(it);
    return id;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, std::string> ids_;
};

void handle_line(const std::string& line, kq::shell::HeadlessShell& shell, PendingIds& ids, Output& out) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  kq::Result<kq::driver::RequestLine> request = kq::driver::parse_request_line(line);
  if (!request) {
    out.write_line(kq::driver::error_line(kq::driver::request_id_or_null(line), request.message()));
    return;
  }
  const std::uint64_t n = ids.add(std::move(request->id_json));
  shell.submit(n, std::move(request->command), std::move(request->args_json));
}

// Reads standard input line by line, then tells the shell that input has ended.
void read_requests(kq::shell::HeadlessShell& shell, PendingIds& ids, Output& out) {
  std::string line;
  bool too_long = false;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < kMaxLineBytes) {
          line += buffer[i];
        } else {
          too_long = true;
        }
        continue;
      }
      if (too_long) {
        out.write_line(kq::driver::error_line("null", "请求行过长"));
      } else {
        handle_line(line, shell, ids, out);
      }
      line.clear();
      too_long = false;
    }
  }
  if (too_long) {
    out.write_line(kq::driver::error_line("null", "请求行过长"));
  } else if (!line.empty()) {
    handle_line(line, shell, ids, out);
  }
  shell.end_input();
}

}  // namespace

int main() {
  kq::main::prepare_process(kq::store::process_store());
  kq::main::AppContext context = kq::main::build_context_or_abort();
  (void)context;  // the headless shell serves no page

  static Output out;
  static PendingIds ids;
  static kq::shell::HeadlessShell shell([](std::uint64_t n, const kq::shell::Reply& reply) {
    out.write_line(kq::driver::answer_line(ids.take(n), reply));
  });
  kq::main::attach_app(shell);
  std::thread reader([] { read_requests(shell, ids, out); });
  reader.detach();
  kq::main::run_until_end(shell);
}
