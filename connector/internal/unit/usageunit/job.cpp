#include "connector/internal/unit/usageunit/job.h"

#include "connector/internal/unit/usageunit/collect_and_report.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace usageunit {

jobx::JobFactory NewFactory(std::shared_ptr<const Domain> domain) {
  return NewFactory(std::move(domain), collectAndReportUsage);
}

jobx::JobFactory NewFactory(std::shared_ptr<const Domain> domain, RunFunc run) {
  jobx::Job job = [domain, run](const core::Context& ctx) -> core::Error {
    auto log = logcore::FromContext(ctx);
    const config::Duration interval = domain->Config().GetUsageCollectionInterval();
    log.Info("usage collection interval configured",
             {logcore::Str("interval", strx::FormatDuration(interval))});
    clocking::Clock* clock = domain->HCB().clock();
    for (;;) {
      if (core::Error err = run(ctx, *domain)) {
        log.Error("usage collection job failed", {logcore::Err(err)});
      }
      // The wait starts when the run has ended, so runs never overlap.
      if (core::Error err = clock->Sleep(ctx, interval)) return err;
    }
  };
  return jobx::ToFactory(std::move(job));
}

}  // namespace usageunit
