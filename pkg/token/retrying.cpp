/*
 * Wraps a getter in a repeat loop. Each pass calls the getter once, logs any failure and marks it
 * temporary so the loop goes on. The loop then waits a jittered backoff on the given clock until
 * success, the context's end or the try limit.
 */
#include "pkg/token/retrying.h"

#include <chrono>
#include <memory>

#include "pkg/repeatx/context.h"
#include "pkg/repeatx/delay.h"

namespace token {
Getter WithRetrying(Getter getter, clocking::Clock* clock) {
  return [getter = std::move(getter), clock](const core::Context& ctx, const logcore::Logger& log,
                                             const Fn& fn) -> core::Error {
    // Shared by every pass of this one call, so attempts are numbered 1, 2, ... per call, not per
    // getter.
    auto attempt = std::make_shared<int>(0);
    repeatx::Operation try_once = [&, attempt](const core::Error&) -> core::Error {
      ++*attempt;
      log.Debug("attempt to issue token", {logcore::Int("attempt", *attempt)});
      core::Error err = getter(ctx, log, fn);
      if (!err) return {};
      // An interruption by the context's end logs at info; other failures warn with the error
      // attached.
      if (IsContextEnd(ctx, err)) {
        log.Info("attempt to issue token interrupted", {logcore::Int("attempt", *attempt)});
      } else {
        log.Warn("attempt to issue token failed",
                 {logcore::Int("attempt", *attempt), logcore::Err(err)});
      }
      return repeatx::Temporary(err);
    };
    using std::chrono::seconds;
    // The limit counts a pass when it ends, so it comes last: the 10th failed try and its wait
    // end the repetition.
    return repeatx::WithContext(ctx).Repeat({
        try_once,
        repeatx::StopOnSuccess(),
        repeatx::WithDelay(
            clock, {repeatx::SetBackoff(repeatx::FullJitterBackoff(seconds(1), seconds(30))),
                    repeatx::SetContext(ctx)}),
        repeatx::LimitMaxTries(kIssueMaxTries),
    });
  };
}

}  // namespace token
