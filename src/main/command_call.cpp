/*
 * Parses the arguments of a call once, up front, and turns outcomes into JSON or message answers
 * through the request's responder.
 */
#include "main/command_call.h"

#include "json/parse.h"
#include "json/write.h"

namespace kq::main {

namespace {
// Unparsable text and non-objects such as [1] become an empty object, so as_object and find always
// have an object to work on.
json::Value parse_args(const std::string& text) {
  Result<json::Value> parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return json::Value(json::Object{});
  return std::move(parsed).value();
}
}  // namespace

// args_ reads the member request_, not the moved-from parameter, so request_ must stay declared
// before it.
CommandCall::CommandCall(shell::CommandRequest request, const CommandEnv& env)
    : request_(std::move(request)), env_(env), args_(parse_args(request_.args)) {}

void CommandCall::answer_value(const json::Value& value) { answer_json(json::write_compact(value)); }

void CommandCall::answer_text(std::string_view text) { answer_value(json::Value(text)); }

void CommandCall::answer_status(const Status& status) {
  if (status) {
    answer_null();
  } else {
    answer_message(status.message());
  }
}

bool CommandCall::given_twice(std::string_view key) const {
  int seen = 0;
  for (const json::Member& m : args_.as_object())
    if (m.key == key && ++seen > 1) return true;
  return false;
}

std::nullopt_t CommandCall::refuse(std::string_view key) {
  answer_message(shell::invalid_args_message(command(), key));
  return std::nullopt;
}

}  // namespace kq::main
