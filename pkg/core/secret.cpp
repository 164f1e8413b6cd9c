#include "pkg/core/secret.h"

#include <openssl/crypto.h>

#include <map>
#include <mutex>

namespace core {

namespace {

// The values held by the Secrets of the process, each with the number of Secrets holding it;
// longest first, so that a value that contains another is masked whole.
struct LongestFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};

struct HeldValues {
  std::mutex mu;
  std::map<std::string, int64_t, LongestFirst> count;
};

// Never destroyed: Secrets of static storage are dropped after any function-local static.
HeldValues& Held() {
  static auto* held = new HeldValues();
  return *held;
}

}  // namespace

void Secret::Hold() {
  if (value_.size() < kMinHeldMasked) return;
  HeldValues& h = Held();
  std::lock_guard lock(h.mu);
  ++h.count[value_];
}

void Secret::Release() noexcept {
  if (value_.size() < kMinHeldMasked) return;
  HeldValues& h = Held();
  std::lock_guard lock(h.mu);
  auto it = h.count.find(value_);
  if (it == h.count.end()) return;
  if (--it->second > 0) return;
  // The map's copy is wiped as the Secret's own is.
  auto node = h.count.extract(it);
  WipeString(node.key());
}

std::string MaskHeldSecrets(std::string text) {
  if (text.size() < kMinHeldMasked) return text;
  HeldValues& h = Held();
  std::lock_guard lock(h.mu);
  for (const auto& [value, n] : h.count) {
    if (value.size() > text.size()) continue;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), kMaskedSecret);
      at += kMaskedSecret.size();
    }
  }
  return text;
}

std::vector<std::string> HeldSecrets() {
  HeldValues& h = Held();
  std::lock_guard lock(h.mu);
  std::vector<std::string> out;
  out.reserve(h.count.size());
  for (const auto& [value, n] : h.count) out.push_back(value);
  return out;
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe();
    value_ = other.value_;
    Hold();
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = other.value_;
    Hold();
    other.Wipe();
  }
  return *this;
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
