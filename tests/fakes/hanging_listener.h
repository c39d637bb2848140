#pragma once
// A loopback port where a TCP connect never completes, for connect time-out tests.
// Linux finishes the handshake in the kernel for any listening socket, so "never accept" alone is not
// enough: this listens with a backlog of 0 and fills the accept queue with its own connections; the
// kernel then drops further SYNs and a client's connect hangs until its own time-out.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kq::fakes {

class HangingListener {
 public:
  static kq::Result<HangingListener> create();
  ~HangingListener();
  HangingListener(HangingListener&& other) noexcept;
  HangingListener& operator=(HangingListener&&) = delete;
  HangingListener(const HangingListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& target = "/") const;  // "http://127.0.0.1:PORT/..."

 private:
  HangingListener() = default;
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace kq::fakes
