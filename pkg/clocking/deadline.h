// Contexts that end at a point of a clock's time:
//   auto [ctx, cancel] = clocking::WithTimeout(parent, 30s, clock);
#pragma once

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace clocking {

// A child of `parent` that also ends at `deadline` (with kDeadlineExceeded), measured on
// `clock` (nullptr: the real clock). A parent that ends sooner makes a plain cancellable child.
core::WithCancelResult WithDeadline(const core::Context& parent, Time deadline,
                                    Clock* clock = nullptr);
// As WithDeadline, `timeout` from the clock's now.
core::WithCancelResult WithTimeout(const core::Context& parent, Duration timeout,
                                   Clock* clock = nullptr);

}  // namespace clocking
