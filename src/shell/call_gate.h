#pragma once
// Internal: hands one call to the invoke handler and makes sure it is answered exactly once.
#include <string>

#include "shell/shell.h"

namespace kq::shell::detail {

// Answers given while the handler runs are held until it returns, so that a request the handler
// drops because it does not know the command is answered with the not-found refusal instead of the
// dropped one. `deliver` is called exactly once, on whatever thread answered.
void dispatch_call(const InvokeHandler& handler, std::string command, std::string args,
                   Responder::Sink deliver);

}  // namespace kq::shell::detail
