// UUID: a 16-byte value with its canonical text form (lower-case 8-4-4-4-12 hexadecimal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uuidx {

class UUID {
 public:
  // The nil UUID (all zero).
  constexpr UUID() = default;
  explicit constexpr UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random (version 4) UUID from the cryptographic random source.
  static UUID NewV4();
  // Parses the canonical form (either case); nullopt for anything else.
  static std::optional<UUID> Parse(std::string_view text);

  bool IsNil() const;
  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace uuidx
