/*
 * Opens a loopback listener and uses up its accept queue with connections to itself. create() does
 * all the work, and the object then keeps the listener and the filler sockets open for as long as
 * it lives, since closing them would undo the effect. Ownership moves with the object.
 */
#include "fakes/hanging_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kq::fakes {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Starts a non-blocking connect; the socket is returned whether or not it completes.
int start_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto a = loopback(port);
  // EINPROGRESS is the normal result of a non-blocking connect that has not finished yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connected_within(int fd, int millis) {
  pollfd p{fd, POLLOUT, 0};
  // A socket turns writable when its connect fails as well as when it succeeds, so SO_ERROR has to
  // tell the two apart.
  if (::poll(&p, 1, millis) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

kq::Result<HangingListener> HangingListener::create() {
  // h owns each descriptor as soon as it is stored, so the early error returns close them through
  // the destructor.
  HangingListener h;
  h.listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h.listener_ < 0) return kq::make_error("socket failed", errno);
  auto a = loopback(0);
  if (::bind(h.listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(h.listener_, 0) != 0)
    return kq::make_error("bind/listen on 127.0.0.1 failed", errno);
  // Port 0 let the kernel choose; this asks which port it took.
  socklen_t len = sizeof a;
  ::getsockname(h.listener_, reinterpret_cast<sockaddr*>(&a), &len);
  h.port_ = ntohs(a.sin_port);
  // Fill the accept queue: connect until one connect does not complete at once. The kernel queues
  // backlog + 1 connections, then drops SYNs while the queue stays full.
  for (int i = 0; i < 8; ++i) {
    int fd = start_connect(h.port_);
    if (fd < 0) return kq::make_error("filler connect failed", errno);
    // Stored before the check, so the connect that stays pending is kept open and closed later
    // like the others.
    h.fillers_.push_back(fd);
    if (!connected_within(fd, 200)) return h;
  }
  return kq::make_error("the accept queue of a loopback listener did not fill");
}

HangingListener::HangingListener(HangingListener&& other) noexcept
    : listener_(other.listener_), fillers_(std::move(other.fillers_)), port_(other.port_) {
  // The source must give up its descriptors, or its destructor would close those now owned here.
  other.listener_ = -1;
  other.fillers_.clear();
}

HangingListener::~HangingListener() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string HangingListener::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

}  // namespace kq::fakes
