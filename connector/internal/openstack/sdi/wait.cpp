/*
 * Polls `check` through repeatx. Each not-done result becomes a temporary error that brings
 * another try after the fixed delay. A done result stops the loop with the check's error. When the
 * wait ends unfinished, the context's error, if any, replaces the loop's.
 */
#include "connector/internal/openstack/sdi/wait.h"

#include "pkg/logcore/context.h"
#include "pkg/repeatx/context.h"

namespace sdi {

core::Error Wait(const core::Context& ctx, clocking::Clock* clock, const CheckFunc& check,
                 const std::vector<WaitOption>& opts) {
  std::vector<repeatx::DelayOption> delay_opts = {
      repeatx::SetContext(ctx), repeatx::SetBackoff(repeatx::FixedBackoff(std::chrono::seconds(1))),
      repeatx::SetErrorsTimeBudget(std::chrono::seconds(86400))};
  for (const WaitOption& o : opts) o(delay_opts);
  logcore::Logger log = logcore::FromContext(ctx);
  static const core::Error kTimeout = core::New("timeout");
  bool finished = false;
  repeatx::Operation poll = [&](const core::Error&) -> core::Error {
    auto [done, err] = check();
    // After Repeat, this tells whether the check ended the loop or the time budget or the context
    // did.
    finished = done;
    if (done) return repeatx::Stop(err);
    core::Error reason = err ? err : kTimeout;
    log.Debug("wait", {logcore::Str("reason", reason.text())});
    return repeatx::Temporary(reason);
  };
  core::Error err = repeatx::WithContext(ctx).Repeat({poll, repeatx::WithDelay(clock, delay_opts)});
  // Unfinished with the context ended: its error, such as a cancel, is returned instead of the
  // check's last reason.
  if (!finished) {
    if (core::Error ended = ctx.Err()) return ended;
  }
  return err;
}

}  // namespace sdi
