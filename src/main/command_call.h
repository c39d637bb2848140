#pragma once
// Internal to the command table: one call as its entry sees it, with the arguments read by key
// under the table's type rules and the one answer of the call.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/record.h"
#include "json/value.h"
#include "main/command_table.h"
#include "platform/result.h"
#include "shell/shell.h"

namespace kq::main {

namespace arg_rules {
template <class T>
struct IsOptionalArg : std::false_type {};
template <class T>
struct IsOptionalArg<std::optional<T>> : std::true_type {};
}  // namespace arg_rules

class CommandCall {
 public:
  // Parses the arguments; text that is not a JSON object has none of the keys.
  CommandCall(shell::CommandRequest request, const CommandEnv& env);
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;

  const std::string& command() const { return request_.command; }
  store::StateStore& store() const { return *env_.store; }

  // Reads the argument `key` as T; std::optional<U> marks an optional argument (absent or null is
  // none). A refusal answers the shell's invalid-arguments message naming the key and the command.
  // A key given twice is ambiguous and refused.
  template <class T>
  std::optional<T> arg(std::string_view key) {
    if (given_twice(key)) return refuse(key);
    const json::Value* v = args_.find(key);
    if constexpr (arg_rules::IsOptionalArg<T>::value) {
      if (!v) return T{};
    }
    if (!v) return refuse(key);
    Result<T> read = json::from_value<T>(*v);
    if (!read) return refuse(key);
    return std::move(read).value();
  }

  // Reads several arguments in the order given; the first refusal ends the reading.
  template <class... T>
  std::optional<std::tuple<T...>> args(std::array<std::string_view, sizeof...(T)> keys) {
    return read_in_order<T...>(keys, std::index_sequence_for<T...>{});
  }

  void answer_json(std::string json_text) { request_.responder.json(std::move(json_text)); }
  void answer_value(const json::Value& value);
  void answer_null() { answer_json("null"); }
  void answer_text(std::string_view text);  // as a JSON string
  void answer_message(std::string text) { request_.responder.message(std::move(text)); }
  void answer_bytes(std::string data) { request_.responder.bytes(std::move(data)); }
  void answer_status(const Status& status);  // null, or the failure's message
  void answer_not_available() { answer_message(not_available_message(command())); }

 private:
  std::nullopt_t refuse(std::string_view key);
  bool given_twice(std::string_view key) const;

  template <class... T, std::size_t... I>
  std::optional<std::tuple<T...>> read_in_order(const std::array<std::string_view, sizeof...(T)>& keys,
                                                std::index_sequence<I...>) {
    std::tuple<std::optional<T>...> slots;
    const bool all = ((std::get<I>(slots) = arg<T>(keys[I]), std::get<I>(slots).has_value()) && ...);
    if (!all) return std::nullopt;
    return std::tuple<T...>(std::move(*std::get<I>(slots))...);
  }

  shell::CommandRequest request_;
  CommandEnv env_;
  json::Value args_;
};

}  // namespace kq::main
