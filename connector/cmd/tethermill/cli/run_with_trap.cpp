#include "connector/cmd/tethermill/cli/run_with_trap.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "connector/cmd/tethermill/cli/exit_status.h"
#include "connector/internal/jobutilx/jobutilx.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"

namespace cli {

namespace {
constexpr std::chrono::seconds kCleanupGrace(30);
}

core::Error RunWithTrap(const core::Context& ctx, const jobx::Job& run,
                        std::shared_ptr<trap::Platform> platform) {
  auto [cause_ctx, cancel_cause] = core::WithCancelCause(ctx);
  cleanupctx::Result cleanup = cleanupctx::New(cause_ctx, kCleanupGrace);
  std::atomic<int> first_signal{0};
  auto record = [&first_signal](int sig) {
    int none = 0;
    first_signal.compare_exchange_strong(none, sig);
  };

  jobx::Job trap_job = [&](const core::Context& job_ctx) -> core::Error {
    logcore::Logger log = logcore::FromContext(job_ctx).Named("trap");
    auto interrupt = [&, log](int count, int) {
      record(SIGINT);
      if (count == 0) {
        log.Info("stopping gracefully");
        cancel_cause(trap::kShutdownRequested);
      } else if (count == 1) {
        log.Info("stopping non-gracefully");
        cleanup.cancel();
      } else {
        log.Warn("shutdown due to 2 interrupts");
        log.Sync();  // best effort: the exit skips the logger's normal shutdown
        std::_Exit(130);
      }
    };
    auto terminate = [&, log](int, int) {
      record(SIGTERM);
      log.Warn("terminating");
      cancel_cause(trap::kShutdownRequested);
    };
    // A hang-up (a closed terminal, a reload by habit) or a user signal would end the process
    // at once by their default action, with no clean stop: they are logged and the run goes on.
    auto ignore = [log](int, int sig) {
      log.Info("ignoring signal", {logcore::Str("signal", trap::SignalName(sig))});
    };
    trap::Trap(platform).Set(job_ctx,
                             {trap::Bind(SIGINT, interrupt), trap::Bind(SIGTERM, terminate),
                              trap::Bind(SIGHUP, ignore), trap::Bind(SIGUSR1, ignore)});
    return {};
  };

  core::Error err = jobutilx::Stack(cleanup.ctx, {trap_job, run}).Run(cleanup.ctx);
  // Read before the cancellations below end the context for other reasons.
  const core::Error cause = cleanup.ctx.Cause();
  const core::Error ctx_err = cleanup.ctx.Err();
  cleanup.cancel();
  cancel_cause(core::Error());

  if (!err) return {};
  if (!cause) return err;
  const int sig = first_signal.load();
  if (sig != 0 && (core::Is(err, cause) || core::Is(err, ctx_err))) {
    return WithExitCode(err, 128 + sig);
  }
  return err;
}

}  // namespace cli
