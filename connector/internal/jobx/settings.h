// The settings that every composition builder carries.
#pragma once

#include <utility>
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

// The setters every composition builder offers; each returns a changed copy of the builder.
template <class Derived>
class SettingsBuilder {
 public:
  Derived WithRecovery(jobutil::Middleware recovery) const {
    return With([&](Settings& s) { s.recovery = std::move(recovery); });
  }
  Derived WithMiddlewares(std::vector<jobutil::Middleware> middlewares) const {
    return With([&](Settings& s) { s.middlewares = std::move(middlewares); });
  }
  Derived WithFactoryRecovery(FactoryMiddleware recovery) const {
    return With([&](Settings& s) { s.factory_recovery = std::move(recovery); });
  }
  Derived WithFactoryMiddlewares(std::vector<FactoryMiddleware> middlewares) const {
    return With([&](Settings& s) { s.factory_middlewares = std::move(middlewares); });
  }
  Derived WithErrorAggregator(errh::Aggregator aggregator) const {
    return With([&](Settings& s) { s.aggregator = std::move(aggregator); });
  }

 protected:
  explicit SettingsBuilder(Settings s) : s_(std::move(s)) {}
  Settings s_;

 private:
  template <class F>
  Derived With(F change) const {
    Derived b = static_cast<const Derived&>(*this);
    change(static_cast<SettingsBuilder&>(b).s_);
    return b;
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
