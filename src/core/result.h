// Errors are values: a Result holds either a value or one plain sentence of error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lw {

struct Error {
  std::string message;
};

// Makes an error value: `return fail("Use at least 8 characters.");`
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

  // Wraps the error as "step: cause" on its way up.
  Result context(std::string_view step) && {
    if (ok()) return std::move(*this);
    return Error{std::string(step) + ": " + error()};
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

  Result context(std::string_view step) && {
    if (ok()) return {};
    return Error{std::string(step) + ": " + error_};
  }

 private:
  std::string error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace lw

// Returns the error of `expr` from the enclosing function, which must return a Result.
#define LW_TRY(expr)                                          \
  do {                                                        \
    auto lw_try_result_ = (expr);                             \
    if (!lw_try_result_) return std::move(lw_try_result_).take_error(); \
  } while (0)

#define LW_CONCAT_INNER(a, b) a##b
#define LW_CONCAT(a, b) LW_CONCAT_INNER(a, b)

// `LW_TRY_ASSIGN(auto x, make_x());` declares x from the value or returns the error.
#define LW_TRY_ASSIGN(decl, expr) LW_TRY_ASSIGN_IMPL(LW_CONCAT(lw_try_, __LINE__), decl, expr)
#define LW_TRY_ASSIGN_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                                   \
  if (!tmp) return std::move(tmp).take_error();        \
  decl = std::move(tmp).value()
