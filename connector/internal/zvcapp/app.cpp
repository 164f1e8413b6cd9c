/*
 * Builds the application factory from four unit factories composed bottom first into one stack,
 * and adds a panic-logging observer only to the context the root unit receives. WithPanicLogging
 * turns a recovered panic into one error record with its reason and stack.
 */
#include "connector/internal/zvcapp/app.h"

#include "connector/internal/jobx/stack.h"
#include "connector/internal/logstats/logstats.h"
#include "connector/internal/unit/healthunit/healthunit.h"
#include "connector/internal/unit/metricsunit/basic_collector_set.h"
#include "connector/internal/unit/metricsunit/server.h"
#include "connector/internal/unit/rootunit/rootunit.h"
#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/logcore/context.h"

namespace zvcapp {

core::Context WithPanicLogging(const core::Context& ctx) {
  // The logger is taken once, when the context is wrapped, and the observer logs through that
  // copy.
  logcore::Logger log = logcore::FromContext(ctx);
  return recoveryctx::WithObserving(ctx, [log](const recoveryctx::PanicInfo& info) {
    std::string reason = "unknown exception";
    try {
      // A null panic value, or a thrown object that is not a std::exception, leaves the reason as
      // "unknown exception".
      if (info.panic_value) std::rethrow_exception(info.panic_value);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    log.Error("panic recovered",
              {logcore::Str("reason", reason), logcore::Str("stack", info.stack)});
  });
}

jobx::JobFactory NewFactory(Domain domain) {
  const unitenv::Env& env = *domain.env;
  exe::Info info = env.ExeInfo();
  jobx::JobFactory log_stats =
      jobx::JobFactory::Fn([info](const core::Context&) -> core::Result<jobx::Created> {
        jobx::Created out;
        out.job = [info](const core::Context& ctx) { return logstats::Run(ctx, info); };
        out.closer = iox::NopeClose;
        return out;
      });
  // The list is bottom first, so the log statistics sit at the bottom and stop last, and the root
  // unit sits at the top.
  return jobx::Stack().ComposeFactory({
      log_stats,
      metricsunit::NewFactory(env),
      healthunit::NewFactory(env),
      rootunit::NewFactory(domain.env).WrapWith({jobx::MapContext(WithPanicLogging)}),
  });
}

}  // namespace zvcapp
