#pragma once
// The diagnostics probe: with KORVIDQELD_DIAG set, the page posts three snapshots of itself to a
// collector on 127.0.0.1:9920 shortly after start-up. It is the whole of the setup hook.
#include <chrono>
#include <memory>
#include <string_view>

#include "shell/shell.h"

namespace kq::main {

// The page script: one function expression called at once, leaving no names behind. It posts
// {href, ready, title, bodyLen, text, internals, invoke, bg} as JSON to http://127.0.0.1:9920/__diag
// and ignores every failure.
extern const std::string_view DIAG_PROBE_SCRIPT;

inline constexpr const char* kDiagVariable = "KORVIDQELD_DIAG";

struct DiagTiming {
  std::chrono::milliseconds first_delay{3000};  // before the first evaluation
  std::chrono::milliseconds interval{2000};     // after each of the three evaluations
};

// The setup hook: when KORVIDQELD_DIAG is set (to any valid text, the empty one included) and the
// window "main" exists, starts a detached thread running run_diag_probe. Ends the process abnormally
// when that thread cannot be started.
void setup_app(shell::Shell& shell);
void setup_app(shell::Shell& shell, DiagTiming timing);

// The thread's body: waits, then hands DIAG_PROBE_SCRIPT to the window three times; failed hand-overs
// (the window is gone) are ignored.
void run_diag_probe(std::shared_ptr<shell::Window> window, DiagTiming timing = {});

}  // namespace kq::main
