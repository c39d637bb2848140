/*
 * Parses request lines and builds answer lines. The id is turned back into compact JSON text at
 * once and spliced into the answer in that form, so an id of any kind returns with its value. When
 * parsing fails the result carries only a message, and the caller gets the id through
 * request_id_or_null before calling error_line.
 */
#include "request_line.h"

#include "json/parse.h"
#include "json/write.h"

namespace kq::driver {

Result<RequestLine> parse_request_line(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed) return make_error("请求不是有效的 JSON: " + parsed.message());
  if (!parsed->is_object()) return make_error("请求应为 JSON 对象");
  RequestLine request;
  const json::Value* id = parsed->find("id");
  request.id_json = id ? json::write_compact(*id) : "null";
  const json::Value* cmd = parsed->find("cmd");
  // A missing member and one of another type are refused alike, since as_string is meant for
  // strings.
  if (!cmd || !cmd->is_string()) return make_error("请求缺少字符串 cmd");
  request.command = cmd->as_string();
  const json::Value* args = parsed->find("args");
  // Only a missing args gives "{}"; an explicit null is passed on as "null".
  request.args_json = args ? json::write_compact(*args) : "{}";
  return request;
}

// Parses the line a second time. For {"id":7} the request fails for want of cmd, yet this still
// gives "7".
std::string request_id_or_null(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return "null";
  const json::Value* id = parsed->find("id");
  return id ? json::write_compact(*id) : "null";
}

namespace {
// Nothing is escaped here, so id_json and value_json must already be valid JSON. Plain text has to
// go through quoted first.
std::string line_with(std::string_view id_json, std::string_view member, std::string_view value_json) {
  std::string out = "{\"id\":";
  out += id_json;
  out += ",\"";
  out += member;
  out += "\":";
  out += value_json;
  out += '}';
  return out;
}

// Base64 text needs no JSON escaping: it goes between the quotes as it is.
std::string bytes_line(std::string_view id_json, std::string_view bytes) {
  std::string out;
  out.reserve(id_json.size() + 16 + (bytes.size() + 2) / 3 * 4);
  out += "{\"id\":";
  out += id_json;
  out += ",\"bytes\":\"";
  append_base64(out, bytes);
  out += "\"}";
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}
}  // namespace

std::string answer_line(std::string_view id_json, const shell::Reply& reply) {
  switch (reply.kind) {
    case shell::Reply::Kind::json:
      return line_with(id_json, "ok", reply.body);
    case shell::Reply::Kind::bytes:
      return bytes_line(id_json, reply.body);
    case shell::Reply::Kind::message:
      break;
  }
  // Reached for messages; standing after the switch, it also gives every path a return value.
  return error_line(id_json, reply.body);
}

std::string error_line(std::string_view id_json, std::string_view message) {
  return line_with(id_json, "err", quoted(message));
}

std::string base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

// Writes into storage sized once: a fragment's answer is megabytes, and one append per character
// made the driver, not the backend, the slowest step of serving it.
void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // The size is rounded up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  // Read as unsigned, because a negative char would spread its sign over the neighbouring bits
  // when shifted.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four indexes of 6 bits: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and "=" fills the group: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    unsigned v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

}  // namespace kq::driver
