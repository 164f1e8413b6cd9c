// WithRetrying: up to 10 tries of a getter with full-jitter waits between them.
#pragma once

#include "pkg/clocking/clock.h"
#include "pkg/token/getter.h"

namespace token {

inline constexpr int kIssueMaxTries = 10;

// Every failure is tried again; the k-th wait is uniform in [0, min(30 s, 2^(k-1) s)) on
// `clock` and ends early when the context ends. Gives up with the 10th try's error, or, when
// the context ends, with the last try's error.
Getter WithRetrying(Getter getter, clocking::Clock* clock);

}  // namespace token
