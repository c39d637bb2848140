/*
 * Carries either a value or an Error as a return value. Callers test ok() or the bool conversion
 * first, then read the matching side. Status is the form for operations that have nothing to
 * return but can still fail.
 */
#pragma once
// Errors as values: every expected failure crosses a module boundary as a Result, never as an exception.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kq {

struct Error {
  std::string message;
  int code = 0;  // errno of the failed system call; 0 when the failure is not a system error
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }
inline Error make_error(std::string message, int code) { return Error{std::move(message), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return a plain T or an Error directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the Result holds an Error, so check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Valid only after a failure: on a success this throws, unlike Result<void>, which returns an
  // empty Error.
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }

  // Copies the stored value; the fallback is converted to T only on failure.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kq
