#include "pkg/core/secret.h"

#include <openssl/crypto.h>

#include <utility>

#include "pkg/core/held_secrets.h"

namespace core {

Secret::Secret(std::string value) : value_(std::move(value)) {
  WipeString(value);
  try {
    held_ = HoldValue(value_);
  } catch (...) {
    WipeString(value_);
    throw;
  }
}

Secret::Secret(const Secret& other) : value_(other.value_), held_(other.held_) {
  if (held_ != nullptr) ShareHeldValue(held_);
}

// The string's move takes the other's buffer or copies a short value into this one's: nothing
// is allocated. What the other keeps of a short value is wiped.
Secret::Secret(Secret&& other) noexcept
    : value_(std::move(other.value_)), held_(std::exchange(other.held_, nullptr)) {
  WipeString(other.value_);
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    std::string copy = other.value_;  // may throw: before anything of this one changes
    Wipe();
    value_.swap(copy);
    held_ = other.held_;
    if (held_ != nullptr) ShareHeldValue(held_);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    held_ = std::exchange(other.held_, nullptr);
    WipeString(other.value_);
  }
  return *this;
}

void Secret::Wipe() noexcept {
  if (held_ != nullptr) DropHeldValue(std::exchange(held_, nullptr));
  WipeString(value_);
}

void Secret::WipeString(std::string& s) noexcept {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

bool operator==(const Secret& a, const Secret& b) {
  const std::string& x = a.value_;
  const std::string& y = b.value_;
  if (x.size() != y.size()) return false;
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace core
