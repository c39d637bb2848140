#include "shell/call_gate.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kq::shell::detail {
namespace {

struct Gate {
  std::mutex mutex;
  bool in_handler = true;
  bool delivered = false;
  std::optional<Reply> held;
  Responder::Sink deliver;

  // Called by the responder: hold the answer while the handler runs, else deliver it.
  void offer(Reply reply) {
    std::unique_lock lock(mutex);
    if (delivered) return;
    if (in_handler) {
      held = std::move(reply);
      return;
    }
    delivered = true;
    lock.unlock();
    deliver(std::move(reply));
  }

  // Called once the handler has returned.
  void close(bool known, const std::string& command) {
    std::unique_lock lock(mutex);
    in_handler = false;
    if (delivered) return;
    std::optional<Reply> reply = std::move(held);
    if (!known && (!reply || reply->from_shell)) {
      reply = Reply{Reply::Kind::message, not_found_message(command), true};
    }
    if (!reply) return;  // still owned by the handler; answered later
    delivered = true;
    lock.unlock();
    deliver(std::move(*reply));
  }
};

}  // namespace

void dispatch_call(const InvokeHandler& handler, std::string command, std::string args,
                   Responder::Sink deliver) {
  auto gate = std::make_shared<Gate>();
  gate->deliver = std::move(deliver);
  Responder responder(command, [gate](Reply reply) { gate->offer(std::move(reply)); });
  bool known = false;
  if (handler) {
    known = handler(CommandRequest{command, std::move(args), std::move(responder)});
  }
  gate->close(known, command);
}

}  // namespace kq::shell::detail
