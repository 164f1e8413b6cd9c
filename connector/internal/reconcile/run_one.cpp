#include "connector/internal/reconcile/run_one.h"

#include <exception>
#include <string>

#include "connector/internal/reconcile/errors.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"
#include "pkg/syncx/keyed_locks.h"

namespace reconcile {
namespace {

// One pass per reconciler name in the whole process, whichever registry it came from.
syncx::KeyedLocks<std::string>& ProcessRunGuard() {
  static syncx::KeyedLocks<std::string> guard;
  return guard;
}

bool IsSkip(const core::Error& err) { return core::Is(err, kDomainNotProvisioned); }

StepRun RunGuarded(const core::Context& ctx, const Reconciler& reconciler, StepResult step) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto held = ProcessRunGuard().TryLock(step.name);
  if (!held) {
    log.Info("reconcile: reconciler already running; waiting for it",
             {logcore::Str("name", step.name)});
    auto waited = ProcessRunGuard().Lock(ctx, step.name);
    if (!waited.ok()) {
      step.status = StepStatus::kFailed;
      step.error = waited.error().text();
      return {std::move(step), waited.error()};
    }
    held.emplace(std::move(*waited));
  }

  log.Info("reconcile: running reconciler", {logcore::Str("name", step.name)});
  Outcome out = reconciler.Run(ctx);
  step.result = std::move(out.result);
  if (IsSkip(out.error)) {
    step.status = StepStatus::kSkipped;
    step.reason = out.error.text();
    return {std::move(step), out.error};
  }
  if (out.error) {
    step.status = StepStatus::kFailed;
    step.error = out.error.text();
    return {std::move(step), out.error};
  }
  log.Info("reconcile: reconciler completed", {logcore::Str("name", step.name)});
  return {std::move(step), {}};
}

}  // namespace

StepRun RunOne(const core::Context& ctx, const Reconciler& reconciler) {
  StepResult step;
  try {
    step.name = reconciler.Name();
    return RunGuarded(ctx, reconciler, step);
  } catch (...) {
    // A fault in one pass must not end the run of the others; it is reported in the step,
    // which the caller logs as it logs any failure.
    core::Error err = core::New("panic: " + recovery::Text(std::current_exception()));
    step.status = StepStatus::kFailed;
    step.error = err.text();
    return {std::move(step), err};
  }
}

}  // namespace reconcile
