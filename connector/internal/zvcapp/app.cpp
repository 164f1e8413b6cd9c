#include "connector/internal/zvcapp/app.h"

#include "connector/internal/logstats/logstats.h"
#include "connector/internal/unit/healthunit/healthunit.h"
#include "connector/internal/unit/metricsunit/basic_collector_set.h"
#include "connector/internal/unit/metricsunit/server.h"
#include "connector/internal/zvcapp/stack.h"

namespace zvcapp {

JobFactory PlaceholderRootFactory(const Domain& env) {
  return [&env](const core::Context&) -> core::Result<JobAndCloser> {
    // The process collectors, as the root unit registers them for the whole run.
    auto collectors =
        metricsunit::NewBasicCollectorSet(env.Config().metrics.namespace_, env.ExeInfo());
    env.Registrar().MustRegister({collectors});
    JobAndCloser out;
    out.job = [](const core::Context& ctx) -> core::Error {
      ctx.Done().Wait();
      return {};
    };
    out.closer = [&env, collectors]() -> core::Error {
      env.Registrar().Unregister(collectors);
      return {};
    };
    return out;
  };
}

JobFactory NewFactory(const Domain& env) {
  exe::Info info = env.ExeInfo();
  JobFactory log_stats = [info](const core::Context&) -> core::Result<JobAndCloser> {
    JobAndCloser out;
    out.job = [info](const core::Context& ctx) { return logstats::Run(ctx, info); };
    out.closer = NopClose;
    return out;
  };
  return ComposeStack({
      log_stats,
      metricsunit::NewFactory(env),
      healthunit::NewFactory(env),
      PlaceholderRootFactory(env),
  });
}

}  // namespace zvcapp
