#pragma once
// Clients for the kit's own tests: the curl command line and a raw loopback socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kq::fakes::testing {

struct Run {
  int exit_code = -1;
  std::string out;
};

// This process's environment without the proxy variables (any case), so that curl uses only the
// proxy that `-x` names. `--noproxy ""` alone would not do: curl then still takes http_proxy.
inline std::vector<char*> environment_without_proxies() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy") continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Runs curl with `args` (no shell), with the proxy variables of the environment cleared.
inline Run curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s"});
  std::vector<char*> env = environment_without_proxies();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  Run run;
  if (rc != 0) {
    close(pipefd[0]);
    return run;
  }
  char buf[65536];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A blocking TCP client to 127.0.0.1 with bounded waits.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close_now(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  enum class End { open, closed, reset, error };
  struct Read {
    std::string data;
    End end = End::open;  // open: the wait ran out with the connection still up
  };
  // Reads until the peer closes, `want` bytes arrived, or `quiet_ms` pass without a byte.
  Read read(int quiet_ms, std::size_t want = SIZE_MAX) {
    Read r;
    char buf[65536];
    while (r.data.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) != 1) return r;
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - r.data.size()), 0);
      if (n == 0) {
        r.end = End::closed;
        return r;
      }
      if (n < 0) {
        r.end = errno == ECONNRESET ? End::reset : End::error;
        return r;
      }
      r.data.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Splits a raw answer at the blank line after the head.
inline std::pair<std::string, std::string> split_answer(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return {raw, ""};
  return {raw.substr(0, at + 4), raw.substr(at + 4)};
}

}  // namespace kq::fakes::testing
