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

// The calling thread's engine, seeded from the system's random device on first use. It lives
// on the heap: an engine takes 2.5 KiB, and as a thread_local object it would sit in the static
// TLS block that every thread of the process clears when it starts, whether or not it ever
// draws a number.
std::mt19937_64& ThreadEngine();

}  // namespace jitter
