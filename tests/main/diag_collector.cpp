/*
 * Runs a small HTTP/1.1 server on the loopback port for the tests. The constructor binds the
 * listener and starts a thread that accepts connections; an accepted socket gets a thread of its
 * own, which cuts requests out of a byte buffer, answers 204 and passes them to record. The
 * request list and the list of connection threads share one mutex, and recording signals the
 * condition that wait_for_posts sleeps on. The loops poll for at most 100 ms at a time so that
 * they notice the stop flag, which the destructor sets before it joins them.
 */
#include "diag_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kq::main::testing {

namespace {

constexpr std::size_t kMaxRequestBytes = 1u << 20;

// std::tolower is undefined for negative values, so bytes are taken as unsigned char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of a header in a head (lines after the request line), matched without regard to case.
std::string header_value(const std::string& head, const std::string& name) {
  const std::string low = lower(head);
  // The leading line break anchors the name to the start of a line: "Type" does not match inside
  // "Content-Type". Lowering keeps the length, so offsets found in low also hold in head.
  const std::size_t at = low.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  std::size_t begin = at + 2 + name.size() + 1;
  const std::size_t end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return head.substr(begin, end - begin);
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, and MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n";

}  // namespace

DiagCollector::DiagCollector() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  // Set before the thread starts, because accept_loop reads it without a lock.
  listener_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

DiagCollector::~DiagCollector() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the mutex; a connection thread may still need
    // it in record, and joining under the lock would deadlock.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void DiagCollector::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One connection, several requests (keep-alive), until the peer closes or the collector stops.
void DiagCollector::serve(int fd) {
  std::string buffer;
  while (!stopping_ && buffer.size() <= kMaxRequestBytes) {
    const std::size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = buffer.substr(0, head_end + 2);
      // Without a Content-Length the value is empty and strtoul gives 0, so a preflight is
      // complete at the end of its head.
      const std::size_t length = std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
      if (buffer.size() >= head_end + 4 + length) {
        CollectedRequest r;
        const std::size_t sp1 = head.find(' ');
        const std::size_t sp2 = head.find(' ', sp1 + 1);
        r.method = head.substr(0, sp1);
        r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        r.content_type = header_value(head, "Content-Type");
        r.body = buffer.substr(head_end + 4, length);
        r.arrived = std::chrono::steady_clock::now();
        // Only this request is removed; bytes of a following one stay and are parsed before the
        // next poll.
        buffer.erase(0, head_end + 4 + length);
        const bool ok = send_all(fd, "HTTP/1.1 204 No Content\r\n" + kCors + "Content-Length: 0\r\n\r\n");
        record(std::move(r));
        if (!ok) break;
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void DiagCollector::record(CollectedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

std::vector<CollectedRequest> DiagCollector::posts() const {
  std::lock_guard lock(mutex_);
  std::vector<CollectedRequest> out;
  // Whatever is not OPTIONS counts, whichever other method it has.
  for (const auto& r : requests_)
    if (r.method != "OPTIONS") out.push_back(r);
  return out;
}

std::size_t DiagCollector::preflights() const {
  std::lock_guard lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(), [](const auto& r) { return r.method == "OPTIONS"; });
}

bool DiagCollector::wait_for_posts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [](const auto& r) { return r.method != "OPTIONS"; })) >= n;
  });
}

}  // namespace kq::main::testing
