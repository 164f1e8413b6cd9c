// RunOne: one pass of one reconciler, as the boot run, the control-API routes and the
// partner-access worker make it. It never throws and never stops the caller's run: a fault
// inside the pass becomes a "failed" step.
//
// Passes of one reconciler never overlap in the process: a second caller waits for the running
// pass to end, and gives up when its own context ends first (the step then fails with the
// context's error, and Run is not called).
#pragma once

#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/step_result.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace reconcile {

// The step and the pass's error (empty for "ok"). A pass that returned kDomainNotProvisioned
// (or an error wrapping it) is "skipped" with the error's text as the
// reason; any other error makes it "failed" with the text as its error; a fault (an exception)
// gives "failed" with "panic: <what>". The pass's record is kept in the step in every case.
struct [[nodiscard]] StepRun {
  StepResult step;
  core::Error error;
};

StepRun RunOne(const core::Context& ctx, const Reconciler& reconciler);

}  // namespace reconcile
