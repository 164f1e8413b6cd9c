#include "pkg/repeatx/delay.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "pkg/jitter/jitter.h"

namespace repeatx {

DelayOption SetErrorsTimeBudget(clocking::Duration budget) {
  return [budget](DelayOptions& o) { o.errors_time_budget = budget; };
}
DelayOption SetBackoff(Backoff backoff) {
  return [backoff = std::move(backoff)](DelayOptions& o) { o.backoff = backoff; };
}
DelayOption SetContext(core::Context ctx) {
  return [ctx = std::move(ctx)](DelayOptions& o) { o.ctx = ctx; };
}
DelayOption SetStopQuietlyOnContext(bool quiet) {
  return [quiet](DelayOptions& o) { o.stop_quietly_on_context = quiet; };
}

namespace {

// t + d, held at the largest time instead of overflowing.
clocking::Time AddSaturating(clocking::Time t, clocking::Duration d) {
  using D = clocking::Time::duration;
  auto since = std::chrono::duration_cast<clocking::Duration>(t.time_since_epoch());
  if (d > clocking::Duration::zero() && since > clocking::Duration::max() - d) {
    return clocking::Time::max();
  }
  return t + std::chrono::duration_cast<D>(d);
}

struct DelayState {
  clocking::Clock* clock;
  DelayOptions opts;
  clocking::Time budget_end;
};

// Generators are made per run (an OpenStack operation makes two), so a new one is seeded from
// a per-thread engine: opening the system's random device for each would cost more than the
// run's own work when it succeeds at once.
std::mt19937_64 NewRandom() { return std::mt19937_64(jitter::ThreadEngine()()); }

}  // namespace

Operation WithDelay(clocking::Clock* clock, std::vector<DelayOption> options) {
  if (clock == nullptr) clock = clocking::Real();
  auto st = std::make_shared<DelayState>();
  st->clock = clock;
  st->opts.backoff = FixedBackoff(std::chrono::seconds(1));
  for (const DelayOption& o : options) o(st->opts);
  st->budget_end = AddSaturating(clock->Now(), st->opts.errors_time_budget);

  return [st](const core::Error& e) -> core::Error {
    clocking::Clock* c = st->clock;
    if (!e) st->budget_end = AddSaturating(c->Now(), st->opts.errors_time_budget);
    const clocking::Time now = c->Now();
    const clocking::Duration delay = st->opts.backoff();
    const clocking::Duration left =
        st->budget_end == clocking::Time::max()
            ? clocking::Duration::max()
            : std::chrono::duration_cast<clocking::Duration>(st->budget_end - now);
    const bool budget_wait = !(left > delay);
    const clocking::Duration wait = budget_wait ? left : delay;
    // A sleep of this thread: a test's fake clock tells it from the time limits that run
    // meanwhile, and moves time through the back-off alone.
    const core::Error ended =
        wait > clocking::Duration::zero() ? c->Sleep(st->opts.ctx, wait) : core::Error();
    if (!ended) return budget_wait ? StopFrom(e) : e;
    if (st->opts.stop_quietly_on_context) return Stop(core::Error());
    return st->opts.ctx.Err();
  };
}

Backoff FixedBackoff(clocking::Duration d) {
  return [d] { return d; };
}

Backoff ExponentialBackoff(clocking::Duration initial, clocking::Duration max, double multiplier,
                           double jitter) {
  struct State {
    double v;
    std::mt19937_64 rng = NewRandom();
  };
  auto st = std::make_shared<State>(State{static_cast<double>(initial.count())});
  const double cap = static_cast<double>(max.count());
  return [st, cap, multiplier, jitter] {
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(st->rng);
    double out = st->v * (1 + jitter * (2 * u - 1));
    if (st->v < cap) st->v = std::min(st->v * multiplier, cap);
    // Cut toward zero to whole nanoseconds, within the representable range.
    if (out >= 9.2e18) return clocking::Duration::max();
    return clocking::Duration(static_cast<int64_t>(out));
  };
}

Backoff FullJitterBackoff(clocking::Duration base, clocking::Duration cap) {
  struct State {
    double ceiling;
    std::mt19937_64 rng = NewRandom();
  };
  auto st = std::make_shared<State>(State{static_cast<double>(base.count())});
  const double limit = static_cast<double>(cap.count());
  return [st, limit] {
    double top = std::min(st->ceiling, limit);
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(st->rng);
    if (st->ceiling < limit) st->ceiling = std::min(st->ceiling * 2, limit);
    return clocking::Duration(static_cast<int64_t>(top * u));
  };
}

}  // namespace repeatx
