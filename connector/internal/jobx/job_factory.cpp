/*
 * Implements the factory helpers. WrapWith and the Chain functions apply middlewares in list
 * order, the first innermost, with recovery outermost. ToFactory and ToJob convert between jobs
 * and factories; ToJob closes what it created after the job, whatever the job's result. MapContext
 * maps both the creation context and the run context. DefaultFactoryRecovery turns a throw during
 * creation into a panic error after notifying the context's observers.
 */
#include "connector/internal/jobx/job_factory.h"

#include <exception>
#include <utility>

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/jobutil/recovery.h"
#include "pkg/recovery/recovery.h"

namespace jobx {

JobFactory JobFactory::WrapWith(const std::vector<FactoryMiddleware>& middlewares) const {
  JobFactory f = *this;
  for (const FactoryMiddleware& m : middlewares) {
    // Null entries are skipped. Each step wraps the previous result, so [a, b] gives b(a(f)).
    if (m) f = m(std::move(f));
  }
  return f;
}

JobFactory ToFactory(Job job) {
  return JobFactory([job = std::move(job)](const core::Context&) -> core::Result<Created> {
    // Every creation hands out a copy of the same job, with a closer that does nothing.
    return Created{job, iox::NopeClose};
  });
}

Job ToJob(JobFactory factory) {
  return [factory = std::move(factory)](const core::Context& ctx) -> core::Error {
    core::Result<Created> created = factory(ctx);
    // A failed creation has nothing left open, so there is no closer to run.
    if (!created.ok()) return created.error();
    core::Error err = created->job(ctx);
    // The closer runs after the job whatever its result, and its own error is dropped.
    created->closer.Cleanup();
    return err;
  };
}

Job Done(std::function<void(const core::Context&)> fn) {
  return [fn = std::move(fn)](const core::Context& ctx) -> core::Error {
    fn(ctx);
    return {};
  };
}

FactoryMiddleware MapContext(std::function<core::Context(const core::Context&)> mapper) {
  return [mapper = std::move(mapper)](JobFactory factory) {
    return JobFactory(
        [mapper, factory = std::move(factory)](const core::Context& ctx) -> core::Result<Created> {
          // mapper runs once per creation here, and again on each run of the job below.
          core::Result<Created> created = factory(mapper(ctx));
          if (!created.ok()) return created.error();
          Job job = [mapper, job = std::move(created->job)](const core::Context& job_ctx) {
            return job(mapper(job_ctx));
          };
          // The closer passes through unchanged; only the job is wrapped.
          return Created{std::move(job), std::move(created->closer)};
        });
  };
}

jobutil::Middleware ChainMiddlewares(jobutil::Middleware recovery,
                                     std::vector<jobutil::Middleware> middlewares) {
  return [recovery = std::move(recovery), middlewares = std::move(middlewares)](Job job) {
    for (const jobutil::Middleware& m : middlewares) {
      if (m) job = m(std::move(job));
    }
    // recovery is applied last so it also catches faults raised inside the other middlewares.
    return recovery ? recovery(std::move(job)) : job;
  };
}

FactoryMiddleware ChainFactoryMiddlewares(FactoryMiddleware recovery,
                                          std::vector<FactoryMiddleware> middlewares) {
  return [recovery = std::move(recovery), middlewares = std::move(middlewares)](JobFactory f) {
    for (const FactoryMiddleware& m : middlewares) {
      if (m) f = m(std::move(f));
    }
    // The same nesting as ChainMiddlewares: list order, then recovery outermost.
    return recovery ? recovery(std::move(f)) : f;
  };
}

FactoryMiddleware DefaultFactoryRecovery() {
  return [](JobFactory factory) {
    return JobFactory(
        [factory = std::move(factory)](const core::Context& ctx) -> core::Result<Created> {
          try {
            return factory(ctx);
          } catch (...) {
            std::exception_ptr fault = std::current_exception();
            recoveryctx::Notify(ctx, recoveryctx::PanicInfo{fault, recovery::StackOf(fault)});
            return jobutil::PanicToError(fault);
          }
        });
  };
}

}  // namespace jobx
