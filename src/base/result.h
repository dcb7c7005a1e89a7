#ifndef KIV_BASE_RESULT_H_
#define KIV_BASE_RESULT_H_

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace kiv::base {

// A value of type T or the Error that prevented it. Operations that yield no
// value return a plain Error instead.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit on purpose, so `return value;` and `return err;` both read
  // naturally in functions returning Result<T>.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(state_) && "Result built from no error");
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error, or none when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or fallback when there is an error.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kiv::base

// Returns the error of expr from the enclosing function when there is one.
#define KIV_RETURN_IF_ERROR(expr)                     \
  do {                                                \
    if (::kiv::base::Error kiv_err_ = (expr)) {       \
      return kiv_err_;                                \
    }                                                 \
  } while (0)

#define KIV_CONCAT_INNER_(a, b) a##b
#define KIV_CONCAT_(a, b) KIV_CONCAT_INNER_(a, b)

// Declares or assigns lhs from the Result expr, returning its error from the
// enclosing function when there is one: KIV_ASSIGN_OR_RETURN(auto conn, Dial(...));
#define KIV_ASSIGN_OR_RETURN(lhs, expr) \
  KIV_ASSIGN_OR_RETURN_IMPL_(KIV_CONCAT_(kiv_result_, __LINE__), lhs, expr)
#define KIV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()

#endif  // KIV_BASE_RESULT_H_
