// The delay step between passes, driven by a clock, with a time budget for errors.
#pragma once

#include <functional>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/repeatx/repeat.h"

namespace repeatx {

// Returns the next delay each time it is called.
using Backoff = std::function<clocking::Duration()>;

struct DelayOptions {
  // How long failures may go on in a row; the largest duration means no budget.
  clocking::Duration errors_time_budget = clocking::Duration::max();
  Backoff backoff;  // default: a fixed 1 s
  core::Context ctx;
  // When the context ends during a wait: true ends the repetition with success, false with
  // the context's error.
  bool stop_quietly_on_context = false;
};

using DelayOption = std::function<void(DelayOptions&)>;

DelayOption SetErrorsTimeBudget(clocking::Duration budget);
DelayOption SetBackoff(Backoff backoff);
DelayOption SetContext(core::Context ctx);
DelayOption SetStopQuietlyOnContext(bool quiet = true);

// An operation that waits between passes: the next delay of the back-off, or what is left of
// the errors budget when that is shorter (the repetition then ends with the last error's
// cause). A step that receives none restarts the budget. Used by one repetition at a time.
Operation WithDelay(clocking::Clock* clock, std::vector<DelayOption> options = {});

// Back-off generators; each call of these makes a generator with its own state.
Backoff FixedBackoff(clocking::Duration d);
// min(initial x multiplier^n, max), spread uniformly within plus or minus `jitter` of itself.
Backoff ExponentialBackoff(clocking::Duration initial, clocking::Duration max, double multiplier,
                           double jitter);
// Uniform in [0, min(cap, base x 2^n)).
Backoff FullJitterBackoff(clocking::Duration base, clocking::Duration cap);

}  // namespace repeatx
