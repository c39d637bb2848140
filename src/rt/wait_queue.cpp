#include "rt/detail/wait_queue.h"

#include <algorithm>

namespace kq::rt::detail {

void WaitQueue::add_locked(std::shared_ptr<WaitNode> node) {
  // Nodes completed elsewhere (another queue, or cancelled) are pruned here so the list stays short.
  std::erase_if(nodes_, [](const std::shared_ptr<WaitNode>& n) { return n->fired(); });
  nodes_.push_back(std::move(node));
}

void WaitQueue::wake_all() {
  std::vector<std::shared_ptr<WaitNode>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(nodes_);
  }
  for (auto& n : woken) n->complete({});
}

}  // namespace kq::rt::detail
