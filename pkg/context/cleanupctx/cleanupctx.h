// Cleanup contexts: a second cancellation carried inside a context that stays usable for a
// grace period after the context itself ends, so that undo and completion work still has a
// live context after a shutdown or a task cancellation.
#pragma once

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace cleanupctx {

struct Result {
  core::Context ctx;        // the given context, carrying the cleanup context
  core::CancelFunc cancel;  // ends the cleanup context at once; run it when no longer needed
};

// The cleanup context ends `grace` after `ctx` ends (measured on `clock`, nullptr: the real
// clock), or at once when `cancel` runs. Its error is then "context canceled"; it has no
// deadline and no values of its own.
Result New(const core::Context& ctx, clocking::Duration grace, clocking::Clock* clock = nullptr);

// `ctx` with a cleanup context of its own that ends with the one `ctx` carries (or with `ctx`
// itself when it carries none), or at once when `cancel` runs: for an owner that bounds the
// cleanup work of what it runs, such as a scheduler whose stop waits only so long for its jobs.
// Run `cancel` once the work has ended, too.
Result Bounded(const core::Context& ctx);

// A context that ends with the innermost cleanup context stored in `ctx` and sees the values
// of `ctx`; `ctx` itself when it carries none.
core::Context Get(const core::Context& ctx);

}  // namespace cleanupctx
