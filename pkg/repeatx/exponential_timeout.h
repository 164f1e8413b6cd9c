// Per-attempt time-outs that grow exponentially.
#pragma once

#include <functional>

#include "pkg/clocking/clock.h"

namespace repeatx {

struct ExponentialTimeoutBuilder {
  clocking::Duration min{};
  clocking::Duration max{};
  double multiplier = 0;
  double jitter = 0;

  // A new generator starting at `min`: the n-th value (from 0) is min(min x multiplier^n, max)
  // spread uniformly within plus or minus `jitter` of itself. Each has its own random source.
  std::function<clocking::Duration()> Result() const;
};

}  // namespace repeatx
