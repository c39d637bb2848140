/*
 * Turns JSON text into a Value tree in one forward pass, and converts byte offsets into the line
 * and column used in error texts. A Parser serves a single text: run() checks the size and first
 * bytes, reads one value, then accepts nothing but white space up to the end. The parsing methods
 * share the cursor p_ and report refusal by returning false, leaving reason and offset in the
 * error fields for run() to format. Open containers sit on an explicit stack, so deep nesting does
 * not deepen the call stack while parsing.
 */
#include "json/parse.h"

#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

#include "text/text.h"

namespace kq::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at p (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t len = 0;
  // These bounds apply to the second byte only. Narrowing them refuses overlong forms and code
  // points past U+10FFFF: E0 80 80 fails because 80 is below A0, and F4 90 80 80 because 90 is
  // above 8F.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. A stray
  // continuation byte (80 to BF) matches no branch and yields 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads of p[1] and later bytes, which could otherwise run past the end of a
  // truncated text.
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  Result<Value> run();

 private:
  struct Frame {
    Value* container;
  };

  bool fail(const char* what) { return fail_at(p_, what); }
  // Only the first failure is kept; a later call changes nothing. The constant false lets callers
  // refuse in a single return statement.
  bool fail_at(const char* where, const char* what) {
    if (error_.empty()) {
      error_ = what;
      error_offset_ = static_cast<std::size_t>(where - text_.data());
    }
    return false;
  }
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(p_ - text_.data()); }

  bool parse_value(Value& out);
  bool parse_scalar(Value& out);
  bool parse_literal(const char* word, std::size_t len);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  bool parse_number(Value& out);
  bool open_container(Value& out, std::vector<Frame>& stack);

  std::string_view text_;
  const char* p_;
  const char* end_;
  ParseOptions options_;
  std::string error_;
  std::size_t error_offset_ = 0;
};

Result<Value> Parser::run() {
  // Offsets are held in 32 bits and kNoOffset is reserved to mean none, so each position in an
  // accepted text must stay below it. here() relies on this for its narrowing cast.
  if (text_.size() >= kNoOffset) return make_error("JSON text too large");
  // Without this test the mark would still be refused, but as a plain "expected value" from
  // parse_scalar().
  if (text_.size() >= 3 && std::memcmp(text_.data(), "\xEF\xBB\xBF", 3) == 0) {
    fail("byte-order mark is not allowed");
    return make_error(error_ + position_suffix(text_, static_cast<std::uint32_t>(error_offset_)));
  }
  Value root;
  skip_space();
  bool ok = parse_value(root);
  if (ok) {
    skip_space();
    if (p_ != end_) ok = fail("trailing characters");
  }
  if (!ok) return make_error(error_ + position_suffix(text_, static_cast<std::uint32_t>(error_offset_)));
  return root;
}

// Arrays and objects are built in place with an explicit stack: a child is appended to its parent
// before it is filled, and the parent does not grow again until the child is complete.
bool Parser::parse_value(Value& root) {
  std::vector<Frame> stack;
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ != '[' && *p_ != '{') return parse_scalar(root);
  if (!open_container(root, stack)) return false;
  // Each turn either closes the innermost container or reads one element or member into it. For
  // [1,[2]] the turns are: store 1, open the inner array, store 2, close the inner array, close
  // the outer one.
  while (!stack.empty()) {
    // This refers to the Value and not to the Frame, so it stays valid when a push reallocates the
    // stack.
    Value& top = *stack.back().container;
    skip_space();
    if (p_ == end_) return fail(top.is_array() ? "EOF while parsing a list" : "EOF while parsing an object");
    Value* slot = nullptr;
    if (top.is_array()) {
      Array& items = top.as_array();
      if (*p_ == ']') {
        ++p_;
        stack.pop_back();
        continue;
      }
      // A comma is demanded only once an element exists. In [,1] the comma is therefore taken as
      // the start of a value and refused by parse_scalar().
      if (!items.empty()) {
        if (*p_ != ',') return fail("expected `,` or `]`");
        ++p_;
        skip_space();
        if (p_ == end_) return fail("EOF while parsing a list");
        if (*p_ == ']') return fail("trailing comma");
      }
      items.emplace_back();
      slot = &items.back();
    } else {
      Object& members = top.as_object();
      if (*p_ == '}') {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (!members.empty()) {
        if (*p_ != ',') return fail("expected `,` or `}`");
        ++p_;
        skip_space();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ == '}') return fail("trailing comma");
      }
      if (*p_ != '"') return fail("key must be a string");
      // Repeated keys become separate members in text order, with no comparison here.
      // read_record() is what refuses a repeat of a declared member.
      members.emplace_back();
      Member& m = members.back();
      if (!parse_string(m.key)) return false;
      skip_space();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      slot = &m.value;
    }
    skip_space();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '[' || *p_ == '{') {
      if (!open_container(*slot, stack)) return false;
    } else if (!parse_scalar(*slot)) {
      return false;
    }
  }
  return true;
}

bool Parser::open_container(Value& out, std::vector<Frame>& stack) {
  // The stack size is the number of containers already open: with a limit of 128, the 128th opens
  // at size 127 and the 129th is refused at size 128. A limit of 0 admits scalars only.
  if (stack.size() >= options_.max_depth) return fail("recursion limit exceeded");
  const std::uint32_t at = here();
  out = (*p_ == '[') ? Value(Array{}) : Value(Object{});
  out.set_offset(at);
  ++p_;
  stack.push_back({&out});
  return true;
}

// The caller must ensure p_ is before end_, since the first byte is read unchecked. A failure may
// still assign out, but run() then returns the error instead of the tree.
bool Parser::parse_scalar(Value& out) {
  const std::uint32_t at = here();
  bool ok = true;
  switch (*p_) {
    case '"': {
      std::string s;
      ok = parse_string(s);
      out = Value(std::move(s));
      break;
    }
    case 't':
      ok = parse_literal("true", 4);
      out = Value(true);
      break;
    case 'f':
      ok = parse_literal("false", 5);
      out = Value(false);
      break;
    case 'n':
      ok = parse_literal("null", 4);
      out = Value();
      break;
    default:
      // Only a minus sign or a digit can start a number, so +1 and .5 end as "expected value".
      if (*p_ == '-' || is_digit(*p_)) {
        ok = parse_number(out);
      } else {
        ok = fail("expected value");
      }
  }
  out.set_offset(at);
  return ok;
}

// Does not look past the word. In truex the literal succeeds and the x is refused afterwards, as
// trailing characters or as a missing separator.
bool Parser::parse_literal(const char* word, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != word[i]) return fail("expected value");
    ++p_;
  }
  return true;
}

// Expects p_ on the opening quote and appends the decoded text to out. Plain ASCII is copied in
// runs; quotes, backslashes, control characters and bytes from 0x80 up end a run and are handled
// one at a time.
bool Parser::parse_string(std::string& out) {
  ++p_;  // opening quote
  for (;;) {
    const char* run = p_;
    while (p_ != end_) {
      // The unsigned cast matters where char is signed: a byte such as 0xC3 would be negative
      // there and pass for a control character.
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
    } else if (c < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t len = utf8_sequence(u, reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) return fail("invalid UTF-8");
      out.append(p_, len);
      p_ += len;
    }
  }
}

bool Parser::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return fail("EOF while parsing a string");
    const int h = hex_digit(*p_);
    if (h < 0) return fail("invalid escape");
    out = (out << 4) | static_cast<std::uint32_t>(h);
    ++p_;
  }
  return true;
}

bool Parser::parse_escape(std::string& out) {
  // Kept so that surrogate errors point at the backslash of the first escape, not at where reading
  // stopped.
  const char* start = p_;
  ++p_;  // backslash
  if (p_ == end_) return fail("EOF while parsing a string");
  const char e = *p_++;
  switch (e) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_at(p_ - 1, "invalid escape");
  }
  std::uint32_t cp = 0;
  if (!parse_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(start, "lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The length test comes first because it guards both byte reads.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail_at(start, "unpaired surrogate in hex escape");
    p_ += 2;
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(start, "unpaired surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(out, cp);
  return true;
}

// Walks the JSON grammar by hand first, then converts the span from start to p_. The walk is
// needed because std::from_chars alone would accept forms JSON forbids, such as 01 or 1. with no
// digit after the point.
bool Parser::parse_number(Value& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail("EOF while parsing a value");
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return fail("invalid number");
  }
  const char* int_end = p_;
  bool integral = true;
  long leading_fraction_zeros = 0;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
    const char* frac = p_;
    while (p_ != end_ && *p_ == '0') ++p_;
    leading_fraction_zeros = p_ - frac;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  long exponent = 0;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    bool exp_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
    if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
    while (p_ != end_ && is_digit(*p_)) {
      // Growth stops at 100000 or above, so the value never exceeds 999999 and cannot overflow
      // however many digits follow. The remaining digits are still consumed.
      if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exponent = -exponent;
  }
  // Integers that fit 64 bits stay exact; larger ones, such as 18446744073709551616, fall through
  // to the double conversion. The text -0 becomes integer 0 here, while -0.0 keeps its sign as a
  // double.
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec == std::errc() && ptr == p_) {
        out = Value(Number::from_signed(v));
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec == std::errc() && ptr == p_) {
        out = Value(Number::from_unsigned(v));
        return true;
      }
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  // The same error code covers values too large and too small, and d is left unchanged, so the
  // digits must tell which it was.
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude decides between underflow (reads as zero) and overflow (refused).
    const bool zero_int = (int_end - int_start) == 1 && *int_start == '0';
    // Estimates the power of ten: 1e400 gives 1 + 400 = 401 and is refused, while 0.001e-400 gives
    // -2 - 400 = -402 and reads as zero.
    const long magnitude = (zero_int ? -leading_fraction_zeros : static_cast<long>(int_end - int_start)) + exponent;
    if (magnitude > 0) return fail_at(start, "number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p_) {
    return fail_at(start, "invalid number");
  }
  out = Value(Number::from_double(d));
  return true;
}

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options).run(); }

TextPosition position_of(std::string_view text, std::size_t offset) {
  TextPosition pos;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++pos.column;
    }
  }
  return pos;
}

std::string position_suffix(std::string_view text, std::uint32_t offset) {
  if (offset == kNoOffset) return {};
  const TextPosition pos = position_of(text, offset);
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

}  // namespace kq::json
