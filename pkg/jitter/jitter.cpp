/*
 * Scales a number by a random factor drawn from an engine owned by the Jitter and seeded from the
 * clock. Separately it gives each thread its own engine, made on first use.
 */
#include "pkg/jitter/jitter.h"

#include <chrono>
#include <cmath>
#include <memory>

namespace jitter {

Jitter::Jitter(double value)
    : rand_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())),
      value_(std::fabs(value)) {}

double Jitter::Apply(double x) {
  // f is uniform in [0, 1), so k is in [1, 1 + value); with value 0.1 and x 60, the result is in
  // (54.5, 66).
  double f = std::uniform_real_distribution<double>(0.0, 1.0)(rand_);
  double k = 1 + value_ * f;
  // A draw of 0 divides and a draw of 1 multiplies, so both sides are equally likely.
  bool shrink = std::uniform_int_distribution<int>(0, 1)(rand_) == 0;
  return shrink ? x / k : x * k;
}

Jitter New(double value) { return Jitter(value); }

std::mt19937_64& ThreadEngine() {
  thread_local std::unique_ptr<std::mt19937_64> engine;
  // Made on the heap on the thread's first call and kept for its later calls, so each thread has
  // its own engine.
  if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *engine;
}

}  // namespace jitter
