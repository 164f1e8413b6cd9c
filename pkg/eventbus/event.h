// Event: any value published on the bus, with the routing key it was given when it was made.
#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "pkg/eventbus/type.h"
#include "pkg/eventbus/type_provider.h"

namespace eventbus {

class Event {
 public:
  // The empty event: no value, and the key with both fields empty.
  Event() = default;

  // An event holding a copy of `value`. A record that is a TypeProvider is routed by the key
  // it returns; any other value by its run-time type.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Event>)
      Event(T&& value)  // NOLINT(google-explicit-constructor): any value is an event
      : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))),
        type_(&typeid(std::decay_t<T>)) {
    using V = std::decay_t<T>;
    if constexpr (std::is_base_of_v<TypeProvider, V>) {
      key_ = static_cast<const TypeProvider&>(*static_cast<const V*>(value_.get())).EventType();
    } else {
      key_ = Type::Of(typeid(V));
    }
  }

  bool empty() const { return value_ == nullptr; }
  const Type& key() const { return key_; }

  // The held value when it is exactly a T, else nullptr.
  template <class T>
  const T* As() const {
    if (!value_ || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
  Type key_;
};

// Raised when an event delivered under the key of T is not a T: two record types share a key.
[[noreturn]] void ThrowMisrouted(const Type& key, const std::type_info& expected);

// The routing key of an event.
inline Type TypeOf(const Event& event) { return event.key(); }

// The routing key of a record type, without a value: the key of its zero value.
template <class T>
Type TypeFor() {
  if constexpr (std::is_base_of_v<TypeProvider, T>) {
    return static_cast<const TypeProvider&>(T{}).EventType();
  } else {
    return Type::Of(typeid(T));
  }
}

}  // namespace eventbus
