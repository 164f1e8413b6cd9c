#include "pkg/uuidx/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace uuidx {

namespace {

// The value of a hex digit (either case) by its byte; -1 for any other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<int8_t>(10 + c);
    t['A' + c] = static_cast<int8_t>(10 + c);
  }
  return t;
}();

// Where the canonical form holds each byte's two digits; dashes at 8, 13, 18 and 23.
constexpr std::array<uint8_t, 16> kDigitPairs = {0,  2,  4,  6,  9,  11, 14, 16,
                                                 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

UUID UUID::NewV4() {
  std::array<uint8_t, 16> b{};
  // The random source failing is a broken system, not a condition callers can handle.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("random source failed while making a UUID");
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

std::optional<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); ++i) {
    const int hi = kHexValue[static_cast<unsigned char>(text[kDigitPairs[i]])];
    const int lo = kHexValue[static_cast<unsigned char>(text[kDigitPairs[i] + 1])];
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(b);
}

bool UUID::IsNil() const {
  for (uint8_t v : bytes_) {
    if (v != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(36, '-');
  for (size_t i = 0; i < bytes_.size(); ++i) {
    s[kDigitPairs[i]] = kHex[bytes_[i] >> 4];
    s[kDigitPairs[i] + 1u] = kHex[bytes_[i] & 0x0f];
  }
  return s;
}

}  // namespace uuidx
