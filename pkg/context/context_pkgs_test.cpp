/*
 * Tests for the context packages: which error and cause cancelctx reports, joinctx's split of
 * ending and values, cleanupctx grace timing on a FakeClock and on the real clock, and the lookups
 * of gracectx, recoveryctx and ctxreqid. Timing tests drive a FakeClock with Advance, so due
 * timers run in the test's thread and end times are exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pkg/clocking/deadline.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/context/ctxreqid/ctxreqid.h"
#include "pkg/context/gracectx/gracectx.h"
#include "pkg/context/joinctx/joinctx.h"
#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/core/stack.h"

namespace {

using namespace std::chrono_literals;
using core::Context;

const core::ContextKey<std::string> kName;

TEST(CancelCtx, ReasonWinsAndFirstErrorStays) {
  auto r = cancelctx::New(Context::Background());
  core::Error reason = core::New("heartbeats failed");
  r.cancel_with_reason(reason);
  EXPECT_TRUE(r.ctx.Done().Fired());
  EXPECT_EQ(r.ctx.Err(), reason);
  // Neither a second reason nor a plain cancel changes anything once a reason is recorded.
  r.cancel_with_reason(core::New("other"));
  r.cancel();
  EXPECT_EQ(r.ctx.Err(), reason);
  EXPECT_EQ(r.ctx.Cause(), reason);
  // An empty reason throws even on an ended context, because the check comes before Record.
  EXPECT_THROW(r.cancel_with_reason(core::Error()), core::Fault);
  // Descendants inherit the reason as their error.
  auto [child, cancel_child] = core::WithCancel(r.ctx);
  // A child made after the end sees the reason at once.
  EXPECT_EQ(child.Err(), reason);
  EXPECT_EQ(child.Cause(), reason);
  cancel_child();
}

// Below a context cancelled with a cause, a cancel-cause context ends with the standard
// cancellation and keeps the cause readable.
TEST(CancelCtx, ParentCauseStaysReadable) {
  auto [parent, cancel_parent] = core::WithCancelCause(Context::Background());
  auto r = cancelctx::New(parent);
  const core::Error shutdown = core::New("shutdown requested");
  cancel_parent(shutdown);
  EXPECT_TRUE(r.ctx.Done().Fired());
  EXPECT_EQ(r.ctx.Err(), core::kCanceled);
  // The parent ended first, so its standard error and its cause are what this context records; the
  // later reason below is ignored.
  EXPECT_EQ(r.ctx.Cause(), shutdown);
  r.cancel_with_reason(core::New("late"));
  EXPECT_EQ(r.ctx.Err(), core::kCanceled);
}

TEST(CancelCtx, ParentEndOrPlainCancelGiveStandardErrors) {
  auto [parent, cancel_parent] = core::WithCancel(Context::Background());
  auto r = cancelctx::New(WithValue(parent, kName, std::string("v")));
  EXPECT_EQ(*r.ctx.Value(kName), "v");
  cancel_parent();
  EXPECT_EQ(r.ctx.Err(), core::kCanceled);
  r.cancel_with_reason(core::New("late"));
  EXPECT_EQ(r.ctx.Err(), core::kCanceled);

  clocking::FakeClock clock;
  auto [timed, cancel_timed] = clocking::WithTimeout(Context::Background(), 1s, &clock);
  auto r2 = cancelctx::New(timed);
  // The deadline timer fires inside Advance, so r2 has already ended when Advance returns.
  clock.Advance(1s);
  EXPECT_EQ(r2.ctx.Err(), core::kDeadlineExceeded);
  // Deadline is read through to the parent.
  EXPECT_EQ(r2.ctx.Deadline(), timed.Deadline());

  auto r3 = cancelctx::New(Context::Background());
  r3.cancel();
  EXPECT_EQ(r3.ctx.Err(), core::kCanceled);
  cancel_timed();
}

TEST(JoinCtx, EndFromBaseValuesFromOther) {
  auto [base, cancel] = core::WithCancel(WithValue(Context::Background(), kName, std::string("b")));
  Context values = WithValue(Context::Background(), kName, std::string("v"));
  Context joined = joinctx::ValuesReplacing(base, values);
  EXPECT_EQ(*joined.Value(kName), "v");
  Context no_values = joinctx::ValuesReplacing(base, Context::Background());
  // Values come only from the second context, so base's "b" is not visible.
  EXPECT_EQ(no_values.Value(kName), nullptr);
  cancel();
  EXPECT_TRUE(joined.Done().Fired());
  EXPECT_EQ(joined.Err(), core::kCanceled);

  auto [caused, cancel_caused] = core::WithCancelCause(Context::Background());
  Context joined_caused = joinctx::ValuesReplacing(caused, values);
  const core::Error cause = core::New("shutdown requested");
  cancel_caused(cause);
  EXPECT_EQ(joined_caused.Err(), core::kCanceled);
  // The joined context keeps base's standard error and its cause.
  EXPECT_EQ(joined_caused.Cause(), cause);
}

// The cleanup context over time: when the carrier ends, the grace runs; its cancel ends it
// at once, before or during the grace.
TEST(CleanupCtx, GraceAndCancelOnFakeClock) {
  struct Case {
    const char* name;
    bool cancel_carrier;
    clocking::Duration cancel_cleanup_at;  // < 0: never
    clocking::Duration want_end;           // from the start; < 0: not ended after 60 s
  };
  // For "grace elapses", cancelling the carrier at 0 s arms a 30 s timer that fires during the
  // thirtieth Advance, giving 30 s; for "cancel during grace", r.cancel runs right after the fifth
  // Advance, giving 5 s.
  const std::vector<Case> cases = {
      {"grace elapses", true, -1s, 30s},
      {"cancel during grace", true, 5s, 5s},
      {"cancel while carrier runs", false, 0s, 0s},
      {"carrier never ends", false, -1s, -1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clocking::FakeClock clock;
    const auto start = clock.Now();
    auto [carrier_parent, cancel_carrier] = core::WithCancel(Context::Background());
    auto r = cleanupctx::New(WithValue(carrier_parent, kName, std::string("v")), 30s, &clock);
    Context cleanup = cleanupctx::Get(r.ctx);
    std::optional<clocking::Duration> ended_at;
    auto reg = cleanup.Done().OnFire([&] { ended_at = clock.Now() - start; });
    if (c.cancel_carrier) cancel_carrier();
    EXPECT_TRUE(r.ctx.Done().Fired() == c.cancel_carrier);
    EXPECT_FALSE(cleanup.Done().Fired());
    EXPECT_EQ(*cleanup.Value(kName), "v");  // sees the carrier's values
    EXPECT_FALSE(cleanup.Deadline());
    for (clocking::Duration t = 0s; t <= 60s; t += 1s) {
      // Advancing before the cancel check makes a cancel at step t run at clock time t.
      if (t > 0s) clock.Advance(1s);
      if (t == c.cancel_cleanup_at) r.cancel();
    }
    if (c.want_end < 0s) {
      EXPECT_FALSE(ended_at);
    } else {
      ASSERT_TRUE(ended_at);
      EXPECT_EQ(*ended_at, c.want_end);
      EXPECT_EQ(cleanup.Err(), core::kCanceled);
    }
    r.cancel();
    r.cancel();  // again: harmless
    // Expects that ending the cleanup context, by grace or by cancel, leaves no grace timer on the
    // clock.
    EXPECT_EQ(clock.Pending(), 0u);
    cancel_carrier();
  }
}

TEST(CleanupCtx, GetWithoutCleanupAndInnermostWins) {
  Context plain = WithValue(Context::Background(), kName, std::string("x"));
  // Without a stored cleanup context, Get returns the very same node.
  EXPECT_EQ(cleanupctx::Get(plain).node(), plain.node());

  clocking::FakeClock clock;
  auto outer = cleanupctx::New(Context::Background(), 30s, &clock);
  auto inner = cleanupctx::New(outer.ctx, 15min, &clock);
  inner.cancel();
  // Get picks the innermost cleanup context, so inner's cancel leaves the outer one running.
  EXPECT_TRUE(cleanupctx::Get(inner.ctx).Done().Fired());
  EXPECT_FALSE(cleanupctx::Get(outer.ctx).Done().Fired());
  outer.cancel();
}

// A bounded cleanup context ends with the one it is under, or earlier by its own cancel, which
// leaves the outer one running; without an outer one it ends with the context itself.
TEST(CleanupCtx, BoundedEndsWithTheOuterOneOrItsCancel) {
  clocking::FakeClock clock;
  auto [parent, cancel_parent] = core::WithCancel(Context::Background());
  auto outer = cleanupctx::New(WithValue(parent, kName, std::string("v")), 30s, &clock);
  auto cut = cleanupctx::Bounded(outer.ctx);
  // Two Bounded contexts under the same outer cleanup context end independently of each other.
  auto kept = cleanupctx::Bounded(outer.ctx);
  EXPECT_EQ(*cleanupctx::Get(cut.ctx).Value(kName), "v");
  cancel_parent();
  EXPECT_FALSE(cleanupctx::Get(cut.ctx).Done().Fired()) << "still in the outer grace";
  cut.cancel();
  EXPECT_TRUE(cleanupctx::Get(cut.ctx).Done().Fired());
  EXPECT_FALSE(cleanupctx::Get(outer.ctx).Done().Fired());
  EXPECT_FALSE(cleanupctx::Get(kept.ctx).Done().Fired());
  // The outer grace timer fires here, ending the outer cleanup context and the one still bounded
  // by it.
  clock.Advance(30s);
  EXPECT_TRUE(cleanupctx::Get(kept.ctx).Done().Fired()) << "the outer grace ended";
  kept.cancel();

  auto [plain, cancel_plain] = core::WithCancel(Context::Background());
  // No cleanup context is stored, so the bounded one is a child of `plain` itself.
  auto alone = cleanupctx::Bounded(plain);
  EXPECT_FALSE(cleanupctx::Get(alone.ctx).Done().Fired());
  cancel_plain();
  EXPECT_TRUE(cleanupctx::Get(alone.ctx).Done().Fired());
  alone.cancel();
  outer.cancel();
}

TEST(CleanupCtx, RealClockGraceEnds) {
  auto [parent, cancel] = core::WithCancel(Context::Background());
  auto r = cleanupctx::New(parent, 1ms);
  cancel();
  // On the real clock, 5 s leaves ample room for the 1 ms grace timer to fire.
  EXPECT_TRUE(cleanupctx::Get(r.ctx).Done().WaitFor(5s));
  r.cancel();
}

TEST(GraceCtx, ReturnsArgumentWhenNoneStored) {
  Context c = WithValue(Context::Background(), kName, std::string("x"));
  EXPECT_EQ(gracectx::Get(c).node(), c.node());
  EXPECT_EQ(gracectx::Current(c).node(), c.node());
}

TEST(RecoveryCtx, ObserversRunNewestFirstOnce) {
  std::string calls;
  Context c = recoveryctx::WithObserving(Context::Background(),
                                         [&](const recoveryctx::PanicInfo&) { calls += "A"; });
  c = recoveryctx::WithObserving(c, [&](const recoveryctx::PanicInfo&) { calls += "B"; });
  recoveryctx::Notify(c, {std::make_exception_ptr(std::runtime_error("x")), ""});
  // The newer observer runs first, and each runs exactly once.
  EXPECT_EQ(calls, "BA");
  recoveryctx::Notify(Context::Background(), {});  // no observers: nothing
}

TEST(CtxReqId, StoredOrEmpty) {
  EXPECT_EQ(ctxreqid::FromContext(Context::Background()), "");
  Context c = ctxreqid::NewContext(Context::Background(), "req-1");
  // The inner request id shadows the outer one, and `c` still holds its own.
  EXPECT_EQ(ctxreqid::FromContext(ctxreqid::NewContext(c, "req-2")), "req-2");
  EXPECT_EQ(ctxreqid::FromContext(c), "req-1");
}

}  // namespace
