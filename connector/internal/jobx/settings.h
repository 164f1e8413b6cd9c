// The settings that every composition builder carries.
#pragma once

#include <vector>

#include "connector/internal/jobx/job_factory.h"
#include "pkg/jobutil/errh/errh.h"
#include "pkg/jobutil/job.h"

namespace jobx {

struct Settings {
  jobutil::Middleware recovery;                  // outermost wrapper of every job
  std::vector<jobutil::Middleware> middlewares;  // inside the recovery, first innermost
  FactoryMiddleware factory_recovery;            // outermost wrapper of every factory
  std::vector<FactoryMiddleware> factory_middlewares;
  errh::Aggregator aggregator;

  // Job recovery, factory recovery, no other middlewares, `aggregator`.
  static Settings Defaults(errh::Aggregator aggregator);

  jobutil::Middleware JobChain() const { return ChainMiddlewares(recovery, middlewares); }
  FactoryMiddleware FactoryChain() const {
    return ChainFactoryMiddlewares(factory_recovery, factory_middlewares);
  }
};

// Creates with each factory in order, wrapped with `chain`; on the first failure closes what
// was created (in creation order) and returns that error unchanged. On success the jobs are in
// factory order and the closers are joined in creation order.
struct CreatedAll {
  std::vector<Job> jobs;
  iox::CloseFunc closer;
};
core::Result<CreatedAll> CreateAll(const core::Context& ctx,
                                   const std::vector<JobFactory>& factories,
                                   const FactoryMiddleware& chain);

}  // namespace jobx
