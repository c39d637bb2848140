/*
 * Starts programs with chosen standard streams and environment, and collects their exit code and
 * resource usage. spawn_child returns the pid and this process's ends of the pipes asked for; the
 * caller owns those ends and has to close them. The pid then goes to wait_child, which reaps the
 * process.
 */
#include "child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kq::bench {

namespace {

// Compares without regard to case, since both http_proxy and HTTP_PROXY are in use.
bool is_proxy_variable(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy";
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (is_proxy_variable(entry)) continue;
    bool replaced = false;
    // The "=" is part of the match, so replacing PATH leaves PATHEXT alone.
    for (const auto& [name, value] : options.extra_env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.extra_env) env.push_back(name + "=" + value);
  return env;
}

// The pointers borrow from the strings, which must stay alive and unchanged until the spawn. The
// final null ends the list, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Spawned spawn_child(const std::vector<std::string>& argv_in, const SpawnOptions& options) {
  Spawned out;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of spawned programs; the dup2 copies on 0 and 1 do not
  // carry the flag.
  if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) return out;
  if (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.stderr_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = child_environment(options);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  // Returns an error number instead of setting errno.
  const int rc = posix_spawnp(&out.pid, argv[0].c_str(), &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (options.pipe_stdin) {
    close(in_pipe[0]);
    out.pipes.to_child = in_pipe[1];
  }
  if (options.pipe_stdout) {
    // If this process kept the write end, reading from_child would never reach end of file.
    close(out_pipe[1]);
    out.pipes.from_child = out_pipe[0];
  }
  if (rc != 0) {
    out.pid = -1;
    if (out.pipes.to_child >= 0) close(out.pipes.to_child);
    if (out.pipes.from_child >= 0) close(out.pipes.from_child);
    out.pipes = {};
  }
  return out;
}

// Retries when a signal interrupts the wait. A child killed by a signal keeps the exit code -1.
Ended wait_child(pid_t pid) {
  Ended e;
  int status = 0;
  pid_t got;
  do {
    got = wait4(pid, &status, 0, &e.usage);
  } while (got < 0 && errno == EINTR);
  if (got == pid && WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  return e;
}

double cpu_seconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  // "/usr/bin:/bin" is tried as "/usr/bin", then "/bin"; empty entries are skipped.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace kq::bench
