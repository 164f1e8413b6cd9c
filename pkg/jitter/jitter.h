// A random stretch or shrink of a number by a bounded factor.
#pragma once

#include <random>

namespace jitter {

// Not guarded: its owner must not call Apply from two threads at once.
class Jitter {
 public:
  // Seeded with the current wall-clock time.
  explicit Jitter(double value);
  // x divided or multiplied (a fair coin) by 1 + value x f, f uniform in [0, 1): between
  // x / (1 + value) and x x (1 + value); x itself for value 0.
  double Apply(double x);
  double value() const { return value_; }

 private:
  std::mt19937_64 rand_;
  double value_;
};

// A Jitter of the absolute value of `value`.
Jitter New(double value);

}  // namespace jitter
