#pragma once
// The driver's line protocol: one request object a line in, one answer object a line out.
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/shell.h"

namespace kq::driver {

// {"id":ANY,"cmd":"name","args":{...}}; args may be left out ({} then) and id too (null then).
struct RequestLine {
  std::string id_json;    // the id as compact JSON text
  std::string command;
  std::string args_json;  // compact JSON text of args
};

// Fails for text that is not a JSON object or whose cmd is not a string; `id_json` of the error case
// is recovered by request_id_or_null.
Result<RequestLine> parse_request_line(std::string_view line);
// The id of a line that could not be read as a request: its id when the line is an object, else null.
std::string request_id_or_null(std::string_view line);

// {"id":…,"ok":…}, {"id":…,"err":"…"} or {"id":…,"bytes":"base64"}, without the line break.
std::string answer_line(std::string_view id_json, const shell::Reply& reply);
std::string error_line(std::string_view id_json, std::string_view message);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

}  // namespace kq::driver
