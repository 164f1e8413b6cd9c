/*
 * Logs a message from a background thread at fixed marks after construction, until the destructor
 * cancels the thread's context and joins it.
 */
#include "connector/internal/database/wait_notice.h"

#include "pkg/logcore/context.h"

namespace database {

WaitNotice::WaitNotice(const core::Context& ctx, clocking::Clock& clock, std::string message,
                       clocking::Duration first) {
  auto [wait_ctx, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;
  const clocking::Time start = clock.Now();
  // The thread holds clock by reference, so the clock must outlive the notice.
  thread_ = std::thread([wait_ctx, &clock, message = std::move(message), first, start] {
    const logcore::Logger log = logcore::FromContext(wait_ctx);
    clocking::Duration next = first;
    // Each sleep runs to the next mark counted from start, so logging time causes no drift; with
    // the default first mark the logs come at 1 s, 31 s and 61 s.
    while (!clock.Sleep(wait_ctx, next - clock.Since(start))) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.Since(start));
      log.Info(message, {logcore::Dur("waited", waited)});
      next += kEvery;
    }
  });
}

WaitNotice::~WaitNotice() {
  // Cancelling first wakes the sleeping thread, so the join cannot wait for a full interval.
  cancel_();
  thread_.join();
}

}  // namespace database
