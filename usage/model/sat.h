// Sums and products of measured counts that stop at the largest 64-bit value instead of
// wrapping: a count from the cluster may be of any size, and a sum that wrapped would bill a
// negative usage.
#pragma once

#include <cstdint>
#include <limits>

namespace model {

inline constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();

// a + b for counts that are not negative; kMaxCount when the sum does not fit.
inline int64_t AddSat(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxCount : sum;
}

// a x b for counts that are not negative; kMaxCount when the product does not fit.
inline int64_t MulSat(int64_t a, int64_t b) {
  int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMaxCount : product;
}

}  // namespace model
