// The routing key of the event bus: a run-time type, an identity value, or neither.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace eventbus {

// The readable name of a run-time type ("events::EventTenantProvisioned").
std::string TypeName(const std::type_info& type);

namespace detail {

// An identity value of any comparable type. Two identities are equal only when their types
// and their values are equal, so an enum value 0 and a plain integer 0 differ.
class Identity {
 public:
  virtual ~Identity() = default;
  virtual std::type_index type() const = 0;
  virtual bool Equals(const Identity& other) const = 0;
  virtual std::size_t Hash() const = 0;
  virtual std::string Format() const = 0;
};

template <class T>
class IdentityOf final : public Identity {
 public:
  explicit IdentityOf(T value) : value_(std::move(value)) {}
  std::type_index type() const override { return typeid(T); }
  bool Equals(const Identity& other) const override {
    return other.type() == type() && static_cast<const IdentityOf&>(other).value_ == value_;
  }
  std::size_t Hash() const override { return std::hash<T>{}(value_); }
  std::string Format() const override {
    if constexpr (requires(const T& v) {
                    { v.String() } -> std::convertible_to<std::string>;
                  }) {
      return value_.String();
    } else if constexpr (requires(const T& v) {
                           { String(v) } -> std::convertible_to<std::string>;
                         }) {
      return String(value_);
    } else if constexpr (std::is_enum_v<T>) {
      return fmt::format("{}", static_cast<std::underlying_type_t<T>>(value_));
    } else if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", value_);
    } else {
      return TypeName(typeid(T));
    }
  }

 private:
  T value_;
};

}  // namespace detail

// Type: the key under which events are routed. Two keys are equal when both their run-time
// types and their identities are equal.
class Type {
 public:
  // The empty key: no run-time type, no identity.
  Type() = default;

  // The key of a record routed by its run-time type.
  static Type Of(const std::type_info& type) {
    Type t;
    t.reflect_type_ = std::type_index(type);
    return t;
  }

  // The key with `identity` as its identity and no run-time type.
  template <class T>
  requires std::equality_comparable<T>
  static Type WithIdentity(T identity) {
    Type t;
    t.identity_ = std::make_shared<const detail::IdentityOf<T>>(std::move(identity));
    return t;
  }

  // The identity (formatted like a value is printed) when set, else the run-time type's name.
  std::string String() const;

  std::size_t Hash() const;
  friend bool operator==(const Type& a, const Type& b);

 private:
  std::optional<std::type_index> reflect_type_;
  std::shared_ptr<const detail::Identity> identity_;
};

}  // namespace eventbus

template <>
struct std::hash<eventbus::Type> {
  std::size_t operator()(const eventbus::Type& t) const noexcept { return t.Hash(); }
};
