/*
 * Runs the driver as a child process and talks to it over two pipes, one JSON line per request and
 * per answer. Starting a session sets up the pipes and environment; requests then go out with
 * running ids, and output bytes are gathered, cut into lines, parsed and filed by id until the
 * wanted answer turns up. Waits for output share one deadline per operation. Killing closes the
 * input but leaves the output readable, while finishing closes the input first, drains the output
 * and then collects the exit status.
 */
#include "driver_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "json/parse.h"
#include "json/write.h"

extern char** environ;

namespace kq::integration {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDriverPath = KQ_DRIVER_PATH;

// Variables of the test's own environment that would change what the driver does.
constexpr const char* kDriverReads[] = {
    "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "KORVIDQELD_DIAG",
};

// Inherited entries named in `env` are skipped before the new values are added, so a changed
// variable appears once and a nullopt one not at all.
std::vector<std::string> environment_with(const EnvChanges& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!env.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// A write to a driver that has just been killed must fail, not end the test with SIGPIPE.
void ignore_broken_pipes() {
  // The static initializer runs once, and the setting holds for the whole test process. With it, a
  // write to a closed pipe returns an error that write() can report.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

EnvChanges driver_env(const std::filesystem::path& local_app_data) {
  EnvChanges env;
  // A nullopt entry makes environment_with drop the inherited variable.
  for (const char* name : kDriverReads) env[name] = std::nullopt;
  env["LOCALAPPDATA"] = local_app_data.string();
  return env;
}

DriverSession::~DriverSession() {
  if (running()) kill_now();
  close_fds();
}

void DriverSession::close_fds() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

bool DriverSession::start(const EnvChanges& env) {
  ignore_broken_pipes();
  if (running()) kill_now();
  close_fds();
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of its
  // own input's write end, closing `in_` would never give it end of input. The dup2 copies on
  // stdin and stdout stay open across the exec.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return false;
  }
  std::vector<std::string> env_text = environment_with(env);
  // envp holds pointers into env_text, so those strings must stay unchanged and alive until the
  // spawn returns.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(kDriverPath), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kDriverPath, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return false;
  }
  pid_ = pid;
  in_ = to_child[1];
  out_ = from_child[0];
  out_ended_ = false;
  // Leftovers of an earlier run are dropped, but next_id_ keeps counting, so an id is not reused
  // when a session is started again.
  buffered_.clear();
  kept_.clear();
  return true;
}

bool DriverSession::write(std::string_view text) {
  while (!text.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may accept only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long long DriverSession::send(std::string_view command, std::string_view args_json) {
  const long long id = next_id_++;
  std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":";
  json::append_quoted(line, command);
  line += ",\"args\":";
  line += args_json;
  line += "}\n";
  // A failed write is not reported here: the id is returned anyway, and the caller notices when
  // take_answer yields nothing.
  write(line);
  return id;
}

std::optional<Answer> DriverSession::call(std::string_view command, std::string_view args_json) {
  return take_answer(send(command, args_json));
}

std::optional<Answer> DriverSession::take_answer(long long id) {
  const auto deadline = Clock::now() + kAnswerDeadline;
  for (;;) {
    // Kept answers are checked before reading, so answers may be taken in any order, each once.
    // With ids 1 and 2 sent, take_answer(2) files 1 on the way, and a later take_answer(1) needs
    // no read.
    if (auto it = kept_.find(id); it != kept_.end()) {
      Answer answer = std::move(it->second);
      kept_.erase(it);
      return answer;
    }
    std::optional<std::string> line = read_line(deadline);
    if (!line) return std::nullopt;
    Answer answer = read_answer(*line);
    if (answer.id.is_number() && answer.id.as_number().is_integer()) {
      // The id is copied out before the move below empties `answer`.
      const long long got = answer.id.as_number().i;
      kept_[got] = std::move(answer);
    }
  }
}

bool DriverSession::fill(Clock::time_point deadline) {
  if (out_ended_ || out_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout leaves out_ended_ unset, so a later call with a new deadline can still read.
    if (ready <= 0) return false;
    char buffer[64 * 1024];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_ended_ = true;
      return false;
    }
    buffered_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> DriverSession::read_line(Clock::time_point deadline) {
  for (;;) {
    // Bytes after the last newline stay buffered. A line cut off by a kill is therefore never
    // returned and cannot pass for an answer.
    if (const std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<int> DriverSession::finish(std::vector<std::string>* rest_lines) {
  if (!running()) return std::nullopt;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = Clock::now() + kAnswerDeadline;
  // Draining comes before waiting, since a driver blocked on a full output pipe could not exit.
  while (std::optional<std::string> line = read_line(deadline)) {
    if (rest_lines) rest_lines->push_back(*line);
  }
  for (;;) {
    int status = 0;
    // Polling without blocking lets the same deadline cover a driver that closed its output but
    // keeps running.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      close_fds();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (got < 0 || Clock::now() > deadline) {
      kill_now();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void DriverSession::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaping waits until the process is really gone, so nothing more is written after this
    // returns.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // The output stays open: what the driver wrote before it died can still be read.
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

Answer read_answer(const std::string& line) {
  Answer answer;
  answer.line = line;
  // Kind stays unreadable and text keeps the whole line unless a known member is found below.
  answer.text = line;
  Result<json::Value> parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return answer;
  if (const json::Value* id = parsed->find("id")) answer.id = *id;
  if (const json::Value* ok = parsed->find("ok")) {
    answer.kind = Answer::Kind::ok;
    answer.ok = *ok;
    answer.text.clear();
    // The line is {"id":…,"ok":VALUE}; the value runs from after the member name to the last brace.
    const std::size_t at = line.find(",\"ok\":");
    // For {"id":7,"ok":null}, 18 characters long, `at` is 7, so 4 characters from position 13 give
    // null without the closing brace.
    if (at != std::string::npos) answer.ok_text = line.substr(at + 6, line.size() - at - 7);
  } else if (const json::Value* err = parsed->find("err"); err && err->is_string()) {
    answer.kind = Answer::Kind::err;
    answer.text = err->as_string();
  } else if (const json::Value* bytes = parsed->find("bytes"); bytes && bytes->is_string()) {
    answer.kind = Answer::Kind::bytes;
    answer.text = bytes->as_string();
  }
  return answer;
}

std::string describe(const std::optional<Answer>& answer) {
  return answer ? answer->line : std::string("(no answer)");
}

std::string compact(const json::Value& value) { return json::write_compact(value); }

}  // namespace kq::integration
