// Result<T>: a value or an error. Operations without a value return core::Error.
#pragma once

#include <cassert>
#include <stdexcept>
#include <utility>
#include <variant>

#include "pkg/core/error.h"

namespace core {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT: implicit by design
    if (!std::get<1>(v_)) throw std::logic_error("Result constructed from an empty error");
  }

  bool ok() const { return v_.index() == 0; }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  T& checked() {
    if (!ok()) throw std::logic_error("Result has no value: " + std::get<1>(v_).text());
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

// Prints a result in test failure messages as its error ("no error" when it holds a value).
template <class T>
void PrintTo(const Result<T>& res, std::ostream* os) {
  PrintTo(res.error(), os);
}

}  // namespace core
