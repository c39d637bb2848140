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
  if (!cmd || !cmd->is_string()) return make_error("请求缺少字符串 cmd");
  request.command = cmd->as_string();
  const json::Value* args = parsed->find("args");
  request.args_json = args ? json::write_compact(*args) : "{}";
  return request;
}

std::string request_id_or_null(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return "null";
  const json::Value* id = parsed->find("id");
  return id ? json::write_compact(*id) : "null";
}

namespace {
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
      return line_with(id_json, "bytes", quoted(base64(reply.body)));
    case shell::Reply::Kind::message:
      break;
  }
  return error_line(id_json, reply.body);
}

std::string error_line(std::string_view id_json, std::string_view message) {
  return line_with(id_json, "err", quoted(message));
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kq::driver
