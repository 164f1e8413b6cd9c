/*
 * Tests rollback scopes through a Recorder whose actions write down their name, whether their
 * context had ended, its deadline and the logger's name. The cases cover undo order and success,
 * the undo's context and deadline on a fake clock, cancelled callers with and without a cleanup
 * context, the count of steps cut off by the time limit, exceptions in the body, the predicate,
 * and Register outside a scope.
 */
#include "connector/internal/rollback/rollback.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace {

using namespace std::chrono_literals;

// What one undo action saw when it ran.
struct Seen {
  std::string name;
  bool ended = false;
  // Empty when the undo context carries no deadline.
  std::optional<core::TimePoint> deadline;
  std::string logger;
};

struct Recorder {
  std::vector<Seen> runs;
  // The action captures this, so the Recorder must outlive every run of the scope it is registered
  // with.
  rollback::Action Action(std::string name) {
    return [this, name](const core::Context& ctx) {
      runs.push_back(
          {name, static_cast<bool>(ctx.Err()), ctx.Deadline(), logcore::FromContext(ctx).name()});
    };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Seen& s : runs) out.push_back(s.name);
    return out;
  }
};

TEST(RollbackScope, OutcomeOfTheBodyDecidesWhatRuns) {
  const core::Error failure = core::New("step failed");
  struct Case {
    std::string name;
    std::vector<std::string> registered;
    bool fails;
    std::vector<std::string> want_runs;
  };
  // Registration order A, B, C gives undo order C, B, A; an empty stack runs nothing; success
  // drops the actions unrun.
  const std::vector<Case> cases = {
      {"failure undoes newest first", {"A", "B", "C"}, true, {"C", "B", "A"}},
      {"failure before any registration", {}, true, {}},
      {"success drops the actions", {"A", "B"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto run = rollback::Scope(5s, [&](const core::Context& ctx) -> core::Error {
      for (const std::string& n : c.registered) {
        if (core::Error err = rollback::Register(ctx, rec.Action(n))) return err;
      }
      return c.fails ? failure : core::Error();
    });
    core::Error err = run(core::Context::Background());
    if (c.fails) {
      // The caller gets the body's own error, not a wrapper of it.
      EXPECT_EQ(err, failure);
    } else {
      EXPECT_OK(err);
    }
    EXPECT_EQ(rec.Names(), c.want_runs);
  }
}

TEST(RollbackScope, UndoRunsInANamedContextWithItsOwnDeadline) {
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  // The caller's logger is named "prov", so the undo's logger becomes "prov.rollback".
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger().Named("prov"));
  Recorder rec;
  auto run = rollback::Scope(30s,
                             [&](const core::Context& ctx) -> core::Error {
                               EXPECT_OK(rollback::Register(ctx, rec.Action("A")));
                               return core::New("boom");
                             },
                             {rollback::WithClock(&clock)});
  EXPECT_THAT(run(ctx), tmtest::ErrorHasText("boom"));
  ASSERT_EQ(rec.runs.size(), 1u);
  EXPECT_FALSE(rec.runs[0].ended);
  ASSERT_TRUE(rec.runs[0].deadline.has_value());
  // The fake clock was never advanced, so the deadline is exactly 30s past the time the undo
  // began.
  EXPECT_EQ(*rec.runs[0].deadline, clock.Now() + 30s);
  EXPECT_EQ(rec.runs[0].logger, "prov.rollback");
}

// A cancelled task still gets its undo work done while the cleanup context lives; without one
// the actions see the ended context and still run.
TEST(RollbackScope, CancelledCallerStillRollsBack) {
  // With a cleanup context the undo sees a live context whose deadline is the 10s time-out, the
  // nearer of 10s and the cleanup's 1h. Without one, the undo runs in the cancelled task context
  // and sees it ended.
  for (bool with_cleanup : {true, false}) {
    SCOPED_TRACE(with_cleanup ? "with cleanup context" : "without cleanup context");
    clocking::FakeClock clock;
    auto [task, cancel] = core::WithCancel(core::Context::Background());
    core::CancelFunc cancel_cleanup = [] {};
    if (with_cleanup) {
      auto r = cleanupctx::New(task, 1h, &clock);
      task = r.ctx;
      cancel_cleanup = r.cancel;
    }
    Recorder rec;
    auto run = rollback::Scope(10s,
                               [&](const core::Context& ctx) -> core::Error {
                                 EXPECT_OK(rollback::Register(ctx, rec.Action("A")));
                                 cancel();
                                 // The body returns kCanceled, which the default predicate rolls
                                 // back, and the caller gets that same error.
                                 return ctx.Err();
                               },
                               {rollback::WithClock(&clock)});
    EXPECT_THAT(run(task), tmtest::ErrorIs(core::kCanceled));
    ASSERT_EQ(rec.runs.size(), 1u);
    EXPECT_EQ(rec.runs[0].ended, !with_cleanup);
    if (with_cleanup) {
      EXPECT_EQ(*rec.runs[0].deadline, clock.Now() + 10s);
    }
    // Releases the cleanup context before the next loop case.
    cancel_cleanup();
  }
}

// An undo whose time runs out part-way still tries every step, and says how many it had left
// when the time was over (a shutdown waits for an undo only that long).
TEST(RollbackScope, AnUndoCutShortByItsTimeLimitSaysWhatWasLeft) {
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  Recorder rec;
  auto run = rollback::Scope(10s,
                             [&](const core::Context& ctx) -> core::Error {
                               for (const char* name : {"A", "B"}) {
                                 EXPECT_OK(rollback::Register(ctx, rec.Action(name)));
                               }
                               // The newest step takes longer than the whole undo may.
                               EXPECT_OK(rollback::Register(ctx, [&](const core::Context&) {
                                 // Records itself by hand and advances the fake clock 20s, past
                                 // the 10s limit. B and A then start in an ended context, each
                                 // adds one to the count (giving steps-left 2), and both still
                                 // run.
                                 rec.runs.push_back({"slow", false, std::nullopt, ""});
                                 clock.Advance(20s);
                               }));
                               return core::New("boom");
                             },
                             {rollback::WithClock(&clock)});
  EXPECT_THAT(run(ctx), tmtest::ErrorHasText("boom"));
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"slow", "B", "A"}));
  auto cut = logs.Find(
      "undo ended by its time limit; the undo steps left may have left resources "
      "behind");
  ASSERT_TRUE(cut);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*cut, "steps-left"), "2");

  // An undo within its time says nothing of the kind.
  logs.Clear();
  Recorder quick;
  auto ok = rollback::Scope(10s,
                            [&](const core::Context& ctx) -> core::Error {
                              EXPECT_OK(rollback::Register(ctx, quick.Action("A")));
                              return core::New("boom");
                            },
                            {rollback::WithClock(&clock)});
  EXPECT_THAT(ok(ctx), tmtest::ErrorHasText("boom"));
  EXPECT_FALSE(
      logs.Find("undo ended by its time limit; the undo steps left may have left "
                "resources behind"));
}

TEST(RollbackScope, FaultInTheBodyIsLoggedAndRolledBack) {
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  Recorder rec;
  auto run = rollback::Scope(5s, [&](const core::Context& ctx) -> core::Error {
    EXPECT_OK(rollback::Register(ctx, rec.Action("A")));
    // The throw becomes the error "panic: 7" and a "panic recovered" log at error level, with a
    // reason holding the thrown text and a stack field.
    throw std::runtime_error("7");
  });
  core::Error err;
  EXPECT_NO_THROW(err = run(ctx));
  EXPECT_EQ(err.text(), "panic: 7");
  EXPECT_EQ(rec.Names(), std::vector<std::string>{"A"});
  auto rec_log = logs.Find("panic recovered");
  ASSERT_TRUE(rec_log.has_value());
  EXPECT_EQ(rec_log->level, logcore::Level::kError);
  auto reason = tmtest::LogCapture::FieldJSON(*rec_log, "reason");
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("7"), std::string::npos);
  EXPECT_TRUE(tmtest::LogCapture::FieldJSON(*rec_log, "stack").has_value());
}

TEST(RollbackScope, PredicateCanKeepWhatWasMade) {
  const core::Error keep = core::New("keep it");
  Recorder rec;
  auto run = rollback::Scope(
      5s,
      [&](const core::Context& ctx) -> core::Error {
        EXPECT_OK(rollback::Register(ctx, rec.Action("A")));
        return keep;
      },
      {rollback::WithShouldRollback([&](const core::Error& e) { return !core::Is(e, keep); })});
  EXPECT_EQ(run(core::Context::Background()), keep);
  EXPECT_TRUE(rec.runs.empty());
}

TEST(RollbackRegister, OutsideAScopeIsRefused) {
  bool ran = false;
  // The background context carries no undo stack, so the action is never stored and never runs.
  core::Error err =
      rollback::Register(core::Context::Background(), [&](const core::Context&) { ran = true; });
  EXPECT_THAT(err, tmtest::ErrorIs(rollback::kNoScope));
  EXPECT_EQ(err.text(), "provided context is not associated with a rollback scope");
  EXPECT_FALSE(ran);
}

}  // namespace
