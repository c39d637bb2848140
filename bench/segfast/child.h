#pragma once
// Child processes of the benchmark: spawned without a shell, with the proxy variables of the
// environment removed (every request here goes to 127.0.0.1), waited for with their own rusage.
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kq::bench {

struct ChildPipes {
  int to_child = -1;    // the child's standard input; -1 when not asked for
  int from_child = -1;  // the child's standard output; -1 when not asked for
};

struct Spawned {
  pid_t pid = -1;
  ChildPipes pipes;
};

struct SpawnOptions {
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  std::string stdout_file = "/dev/null";  // when stdout is not piped
  std::string stderr_file = "/dev/null";  // empty: this process's own
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// pid -1 when the program could not be started.
Spawned spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options);

struct Ended {
  int exit_code = -1;   // -1 when it did not exit normally
  rusage usage{};       // the child's own, from wait4
};

Ended wait_child(pid_t pid);

// User plus system CPU time in seconds.
double cpu_seconds(const rusage& usage);

bool program_on_path(const std::string& name);

}  // namespace kq::bench
