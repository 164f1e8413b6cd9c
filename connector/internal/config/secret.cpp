#include "connector/internal/config/secret.h"

#include <string.h>

#include <ostream>
#include <utility>

namespace config {

Secret::Secret(std::string value) : value_(std::move(value)) {}

Secret::Secret(const Secret& other) : value_(other.value_) {}

// A moved-from std::string may keep its characters in the small-string buffer, so the value is
// copied and the source wiped instead.
Secret::Secret(Secret&& other) noexcept : value_(other.value_) { other.Wipe(); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = other.value_;
    other.Wipe();
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() noexcept {
  explicit_bzero(value_.data(), value_.size());
  value_.clear();
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << "[REDACTED]"; }

}  // namespace config
