/*
 * Starts a program with an adjusted environment, optionally talks to it through pipes on its stdin
 * and stdout, and collects how it ended. Output passes through fill into buffered_, from which
 * both read_line and read_rest take it, so the two can be mixed. The reads and wait turn their
 * limit into one deadline for the whole call. A pid_ of -1 means there is no child to wait for or
 * kill.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace kq::main::testing {

ChildProcess::~ChildProcess() {
  close_input();
  if (out_ >= 0) ::close(out_);
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::start(const std::string& path, const std::map<std::string, std::optional<std::string>>& env,
                         bool pipes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited variables named in env are left out here; those with a value are added again
    // below, and those with nullopt stay unset.
    if (!env.contains(name)) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // The pointers lead into the strings of entries, which must not change until the spawn is done.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (pipes) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    // The duplicates lack the close-on-exec flag of the pipe ends, so the child keeps only its
    // stdin and stdout.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  // After a failed spawn the pid's content is unspecified.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool ChildProcess::write_input(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from `done`.
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_ended_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  // A closed pipe also wakes poll; read then returns 0, which marks the end of output.
  if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
  char chunk[65536];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) {
    out_ended_ = true;
    return false;
  }
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // An unfinished last line stays buffered: from "a\nb" this returns "a", then nullopt, and
    // read_rest gives "b".
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  return std::exchange(buffered_, {});
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The child is reaped and its pid may be reused, so the destructor must not signal it.
      pid_ = -1;
      // Exit code 3 gives {true, 3}; death by SIGKILL gives {false, 9}.
      if (WIFEXITED(status)) return ChildExit{true, WEXITSTATUS(status)};
      return ChildExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kq::main::testing
