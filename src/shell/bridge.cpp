/*
 * Makes the page's half of the command bridge and reads back what that half posts. A random key is
 * written into the injected script, the script puts it into each envelope, and the receiving side
 * parses the envelope and compares the keys. The script and parse_envelope share one exact text
 * layout, so a change of order, spacing or names in one needs the same change in the other.
 */
#include "shell/bridge.h"

#include <cstdint>

#include "platform/random.h"
#include "platform/z85.h"
#include "shell/shell.h"
#include "text/text.h"

namespace kq::shell::detail {
namespace {

// Reads a JSON string at the front of `in` and removes it from `in`.
bool take_json_string(std::string_view& in, std::string& out) {
  // The view is shortened only on success; after a failure, out may hold the part decoded so far.
  if (in.empty() || in[0] != '"') return false;
  std::size_t i = 1;
  out.clear();
  auto hex4 = [&](std::size_t at, std::uint32_t& v) {
    if (at + 4 > in.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = in[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  };
  auto put_utf8 = [&](std::uint32_t cp) { text::append_utf8(out, static_cast<char32_t>(cp)); };
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      in.remove_prefix(i + 1);
      return true;
    }
    // JSON allows control characters in strings only as escapes. Bytes from 0x80 up are copied as
    // they are.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return false;
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(i, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          // Here i stands just past the first four digits, so the bounds test has to come before
          // in[i] and in[i + 1] are read.
          if (i + 2 > in.size() || in[i] != '\\' || in[i + 1] != 'u' || !hex4(i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(cp);
        break;
      }
      default: return false;
    }
  }
  return false;
}

bool take_literal(std::string_view& in, std::string_view literal) {
  if (!in.starts_with(literal)) return false;
  in.remove_prefix(literal.size());
  return true;
}

// A rough check that `text` is one whole JSON value: strings closed and brackets matched. The
// dispatcher's reader checks the rest.
bool balanced(std::string_view text) {
  std::string open;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') open += c;
    else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
      open.pop_back();
      // Nothing may follow the outermost bracket: {"a":1}x fails because the brace closes at index
      // 6 of 8 characters. A bare value such as null has no brackets and passes.
      if (open.empty() && i + 1 != text.size()) return false;
    }
  }
  return !in_string && open.empty();
}

}  // namespace

Result<std::string> make_invoke_key() {
  auto bytes = platform::random_bytes(16);
  if (!bytes) return bytes.error();
  return platform::z85_encode(*bytes);
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differing bits of all the bytes instead of stopping at the first mismatch.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<Envelope> parse_envelope(std::string_view body) {
  Envelope env;
  // Each step removes its part from the front. With {"key":"k","cmd":"c","args":{}} the rest is
  // {}}, whose last brace belongs to the envelope; two bytes are the least that leaves args
  // non-empty.
  if (!take_literal(body, "{\"key\":") || !take_json_string(body, env.key) ||
      !take_literal(body, ",\"cmd\":") || !take_json_string(body, env.command) ||
      !take_literal(body, ",\"args\":") || body.size() < 2 || body.back() != '}') {
    return make_error(std::string(kBadCallMessage));
  }
  body.remove_suffix(1);
  if (!balanced(body)) return make_error(std::string(kBadCallMessage));
  env.args.assign(body);
  return env;
}

// The script builds the envelope by joining strings, which fixes the layout the parser expects.
// Missing args become {}, and a value JSON cannot express becomes null. A non-2xx answer rejects
// the promise with its text; otherwise the content type decides between an ArrayBuffer and parsed
// JSON.
std::string bridge_script(std::string_view key) {
  // The key lives only in this closure; the page sees the frozen bridge object.
  std::string script = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__KQ_INTERNALS__')) return;
  var KEY = '@KEY@';
  var ENDPOINT = 'app://localhost/__ipc';
  var post = window.fetch.bind(window);
  function invoke(cmd, args) {
    var argsText;
    try {
      argsText = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    if (argsText === undefined) argsText = 'null';
    var body = '{"key":' + JSON.stringify(KEY) + ',"cmd":' + JSON.stringify(String(cmd)) +
        ',"args":' + argsText + '}';
    return post(ENDPOINT, {method: 'POST', body: body, cache: 'no-store',
                           headers: {'Content-Type': 'application/json'}})
      .then(function (r) {
        if (!r.ok) return r.text().then(function (t) { throw t; });
        var type = r.headers.get('Content-Type') || '';
        if (type.indexOf('application/octet-stream') === 0) return r.arrayBuffer();
        return r.text().then(function (t) { return JSON.parse(t); });
      }, function (e) { throw String(e && e.message || e); });
  }
  Object.defineProperty(window, '__KQ_INTERNALS__', {
    value: Object.freeze({invoke: invoke}), writable: false, enumerable: false, configurable: false
  });
})();
)JS";
  // The key goes into a single-quoted literal without escaping, which works because the Z85
  // alphabet has neither quotes nor backslashes.
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

}  // namespace kq::shell::detail
