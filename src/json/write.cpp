/*
 * Turns JSON values into text, compact or indented, by walking a stack of open containers. Scalars
 * are appended through format_number and append_quoted. A double is first split into its shortest
 * digits and a decimal exponent, then laid out in positional or exponent form. Both float
 * formatters deal with non-finite values and zero beforehand, because shortest_digits expects
 * neither.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kq::json {

namespace {

// Stands for d.ddd times ten to the exponent: 1500 is "15" with exponent 3, and 0.05 is "5" with
// exponent -2.
struct Digits {
  std::string digits;  // shortest significant digits, no point
  int exponent = 0;    // decimal exponent of the first digit
  bool negative = false;
};

// Shortest digits that read back to `d` (finite, non-zero), from the scientific form of to_chars.
Digits shortest_digits(double d) {
  // The shortest scientific form of a double needs at most 24 characters, as in
  // -2.2250738585072014e-308, so the conversion fits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  // The scientific form has an exponent even when it is zero, so the search succeeds: 1500 arrives
  // as 1.5e+03.
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.digits += c;
  std::string_view exp = s.substr(e + 1);
  const bool exp_negative = exp[0] == '-';
  // from_chars does not accept a leading plus, so the sign is removed here and applied afterwards.
  if (exp[0] == '+' || exp[0] == '-') exp.remove_prefix(1);
  int value = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), value);
  out.exponent = exp_negative ? -value : value;
  return out;
}

std::string positional(const Digits& g, bool keep_point_zero) {
  std::string out = g.negative ? "-" : "";
  const int len = static_cast<int>(g.digits.size());
  // Below one: exponent -2 puts one zero after the point, so "5" becomes 0.05.
  if (g.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.exponent - 1), '0');
    out += g.digits;
  } else if (len <= g.exponent + 1) {
    // Whole number: "15" with exponent 3 is padded with two zeros to 1500, and only this case can
    // take the ".0".
    out += g.digits;
    out.append(static_cast<std::size_t>(g.exponent + 1 - len), '0');
    if (keep_point_zero) out += ".0";
  } else {
    // The point falls inside the digits: "125" with exponent 1 splits after two digits into 12.5.
    out.append(g.digits, 0, static_cast<std::size_t>(g.exponent + 1));
    out += '.';
    out.append(g.digits, static_cast<std::size_t>(g.exponent + 1));
  }
  return out;
}

void append_indent(std::string& out, std::size_t level) {
  out += '\n';
  out.append(level * 2, ' ');
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::number: out += format_number(v.as_number()); break;
    case Kind::string: append_quoted(out, v.as_string()); break;
    case Kind::array:
    case Kind::object: break;
  }
}

// Call it only for arrays and objects; on another kind as_object throws. The writer keeps this by
// pushing nothing else.
std::size_t size_of(const Value& v) { return v.is_array() ? v.as_array().size() : v.as_object().size(); }

// One writer for both layouts; no recursion, so any depth that was read can be written.
std::string write(const Value& root, bool pretty) {
  std::string out;
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back({&v, 0});
    } else {
      append_scalar(out, v);
    }
  };
  // A scalar root is written here in full and leaves the stack empty, so the loop does not run.
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value& v = *top.v;
    const std::size_t n = size_of(v);
    if (top.next == n) {
      // The container is still on the stack, hence the minus one: in [1] the element is indented
      // one level and the bracket none. An empty container skips the break and stays [] or {}.
      if (pretty && n > 0) append_indent(out, stack.size() - 1);
      out += v.is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    if (pretty) append_indent(out, stack.size());
    const Value* child = nullptr;
    if (v.is_array()) {
      child = &v.as_array()[top.next];
    } else {
      const Member& m = v.as_object()[top.next];
      append_quoted(out, m.key);
      out += pretty ? ": " : ":";
      child = &m.value;
    }
    // Advanced before the child opens, so that the parent continues with the next child once the
    // child's frame is popped.
    ++top.next;
    open(*child);  // may grow the stack: `top` is not used after this
  }
  return out;
}

}  // namespace

std::string format_float(double d) {
  if (!std::isfinite(d)) return "null";
  // -0.0 also compares equal to 0, so the sign has to be read with signbit.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  const Digits g = shortest_digits(d);
  // 1e15 is still positional, 1000000000000000.0, while 1e16 becomes 1e+16.
  if (g.exponent >= -5 && g.exponent <= 15) return positional(g, true);
  std::string out = g.negative ? "-" : "";
  out += g.digits[0];
  if (g.digits.size() > 1) {
    out += '.';
    out.append(g.digits, 1);
  }
  out += g.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(g.exponent));
  return out;
}

std::string format_float_plain(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // With no exponent form to fall back on, the length grows with the magnitude: 1e300 takes 301
  // digits.
  return positional(shortest_digits(d), false);
}

std::string format_number(const Number& n) {
  // Enough for either integer kind: the longest u64 has 20 digits, and the lowest i64 has 19 and a
  // sign.
  char buf[32];
  switch (n.kind) {
    case NumberKind::unsigned_int: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.u);
      return std::string(buf, r.ptr);
    }
    case NumberKind::negative_int: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.i);
      return std::string(buf, r.ptr);
    }
    case NumberKind::floating: return format_float(n.d);
  }
  return "null";
}

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. Plain stretches are appended in one piece: for a"b the
  // quote at 1 flushes a, writes the escape and sets `run` to 2, and the final append adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string write_compact(const Value& v) { return write(v, false); }
std::string write_pretty(const Value& v) { return write(v, true); }

}  // namespace kq::json
