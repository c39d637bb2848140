#pragma once
// Internal: the page-side bridge script, the per-run invoke key and the call envelope it posts.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kq::shell::detail {

// 16 bytes from the operating system's random source, as 20 Z85 characters.
Result<std::string> make_invoke_key();

// The script injected at document start into the app's own top frame.
std::string bridge_script(std::string_view key);

// What the bridge posts: {"key":"…","cmd":"…","args":ARGS} in exactly that layout.
struct Envelope {
  std::string key;
  std::string command;
  std::string args;  // the JSON text of args, untouched
};
Result<Envelope> parse_envelope(std::string_view body);

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b);

}  // namespace kq::shell::detail
