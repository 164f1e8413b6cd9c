/*
 * Builds the usage job. The factory moves `domain` into a shared const record that the job closure
 * owns. The job then loops without end: it calls the run, then sleeps one interval on the client
 * builder's clock, so a test's fake clock paces it.
 */
#include "connector/internal/unit/usageunit/job.h"

#include "connector/internal/unit/usageunit/collect_and_report.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace usageunit {

jobx::JobFactory NewFactory(Domain domain) {
  return NewFactory(std::move(domain), collectAndReportUsage);
}

jobx::JobFactory NewFactory(Domain domain, RunFunc run) {
  auto held = std::make_shared<const Domain>(std::move(domain));
  jobx::Job job = [domain = std::move(held), run](const core::Context& ctx) -> core::Error {
    auto log = logcore::FromContext(ctx);
    const config::Duration interval = domain->env->Config().GetUsageCollectionInterval();
    log.Info("usage collection interval configured",
             {logcore::Str("interval", strx::FormatDuration(interval))});
    clocking::Clock* clock = domain->hcb.clock();
    for (;;) {
      // A failed run is only logged; the job returns only when Sleep returns an error, that is,
      // when its context ends.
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
