#pragma once
// Typed records: declare a record's members once, read it from JSON text or a Value, write it back.
//
//   struct Source { std::string name; std::string api; bool enabled = true; std::int32_t weight = 0; };
//   template <> struct kq::json::Shape<Source> {
//     static constexpr const char* name = "Source";            // errors say "struct Source"
//     static constexpr auto members = std::make_tuple(
//         kq::json::member("name", &Source::name),             // required
//         kq::json::member("api", &Source::api),
//         kq::json::member("enabled", &Source::enabled, true),  // optional, default true
//         kq::json::defaulted("weight", &Source::weight));      // optional, default value-initialised
//   };
//   kq::Result<Source> r = kq::json::read<Source>(text);       // strict, errors with line and column
//   kq::Result<Source> r2 = kq::json::from_value<Source>(value);
//   std::string out = kq::json::write_compact(kq::json::to_value(*r));
//
// Reading rules for a record: a JSON object (members in any order; members the record does not name
// are skipped; a named member given twice is refused; required members must be present) or a JSON
// array of the member values in declaration order, where only trailing members with a default may be
// left out and extra elements are refused. Records and arrays taken apart may nest kMaxDepth levels.
//
// Member types: bool (true/false only), std::string (strings only; null refused), floating point
// (any number), integers of any width (integers in range only; fractions and exponents refused),
// std::vector<T>, std::optional<T> (null = none), Value (anything, kept as read), records with a
// Shape, and any type with a Codec (enums and special forms):
//   template <> struct kq::json::Codec<Format> {
//     static kq::Result<Format> read(const kq::json::Value& v);   // error text without position
//     static kq::json::Value write(const Format& f);
//   };
// Writing produces an object with every member in declaration order; an empty optional is null.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "platform/result.h"

namespace kq::json {

// Specialise for a record type: `static constexpr const char* name` (or a std::string_view) and `static constexpr auto members`
// (a tuple of member(...) / defaulted(...)). A `static inline const auto members` works as well.
template <class T>
struct Shape {};

// Specialise for a type with its own JSON form: static read(const Value&) -> Result<T>, static write(const T&) -> Value.
template <class T>
struct Codec {};

namespace detail {
struct Required {};
struct ValueInit {};
}  // namespace detail

template <class C, class M, class D>
struct MemberDecl {
  const char* key;
  M C::*ptr;
  D fallback;  // detail::Required, detail::ValueInit, or the default value
};

// A required member.
template <class C, class M>
constexpr MemberDecl<C, M, detail::Required> member(const char* key, M C::*ptr) {
  return {key, ptr, {}};
}
// An optional member that takes `fallback` when missing.
template <class C, class M, class D>
constexpr MemberDecl<C, M, D> member(const char* key, M C::*ptr, D fallback) {
  return {key, ptr, fallback};
}
// An optional member that takes M{} (empty text, empty list, 0, false, none) when missing.
template <class C, class M>
constexpr MemberDecl<C, M, detail::ValueInit> defaulted(const char* key, M C::*ptr) {
  return {key, ptr, {}};
}

// Name lookup for enums written as strings; the refusal lists the names in table order:
// "unknown variant `Json`, expected one of `auto`, `JSON`, `json`".
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};
std::string unknown_variant_message(std::string_view got, const std::string_view* names, std::size_t count);

template <class E, std::size_t N>
Result<E> enum_from_name(std::string_view name, const std::array<EnumName<E>, N>& table) {
  for (const auto& entry : table)
    if (entry.name == name) return entry.value;
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return make_error(unknown_variant_message(name, names.data(), N));
}

// A Codec for an enum written as one of the names in `Table` (a constexpr std::array<EnumName<E>, N>):
//   inline constexpr std::array<kq::json::EnumName<Format>, 2> kFormatNames{{{"json", Format::json}, ...}};
//   template <> struct kq::json::Codec<Format> : kq::json::EnumCodec<Format, kFormatNames> {};
template <class E, const auto& Table>
struct EnumCodec {
  static Result<E> read(const Value& v);
  static Value write(const E& e) {
    for (const auto& entry : Table)
      if (entry.value == e) return Value(entry.name);
    return Value();
  }
};

// Texts shared by the readers (also useful in codecs).
std::string invalid_type_message(const Value& got, std::string_view expected);
std::string invalid_value_message(const Value& got, std::string_view expected);

namespace detail {

// Where reading failed: the message and the offset of the value it is about.
struct Failure {
  std::string message;
  std::uint32_t offset = kNoOffset;
};

template <class T>
concept HasCodec = requires(const Value& v, const T& t) {
  { Codec<T>::read(v) };
  { Codec<T>::write(t) };
};
template <class T>
concept HasShape = requires { Shape<T>::members; Shape<T>::name; };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

bool fail(Failure& f, const Value& at, std::string message);
bool enter_level(Failure& f, const Value& at, std::size_t& level);
bool read_bool(const Value& v, bool& out, Failure& f);
bool read_string(const Value& v, std::string& out, Failure& f);
bool read_double(const Value& v, double& out, Failure& f);
bool read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name, std::uint64_t& out, Failure& f);
bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out,
                 Failure& f);
bool read_any(const Value& v, std::size_t level, Value& out, Failure& f);
bool check_array(const Value& v, Failure& f);
std::string record_expected(std::string_view name);
std::string record_length_message(std::size_t got, std::string_view name, std::size_t required, std::size_t total);
std::string duplicate_message(std::string_view key);
std::string missing_message(std::string_view key);
std::string format_failure(const Failure& f, std::string_view text);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
bool read_item(const Value& v, std::size_t level, T& out, Failure& f);

template <class T>
constexpr auto& members_of() {
  return Shape<T>::members;
}

template <class T>
constexpr std::size_t member_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Shape<T>::members)>>;
}

template <class Decl>
constexpr bool is_required() {
  return std::is_same_v<std::remove_cvref_t<decltype(std::declval<Decl>().fallback)>, Required>;
}

template <class T, class Decl>
void apply_default(T& out, const Decl& decl) {
  using D = std::remove_cvref_t<decltype(decl.fallback)>;
  using M = std::remove_cvref_t<decltype(out.*(decl.ptr))>;
  if constexpr (std::is_same_v<D, ValueInit>) {
    out.*(decl.ptr) = M{};
  } else if constexpr (!std::is_same_v<D, Required>) {
    out.*(decl.ptr) = static_cast<M>(decl.fallback);
  }
}

template <class T, std::size_t... I>
bool read_record_member(std::size_t index, const Value& v, std::size_t level, T& out, Failure& f,
                        std::index_sequence<I...>) {
  bool ok = true;
  const auto& ms = members_of<T>();
  (void)((index == I ? (ok = read_item(v, level, out.*(std::get<I>(ms).ptr), f), true) : false) || ...);
  return ok;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> member_keys(std::index_sequence<I...>) {
  return {std::string_view(std::get<I>(members_of<T>()).key)...};
}

template <class T, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> member_required(std::index_sequence<I...>) {
  return {is_required<std::remove_cvref_t<decltype(std::get<I>(members_of<T>()))>>()...};
}

template <class T, std::size_t... I>
void apply_defaults(T& out, const std::array<bool, sizeof...(I)>& seen, std::index_sequence<I...>) {
  const auto& ms = members_of<T>();
  ((seen[I] ? void() : apply_default(out, std::get<I>(ms))), ...);
}

template <class T>
bool read_record(const Value& v, std::size_t level, T& out, Failure& f) {
  constexpr std::size_t n = member_count<T>();
  using Seq = std::make_index_sequence<n>;
  const std::string_view name = Shape<T>::name;
  if (!v.is_object() && !v.is_array()) return fail(f, v, invalid_type_message(v, record_expected(name)));
  if (!enter_level(f, v, level)) return false;
  const std::array<std::string_view, n> keys = member_keys<T>(Seq{});
  const std::array<bool, n> required = member_required<T>(Seq{});
  std::array<bool, n> seen{};
  if (v.is_array()) {
    const Array& items = v.as_array();
    std::size_t required_len = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (required[i]) required_len = i + 1;
    if (items.size() > n || items.size() < required_len)
      return fail(f, v, record_length_message(items.size(), name, required_len, n));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!read_record_member<T>(i, items[i], level, out, f, Seq{})) return false;
      seen[i] = true;
    }
  } else {
    for (const Member& m : v.as_object()) {
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i)
        if (keys[i] == m.key) {
          index = i;
          break;
        }
      if (index == n) continue;  // not ours: already checked as JSON, otherwise ignored
      if (seen[index]) return fail(f, m.value, duplicate_message(m.key));
      if (!read_record_member<T>(index, m.value, level, out, f, Seq{})) return false;
      seen[index] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (required[i] && !seen[i]) return fail(f, v, missing_message(keys[i]));
  }
  apply_defaults(out, seen, Seq{});
  return true;
}

template <class T>
bool read_item(const Value& v, std::size_t level, T& out, Failure& f) {
  if constexpr (HasCodec<T>) {
    Result<T> r = Codec<T>::read(v);
    if (!r) return fail(f, v, r.message());
    out = std::move(r).value();
    return true;
  } else if constexpr (HasShape<T>) {
    return read_record(v, level, out, f);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out, f);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out, f);
  } else if constexpr (std::is_same_v<T, Value>) {
    return read_any(v, level, out, f);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!read_double(v, d, f)) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t i = 0;
    if (!read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>(), i, f))
      return false;
    out = static_cast<T>(i);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t u = 0;
    if (!read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>(), u, f)) return false;
    out = static_cast<T>(u);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_item(v, level, inner, f)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (!check_array(v, f)) return false;
    if (!enter_level(f, v, level)) return false;
    const Array& items = v.as_array();
    T result;
    result.reserve(items.size());
    for (const Value& item : items) {
      typename T::value_type element{};
      if (!read_item(item, level, element, f)) return false;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "kq::json: no Shape or Codec for this type");
  }
}

template <class T>
Value write_item(const T& t);

template <class T, std::size_t... I>
Value write_record(const T& t, std::index_sequence<I...>) {
  const auto& ms = members_of<T>();
  Object obj;
  obj.reserve(sizeof...(I));
  (obj.push_back(Member{std::string(std::get<I>(ms).key), write_item(t.*(std::get<I>(ms).ptr))}), ...);
  return Value(std::move(obj));
}

template <class T>
Value write_item(const T& t) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::write(t);
  } else if constexpr (HasShape<T>) {
    return write_record(t, std::make_index_sequence<member_count<T>()>{});
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, Value>) {
    return Value(t);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(Number::from_double(static_cast<double>(t)));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(Number::from_signed(static_cast<std::int64_t>(t)));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(Number::from_unsigned(static_cast<std::uint64_t>(t)));
  } else if constexpr (IsOptional<T>::value) {
    return t ? write_item(*t) : Value();
  } else if constexpr (IsVector<T>::value) {
    Array items;
    items.reserve(t.size());
    for (const auto& element : t) items.push_back(write_item(element));
    return Value(std::move(items));
  } else {
    static_assert(sizeof(T) == 0, "kq::json: no Shape or Codec for this type");
  }
}

// Parse depth for typed reads: values the record skips may nest deeper than what it takes apart.
inline constexpr std::size_t kSkippedDepthLimit = std::numeric_limits<std::size_t>::max();

}  // namespace detail

// Reads a T from an already parsed value. Error texts carry line and column when `source_text` is
// the text the value was parsed from.
template <class T>
Result<T> from_value(const Value& v, std::string_view source_text = {}) {
  detail::Failure f;
  T out{};
  if (!detail::read_item(v, 0, out, f)) return make_error(detail::format_failure(f, source_text));
  return out;
}

// Reads a T from JSON text under the strict rules; any refusal refuses the whole text.
template <class T>
Result<T> read(std::string_view text) {
  Result<Value> parsed = parse(text, ParseOptions{detail::kSkippedDepthLimit});
  if (!parsed) return parsed.error();
  return from_value<T>(*parsed, text);
}

template <class T>
Value to_value(const T& t) {
  return detail::write_item(t);
}

template <class E, const auto& Table>
Result<E> EnumCodec<E, Table>::read(const Value& v) {
  if (!v.is_string()) return make_error(invalid_type_message(v, "a string"));
  return enum_from_name(v.as_string(), Table);
}

// Lenient list reading for remote replies: null is an empty list, an element that `read_one`
// refuses is dropped, and a list that had elements but kept none fails with "没有可解析的记录: " and
// the first element's refusal. Anything else but an array is refused.
template <class T, class ReadOne>
Result<std::vector<T>> read_lenient_list(const Value& v, ReadOne&& read_one) {
  std::vector<T> kept;
  if (v.is_null()) return kept;
  if (!v.is_array()) return make_error(invalid_type_message(v, "a sequence"));
  std::string first_error;
  for (const Value& item : v.as_array()) {
    Result<T> r = read_one(item);
    if (r) {
      kept.push_back(std::move(r).value());
    } else if (first_error.empty()) {
      first_error = r.message();
    }
  }
  if (kept.empty() && !v.as_array().empty()) return make_error("没有可解析的记录: " + first_error);
  return kept;
}

template <class T>
Result<std::vector<T>> read_lenient_list(const Value& v) {
  return read_lenient_list<T>(v, [](const Value& item) { return from_value<T>(item); });
}

}  // namespace kq::json
