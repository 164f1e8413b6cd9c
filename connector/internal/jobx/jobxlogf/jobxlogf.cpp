/*
 * Wraps a job factory so that its failures are logged. The wrapper calls the inner factory and
 * logs a failed creation at warn before returning its error. Otherwise it wraps the created job,
 * so that an error other than a cancellation is logged when the job ends. The closer is handed on
 * as created.
 */
#include "connector/internal/jobx/jobxlogf/jobxlogf.h"

#include <utility>

#include "pkg/logcore/context.h"

namespace jobxlogf {

jobx::FactoryMiddleware Log() {
  return [](jobx::JobFactory factory) {
    return jobx::JobFactory(
        [factory = std::move(factory)](const core::Context& ctx) -> core::Result<jobx::Created> {
          core::Result<jobx::Created> created = factory(ctx);
          if (!created.ok()) {
            logcore::FromContext(ctx).Warn("create failed",
                                           {logcore::NamedErr("reason", created.error())});
            return created.error();
          }
          jobx::Job job = [job = std::move(created->job)](const core::Context& job_ctx) {
            core::Error err = job(job_ctx);
            // core::Is also matches a wrapped cancellation, so a job that returns kCanceled
            // wrapped with more text is not logged either; the test's wrapped case depends on
            // this.
            if (err && !core::Is(err, core::kCanceled)) {
              logcore::FromContext(job_ctx).Error("failed", {logcore::Err(err)});
            }
            return err;
          };
          return jobx::Created{std::move(job), std::move(created->closer)};
        });
  };
}

}  // namespace jobxlogf
