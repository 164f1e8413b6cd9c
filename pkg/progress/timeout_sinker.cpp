/*
 * Rate-limits a stream: one worker per stream keeps the newest merged report and passes it to a
 * single target stream whenever a clock timer has fired, then rearms the timer for the interval.
 */
#include "pkg/progress/timeout_sinker.h"

#include <memory>
#include <utility>

#include "pkg/ignoring/ignoring.h"

namespace progress {

namespace {

void Throttle(ReportQueue& in, const Sinker& target, clocking::Duration interval,
              clocking::Clock* clock) {
  StreamPtr out = target.Sink();
  // Created due at once, so the first report goes out as soon as it arrives.
  std::unique_ptr<clocking::Timer> timer = clock->NewTimer(clocking::Duration::zero());
  ReportPtr pending;
  const core::Context background = core::Context::Background();
  for (;;) {
    if (!pending) {
      core::Result<ReportPtr> next = in.Pop(background);
      if (!next.ok()) break;  // closed
      pending = std::move(*next);
      continue;
    }
    // Wait for the timer or the next report, whichever comes first.
    core::Signal due = timer->Channel();
    if (!due.Fired()) {
      // The pop's context is cancelled when the timer fires, so a firing ends the wait with an
      // error other than kClosed and falls through to the send.
      core::WithCancelResult wait = core::WithCancel(background);
      core::Signal::Registration on_due = due.OnFire(wait.cancel);
      core::Result<ReportPtr> next = in.Pop(wait.ctx);
      on_due.Reset();
      wait.cancel();
      if (next.ok()) {
        pending = UpdateReport(*pending, **next);
        continue;
      }
      if (core::Is(next.error(), chanx::kClosed)) break;
    }
    // Rearmed before the send, so the interval runs while the send waits for the target's
    // consumer.
    timer->Reset(interval);
    ignoring::Drop(out->Send(std::exchange(pending, nullptr)),
                   "a closed output takes no more reports");
  }
  if (pending)
    ignoring::Drop(out->Send(std::move(pending)), "a closed output takes no more reports");
  timer->Stop();
  out->Close();
}

}  // namespace

SinkerPtr TimeoutSinker(SinkerPtr target, clocking::Duration interval,
                        std::vector<TimeoutSinkerOption> options) {
  TimeoutSinkerOptions opts;
  for (const TimeoutSinkerOption& o : options) o(opts);
  return MakeSinkFunc([target = std::move(target), interval, clock = opts.clock] {
    return Stream::Start(
        [target, interval, clock](ReportQueue& in) { Throttle(in, *target, interval, clock); });
  });
}

}  // namespace progress
