/*
 * Builds the default settings and creates a list of jobs from factories, all or nothing. Each
 * factory is wrapped with the middleware chain before it is called. Its closer is joined only once
 * creation succeeds, so a failure partway through closes exactly what was created before it.
 */
#include "connector/internal/jobx/settings.h"

#include <memory>
#include <utility>

#include "pkg/ignoring/ignoring.h"
#include "pkg/jobutil/recovery.h"

namespace jobx {

Settings Settings::Defaults(errh::Aggregator aggregator) {
  Settings s;
  s.recovery = jobutil::DefaultRecoveryMiddleware();
  s.factory_recovery = DefaultFactoryRecovery();
  s.aggregator = std::move(aggregator);
  return s;
}

core::Result<CreatedAll> CreateAll(const core::Context& ctx,
                                   const std::vector<JobFactory>& factories,
                                   const FactoryMiddleware& chain) {
  std::shared_ptr<iox::CloseJoiner> joiner = iox::NewCloseJoiner();
  std::vector<Job> jobs;
  jobs.reserve(factories.size());
  for (const JobFactory& factory : factories) {
    core::Result<Created> created = chain(factory)(ctx);
    if (!created.ok()) {
      // Closes the earlier creations in the order they were made; any close error is dropped in
      // favour of the factory's error.
      ignoring::Drop(joiner->Close(), "the factory failed; that error is the one returned");
      return created.error();
    }
    joiner->Join({std::move(created->closer)});
    jobs.push_back(std::move(created->job));
  }
  // The joined closer closes every created unit when the caller is done with the jobs.
  return CreatedAll{std::move(jobs), joiner->AsCloseFunc()};
}

}  // namespace jobx
