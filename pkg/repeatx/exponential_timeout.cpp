/*
 * Turns the builder's fields into a new exponential back-off generator each call.
 */
#include "pkg/repeatx/exponential_timeout.h"

#include "pkg/repeatx/delay.h"

namespace repeatx {

std::function<clocking::Duration()> ExponentialTimeoutBuilder::Result() const {
  return ExponentialBackoff(min, max, multiplier, jitter);
}

}  // namespace repeatx
