// A value that may be absent. Printed (fmt) as its content with the same format specifier, or as
// "<none>" whatever the specifier when unset.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace optional {

template <class T>
class Value {
 public:
  Value() = default;
  explicit Value(T v) : value_(std::move(v)), valid_(true) {}

  bool Valid() const { return valid_; }
  // The content (a default T when unset).
  const T& Get() const { return value_; }
  void Set(T v) {
    value_ = std::move(v);
    valid_ = true;
  }
  // Unset and cleared.
  void Reset() {
    value_ = T{};
    valid_ = false;
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  T value_{};
  bool valid_ = false;
};

// Unset for nullptr; otherwise set to `map(*ptr)`.
template <class T, class F>
auto MapFromPtr(const T* ptr, F map) -> Value<decltype(map(*ptr))> {
  using U = decltype(map(*ptr));
  if (ptr == nullptr) return Value<U>();
  return Value<U>(map(*ptr));
}

}  // namespace optional

template <class T>
struct fmt::formatter<optional::Value<T>> : fmt::formatter<T> {
  template <class Ctx>
  auto format(const optional::Value<T>& v, Ctx& ctx) const {
    if (!v.Valid()) {
      constexpr std::string_view kNone = "<none>";
      return std::copy(kNone.begin(), kNone.end(), ctx.out());
    }
    return fmt::formatter<T>::format(v.Get(), ctx);
  }
};
