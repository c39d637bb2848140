#pragma once
// Start-up and shutdown shared by the program and the command driver.
#include <functional>
#include <string>

#include "main/app_config.h"
#include "shell/shell.h"
#include "store/store.h"

namespace kq::main {

// Everything before the application is built: the segment-store sweep, the state loaded into the
// store with its history normalised, the data folder, the class-name words from the settings.
void prepare_process(store::StateStore& store);

// Ends every segment session: called when the window is destroyed and by update_apply.
void end_segment_sessions();

// Asks the shell given to attach_app to end the event loop with this status (any thread); without one
// the process ends at once with it.
void request_app_exit(int status);

// The window-event listener: the destruction of a window ends every segment session.
void handle_window_event(const std::string& label);

// The context built on the context thread; on failure writes "启动失败: …" to the standard error
// stream and ends the process abnormally.
AppContext build_context_or_abort();
AppContext build_context_or_abort(const std::function<Result<AppContext>()>& build);

// Attaches the dispatcher, the setup hook and the window-event listener to the shell.
void attach_app(shell::Shell& shell);

// Runs the event loop to its end and leaves the process with its status. A window that cannot be
// created ends the process abnormally with the shell's report.
[[noreturn]] void run_until_end(shell::Shell& shell);

}  // namespace kq::main
