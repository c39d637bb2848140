/*
 * Builds the refusal texts and implements the single-use responder and the process exit. A
 * non-empty sink marks a call as still open, so answering, dropping and moving all work by taking
 * the sink away.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace kq::shell {

std::string not_found_message(std::string_view command) {
  return "未知命令：" + std::string(command);
}

std::string dropped_message(std::string_view command) {
  return "命令 " + std::string(command) + " 未作应答";
}

std::string invalid_args_message(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 无效";
}

Responder::Responder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    drop();
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() { drop(); }

void Responder::bytes(std::span<const std::uint8_t> data) {
  answer(Reply::bytes(std::string(reinterpret_cast<const char*>(data.data()), data.size())));
}

void Responder::answer(Reply reply) {
  if (!sink_) return;
  // Emptied before the call, so a sink that reaches back into this responder finds it answered.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
}

void Responder::drop() {
  if (!sink_) return;
  answer(Reply{Reply::Kind::message, dropped_message(command_), true});
}

void exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace kq::shell
