#pragma once
// A JSON value as read: members keep their order (duplicates stay visible), numbers keep how they
// were written, and every value read from text remembers where it began.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kq::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// How a number was written: an integer that fits u64, a negative integer that fits i64, or anything
// else (fraction, exponent, or an integer beyond those ranges), held as a double.
enum class NumberKind : std::uint8_t { unsigned_int, negative_int, floating };

struct Number {
  NumberKind kind = NumberKind::unsigned_int;
  std::uint64_t u = 0;  // exact value when kind == unsigned_int
  std::int64_t i = 0;   // exact value when kind is unsigned_int (if it fits) or negative_int
  double d = 0.0;       // the value as a double, for every kind

  static Number from_unsigned(std::uint64_t v);
  static Number from_signed(std::int64_t v);  // non-negative values become unsigned_int
  static Number from_double(double v);
  bool is_integer() const { return kind != NumberKind::floating; }
  friend bool operator==(const Number& a, const Number& b);
};

class Value;
using Array = std::vector<Value>;

struct Member;
using Object = std::vector<Member>;

// Position of a value in the text it was read from: a byte offset; kNoOffset for built values.
inline constexpr std::uint32_t kNoOffset = 0xFFFFFFFFu;

class Value {
 public:
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(Number n);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  // Copies are made without recursion as well.
  Value(const Value& other);
  Value(Value&&) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept;
  // Tears nested arrays and objects down without recursion, so input depth cannot exhaust the stack.
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors: the caller checks the kind first (std::get semantics otherwise).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const;
  Object& as_object();

  // First member named `key` of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Levels of arrays and objects: 0 for a scalar, 1 for [] or {}, 2 for [[]]... (no recursion).
  std::size_t depth() const;

  std::uint32_t offset() const { return offset_; }
  void set_offset(std::uint32_t offset) { offset_ = offset; }

  // Structural equality (member order counts; positions do not; numbers compare kind and value).
  friend bool operator==(const Value& a, const Value& b);

 private:
  void release_children() noexcept;
  void copy_tree(const Value& from);

  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  std::uint32_t offset_ = kNoOffset;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

// Defined here, where Member is complete (the variant needs it).
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(int v) : data_(Number::from_signed(v)) {}
inline Value::Value(long v) : data_(Number::from_signed(v)) {}
inline Value::Value(long long v) : data_(Number::from_signed(v)) {}
inline Value::Value(unsigned v) : data_(Number::from_unsigned(v)) {}
inline Value::Value(unsigned long v) : data_(Number::from_unsigned(v)) {}
inline Value::Value(unsigned long long v) : data_(Number::from_unsigned(v)) {}
inline Value::Value(double v) : data_(Number::from_double(v)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(Value&&) noexcept = default;
inline const Object& Value::as_object() const { return std::get<Object>(data_); }
inline Object& Value::as_object() { return std::get<Object>(data_); }

// Short description of a value for error texts, e.g. `string "abc"`, `integer 5`, `null`, `array`.
std::string describe(const Value& v);

}  // namespace kq::json
