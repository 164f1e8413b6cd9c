#include "connector/internal/jobx/jobxlogf/jobxlogf.h"

#include <utility>

#include "connector/internal/logx/context.h"

namespace jobxlogf {

jobx::FactoryMiddleware Log() {
  return [](jobx::JobFactory factory) {
    return jobx::JobFactory([factory = std::move(factory)](
                                const core::Context& ctx) -> core::Result<jobx::Created> {
      core::Result<jobx::Created> created = factory(ctx);
      if (!created.ok()) {
        logx::FromContext(ctx).Warn("create failed", {logx::NamedErr("reason", created.error())});
        return created.error();
      }
      jobx::Job job = [job = std::move(created->job)](const core::Context& job_ctx) {
        core::Error err = job(job_ctx);
        if (err && !core::Is(err, core::kCanceled)) {
          logx::FromContext(job_ctx).Error("failed", {logx::Err(err)});
        }
        return err;
      };
      return jobx::Created{std::move(job), std::move(created->closer)};
    });
  };
}

}  // namespace jobxlogf
