#include "connector/internal/reconcile/registry.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "connector/internal/reconcile/run_one.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace reconcile {
namespace {

// The history's summary of a result: its JSON, or the empty text for no result. A result whose
// JSON cannot be written (text that is not UTF-8) gives the empty summary and a warning.
std::string Summary(const logcore::Logger& log, const StepResult& step) {
  if (!step.result) return "";
  try {
    return step.result->Json().dump();
  } catch (const std::exception& e) {
    log.Warn("reconcile: failed to marshal result; recording empty summary",
             {logcore::Str("name", step.name),
              logcore::Err(core::New(std::string("failed to encode result: ") + e.what()))});
    return "";
  }
}

// The reason of a step the ended run did not start: why it ended ("shutdown requested").
std::string StoppedReason(const core::Context& ctx) {
  return "boot run stopped: " + ctx.Cause().text();
}

}  // namespace

void Registry::Register(std::shared_ptr<const Reconciler> reconciler) {
  std::string name = reconciler->Name();
  if (by_name_.contains(name)) {
    throw std::logic_error(
        fmt::format("reconcile: duplicate reconciler name {}", strx::Quote(name)));
  }
  by_name_.emplace(std::move(name), reconciler);
  reconcilers_.push_back(std::move(reconciler));
}

std::vector<std::shared_ptr<const Reconciler>> Registry::All() const { return reconcilers_; }

std::shared_ptr<const Reconciler> Registry::Get(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<StepResult> Registry::RunAll(const core::Context& ctx) const {
  std::vector<StepResult> steps;
  steps.reserve(reconcilers_.size());
  for (const auto& r : reconcilers_) steps.push_back(RunOne(ctx, *r).step);
  return steps;
}

std::vector<StepResult> Registry::RunPending(const core::Context& ctx, HistoryRepo& history) const {
  const logcore::Logger log = logcore::FromContext(ctx);
  std::vector<StepResult> steps;
  steps.reserve(reconcilers_.size());
  bool stopped = false;
  for (const auto& r : reconcilers_) {
    const std::string name = r->Name();
    // A run whose context has ended (the daemon stops) starts no further pass: each would only
    // fail on the ended context. What it leaves is not recorded, so the next boot runs it.
    if (stopped || ctx.Err()) {
      stopped = true;
      steps.push_back(StepResult{name, StepStatus::kSkipped, StoppedReason(ctx), "", nullptr});
      continue;
    }
    auto applied = history.IsApplied(ctx, name);
    if (!applied.ok() && ctx.Err()) {
      stopped = true;
      steps.push_back(StepResult{name, StepStatus::kSkipped, StoppedReason(ctx), "", nullptr});
      continue;
    }
    if (!applied.ok()) {
      log.Error("reconcile: failed to read history; running reconciler",
                {logcore::Str("name", name), logcore::Err(applied.error())});
    } else if (*applied) {
      log.Info("reconcile: skipping already-applied reconciler", {logcore::Str("name", name)});
      steps.push_back(StepResult{name, StepStatus::kSkipped, "already applied", "", nullptr});
      continue;
    }

    StepResult step = RunOne(ctx, *r).step;
    if (step.status == StepStatus::kSkipped) {
      // Not a failure: the pass has nothing to do yet (an unprovisioned domain), and says why.
      log.Info("reconcile: reconciler skipped; will retry next boot",
               {logcore::Str("name", name), logcore::Str("reason", step.reason)});
      steps.push_back(std::move(step));
      continue;
    }
    if (step.status != StepStatus::kOk && ctx.Err()) {
      // Cut short by the end of the run, not a fault of the pass.
      log.Info("reconcile: reconciler stopped; will retry next boot",
               {logcore::Str("name", name), logcore::Str("error", step.error)});
      steps.push_back(std::move(step));
      continue;
    }
    if (step.status != StepStatus::kOk) {
      log.Warn("reconcile: reconciler did not complete; will retry next boot",
               {logcore::Str("name", name), logcore::Str("error", step.error)});
      steps.push_back(std::move(step));
      continue;
    }

    const std::string summary = Summary(log, step);
    const bool incomplete = ResultIsIncomplete(step.result);
    if (incomplete) {
      log.Info("reconcile: reconciler completed with incomplete work; will retry next boot",
               {logcore::Str("name", name), logcore::Str("summary", summary)});
    }
    // The pass is done: its record is a final write, kept when the run's context ends now.
    if (core::Error err = history.MarkApplied(cleanupctx::Get(ctx), name, summary, incomplete)) {
      log.Error("reconcile: succeeded but failed to record history; will re-run next boot",
                {logcore::Str("name", name), logcore::Err(err)});
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace reconcile
