/*
 * Builds the boot job that runs the registry's pending reconcilers against the history under a
 * five-minute timeout. It counts each step's status and logs when the run starts and the totals
 * when it ends. It returns no error, whatever the steps report.
 */
#include "connector/internal/unit/ctrlapiunit/boot_reconcile.h"

#include <chrono>

#include "pkg/clocking/deadline.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace ctrlapiunit {

namespace {
constexpr auto kBootReconcileDeadline = std::chrono::minutes(5);
}  // namespace

jobx::Job newBootReconcileJob(std::shared_ptr<const reconcile::Registry> registry,
                              std::shared_ptr<reconcile::HistoryRepo> history) {
  return [registry, history](const core::Context& parent) -> core::Error {
    auto [ctx, cancel] = clocking::WithTimeout(parent, kBootReconcileDeadline);
    const logcore::Logger log = logcore::FromContext(ctx);
    // "registered" counts the reconcilers in the registry, not registrations; "reconcilers"
    // says so beside it for whoever reads the record without knowing the field.
    const auto reconcilers = static_cast<int64_t>(registry->All().size());
    log.Info("Boot reconcile started",
             {logcore::Int("registered", reconcilers), logcore::Int("reconcilers", reconcilers),
              logcore::Str("deadline", strx::FormatDuration(kBootReconcileDeadline))});
    // Runs under the deadline context, so a slow reconciler is bounded by the timeout instead of
    // the unit's lifetime.
    std::vector<reconcile::StepResult> steps = registry->RunPending(ctx, *history);
    int64_t ok = 0, skipped = 0, failed = 0;
    // Each step lands in exactly one of the three counts; none is returned as the job's error.
    for (const auto& s : steps) {
      switch (s.status) {
        case reconcile::StepStatus::kOk:
          ++ok;
          break;
        case reconcile::StepStatus::kSkipped:
          ++skipped;
          break;
        case reconcile::StepStatus::kFailed:
          ++failed;
          break;
      }
    }
    log.Info("Boot reconcile finished", {logcore::Int("ok", ok), logcore::Int("skipped", skipped),
                                         logcore::Int("failed", failed)});
    // Releases the timeout's resources as soon as the run is done, not when the parent ends.
    cancel();
    return {};
  };
}

}  // namespace ctrlapiunit
