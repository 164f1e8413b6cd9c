/*
 * Builds the process's top-level job stack. The aggregator keeps the first error and logs each
 * later one at error level. The recovery middleware catches anything a job throws, logs it with
 * its stack and returns it as a panic error.
 */
#include "connector/internal/jobutilx/jobutilx.h"

#include <exception>
#include <utility>

#include "connector/internal/jobutilx/errhlogf/errhlogf.h"
#include "pkg/jobutil/recovery.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"

namespace jobutilx {

errh::Aggregator DefaultErrorAggregator(const core::Context& ctx) {
  logcore::Logger logger = logcore::FromContext(ctx);
  // The logger is taken from ctx once, when the aggregator is built.
  return errh::First(errhlogf::Log([logger](std::string_view msg, std::vector<logcore::Field> f) {
    logger.Error(msg, std::move(f));
  }));
}

jobutil::Job RecoveryMiddleware(jobutil::Job job) {
  return [job = std::move(job)](const core::Context& ctx) -> core::Error {
    try {
      return job(ctx);
    } catch (...) {
      std::exception_ptr fault = std::current_exception();
      recovery::LogPanic(logcore::FromContext(ctx), fault, recovery::StackOf(fault));
      return jobutil::PanicToError(fault);
    }
  };
}

jobutil::StackBuilder Stack(const core::Context& ctx, std::vector<jobutil::Job> jobs) {
  return jobutil::Stack(std::move(jobs))
      .WithErrorAggregator(DefaultErrorAggregator(ctx).Concurrent())
      .WithMiddlewares({RecoveryMiddleware});
}

}  // namespace jobutilx
