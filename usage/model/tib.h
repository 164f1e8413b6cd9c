// Byte counts in TiB (2^40 bytes), as the usable cluster storage is logged and reported.
#pragma once

#include <cstdint>
#include <optional>

namespace model {

// Rounded up; 0 when absent or 0. Never adds 2^40 - 1 to the count, which would overflow
// for a count near 2^64.
inline int64_t TiBRoundedUp(const std::optional<uint64_t>& bytes) {
  if (!bytes || *bytes == 0) return 0;
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  return static_cast<int64_t>(*bytes / kTiB + (*bytes % kTiB != 0 ? 1 : 0));
}

}  // namespace model
