#pragma once
// The JSON form of the state records: state.json, the answer of get_state and the records in command
// arguments all use it. Reading is strict (see the reader rules of src/json); writing is compact, members
// in declaration order, every member always written.
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store/model.h"

namespace kq::store {

// Reads a whole document as an AppState; any refusal refuses the whole document. The error text is the
// JSON reader's and names the refused record ("struct AppState", "struct Source", ...).
Result<AppState> parse_state(std::string_view text);

// The compact one-line form, without byte-order mark or trailing line break.
std::string write_state(const AppState& state);

}  // namespace kq::store
