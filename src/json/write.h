#pragma once
// JSON text writers. Non-ASCII text is written as it is; quotation mark, reverse solidus and control
// characters are escaped (\" \\ \n \r \t \b \f, others as \u00XX). Integers are plain decimal; floats
// use format_float. Non-finite floats, which JSON cannot hold, are written as null.
#include <string>

#include "json/value.h"

namespace kq::json {

// No spaces and no line breaks between tokens.
std::string write_compact(const Value& v);

// Two spaces of indentation per level, "key": value, empty arrays and objects as [] and {}.
std::string write_pretty(const Value& v);

// The JSON number form of a double: the shortest digits that read back to the same value,
// positional for decimal exponents -5..15 and always with a fraction there (1.0, 0.5, 1500.0),
// otherwise d.ddde±X (1e+16, 1.5e-6). Zero is 0.0 (-0.0).
std::string format_float(double d);

// Plain positional decimal of a double: shortest digits, never an exponent, never a zero fraction
// (3.0 → 3, 1e16 → 10000000000000000, 1.5e-6 → 0.0000015, -0.0 → -0).
std::string format_float_plain(double d);

// The number as JSON text: integers in decimal, floats by format_float.
std::string format_number(const Number& n);

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

}  // namespace kq::json
