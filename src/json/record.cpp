/*
 * Supplies the non-template half of the typed reader: the checks for basic kinds, the nesting
 * checks and the refusal texts that the templates in record.h call. A reader writes its output
 * only on success; on refusal it stores the message and the offset of the offending value in the
 * Failure that from_value() passes down through the whole read. format_failure() adds the position
 * at the end.
 */
#include "json/record.h"

#include "json/write.h"

namespace kq::json {

std::string invalid_type_message(const Value& got, std::string_view expected) {
  return "invalid type: " + describe(got) + ", expected " + std::string(expected);
}

std::string invalid_value_message(const Value& got, std::string_view expected) {
  return "invalid value: " + describe(got) + ", expected " + std::string(expected);
}

std::string unknown_variant_message(std::string_view got, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant ";
  // The name comes from the input, so quoting stops above 64 bytes to keep the message short.
  if (got.size() <= 64) {
    out += '`';
    out += got;
    out += '`';
  } else {
    out += "(a long text)";
  }
  out += ", expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

namespace detail {

// Overwrites whatever f held, unlike Parser::fail_at(). Callers must therefore return as soon as
// they see false.
bool fail(Failure& f, const Value& at, std::string message) {
  f.message = std::move(message);
  f.offset = at.offset();
  return false;
}

// Increments the caller's own copy of level, which read_record() and read_item() take by value, so
// siblings start from the same level. A top-level record enters level 1; level 129 is refused.
bool enter_level(Failure& f, const Value& at, std::size_t& level) {
  if (++level > kMaxDepth) return fail(f, at, "recursion limit exceeded");
  return true;
}

bool read_bool(const Value& v, bool& out, Failure& f) {
  if (!v.is_bool()) return fail(f, v, invalid_type_message(v, "a boolean"));
  out = v.as_bool();
  return true;
}

bool read_string(const Value& v, std::string& out, Failure& f) {
  if (!v.is_string()) return fail(f, v, invalid_type_message(v, "a string"));
  out = v.as_string();
  return true;
}

bool read_double(const Value& v, double& out, Failure& f) {
  if (!v.is_number()) return fail(f, v, invalid_type_message(v, "f64"));
  // Integers are accepted too, so d must be filled for each number kind.
  out = v.as_number().d;
  return true;
}

bool read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name, std::uint64_t& out, Failure& f) {
  // The kind is tested before the range: for a u8, 1.0 is an invalid type although it is whole,
  // while 300 and -1 are invalid values.
  if (!v.is_number() || v.as_number().kind == NumberKind::floating) return fail(f, v, invalid_type_message(v, type_name));
  const Number& n = v.as_number();
  if (n.kind == NumberKind::negative_int || n.u > max) return fail(f, v, invalid_value_message(v, type_name));
  out = n.u;
  return true;
}

bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out,
                 Failure& f) {
  if (!v.is_number() || v.as_number().kind == NumberKind::floating) return fail(f, v, invalid_type_message(v, type_name));
  const Number& n = v.as_number();
  // Non-negative numbers are compared through u, because those above the signed 64-bit range have
  // no true value in i. For an i8, -129 and 128 are refused, -128 and 127 accepted.
  const bool fits = n.kind == NumberKind::negative_int
                        ? n.i >= min
                        : n.u <= static_cast<std::uint64_t>(max);
  if (!fits) return fail(f, v, invalid_value_message(v, type_name));
  out = n.i;
  return true;
}

bool read_any(const Value& v, std::size_t level, Value& out, Failure& f) {
  // Adds the levels already entered to those inside v, so at level 2 a depth of 126 passes and 127
  // does not. read() parses without a practical nesting limit, which leaves this check to bound
  // values kept whole.
  if (level + v.depth() > kMaxDepth) return fail(f, v, "recursion limit exceeded");
  out = v;
  return true;
}

bool check_array(const Value& v, Failure& f) {
  if (!v.is_array()) return fail(f, v, invalid_type_message(v, "a sequence"));
  return true;
}

std::string record_expected(std::string_view name) { return "struct " + std::string(name); }

// In read_record(), required is the position of the last required member, not a count: if only the
// third of four is required, the text says "3 to 4 elements".
std::string record_length_message(std::size_t got, std::string_view name, std::size_t required, std::size_t total) {
  std::string expected = record_expected(name) + " with ";
  if (required == total) {
    expected += std::to_string(total) + (total == 1 ? " element" : " elements");
  } else {
    expected += std::to_string(required) + " to " + std::to_string(total) + " elements";
  }
  return "invalid length " + std::to_string(got) + ", expected " + expected;
}

std::string duplicate_message(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_message(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string format_failure(const Failure& f, std::string_view text) {
  if (text.empty()) return f.message;  // no source text: the offsets cannot be placed
  return f.message + position_suffix(text, f.offset);
}

}  // namespace detail

}  // namespace kq::json
