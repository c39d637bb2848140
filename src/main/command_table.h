#pragma once
// The command table: the 48 names the page may call, each with its mode and entry, and the
// dispatcher that hands a call to its entry.
#include <span>
#include <string_view>

#include "shell/shell.h"
#include "store/store.h"

namespace kq::main {

// Synchronous entries run inside the dispatcher on the UI thread; asynchronous ones are moved into a
// task of the shared run time, which reads the arguments, runs the body and answers.
enum class CommandMode { sync, async };

// What the commands work on. The program uses the process store; tests give their own.
struct CommandEnv {
  store::StateStore* store = nullptr;
};

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// The 48 commands in table order (the order dispatch compares them in).
std::span<const CommandInfo> command_table();

// Hands the request to the entry whose name equals `request.command` byte for byte and returns true;
// false when no name is equal (the request is then dropped unanswered, and the shell refuses it).
bool dispatch_command(shell::CommandRequest request, const CommandEnv& env);
// The same with the process store.
bool dispatch_command(shell::CommandRequest request);

// The shell's invoke handler: takes the request by value and dispatches it on the process store.
bool dispatch_command_once(shell::CommandRequest request);

// The text of a command whose subsystem is not in this build yet.
std::string not_available_message(std::string_view command);

}  // namespace kq::main
