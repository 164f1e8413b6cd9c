#include "connector/internal/jobs/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "connector/internal/jobs/stop_hold.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logging/logging.h"
#include "pkg/syncx/event.h"
#include "pkg/syncx/thread.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"

namespace jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The scheduler's plain-text lines, at every level, carried by the unit's context.
struct JobLines {
  std::mutex mu;
  std::vector<std::string> lines;
  core::Context Context(const core::Context& parent = core::Context::Background()) {
    return logging::ContextWithEntry(
        parent, logging::Entry(
                    [this](logging::Level level, std::string_view msg,
                           const std::vector<logging::Field>& fields) {
                      std::lock_guard lock(mu);
                      lines.push_back(logging::FormatLine("T", level, msg, fields));
                    },
                    logging::Level::kTrace));
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(Scheduler, RefusesAJobWithoutNameOrFunction) {
  auto s = NewScheduler();
  ASSERT_OK(s);
  EXPECT_THAT((*s)->OnceNowFn("", [](const core::Context&) { return core::Error(); }),
              tmtest::ErrorTextIs("provided arguments are invalid, name: \"\", fn is nil: false"));
  EXPECT_THAT((*s)->OnceNowFn("a", nullptr),
              tmtest::ErrorTextIs("provided arguments are invalid, name: \"a\", fn is nil: true"));
  EXPECT_EQ((*s)->Pending(), 0u);
}

// Each run's outcome is one line with the job's id and name; a finished job's name is free.
TEST(Scheduler, LogsTheOutcomeOfEachRun) {
  JobLines lines;
  auto s = NewScheduler();
  ASSERT_OK(s);
  (*s)->Start(lines.Context());
  ASSERT_OK((*s)->OnceNowFn("ok-job", [](const core::Context&) { return core::Error(); }));
  ASSERT_OK((*s)->OnceNowFn("bad-job", [](const core::Context&) { return core::New("nope"); }));
  ASSERT_OK((*s)->OnceNowFn(
      "wild-job", [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(tmtest::Eventually([&] { return lines.Snapshot().size() == 3; }, 5s));
  ASSERT_TRUE(tmtest::Eventually([&] { return (*s)->Pending() == 0; }, 5s));
  std::string all;
  for (const auto& l : lines.Snapshot()) all += l + "\n";
  EXPECT_THAT(all, ::testing::ContainsRegex(
                       "level=debug msg=\"job finished\" job-id=[0-9a-f-]{36} job-name=ok-job\n"));
  EXPECT_THAT(all, ::testing::ContainsRegex(
                       "level=warning msg=\"job failed\" job-id=[0-9a-f-]{36} job-name=bad-job "
                       "error=nope\n"));
  EXPECT_THAT(all, ::testing::ContainsRegex(
                       "level=error msg=\"job panicked\" job-id=[0-9a-f-]{36} job-name=wild-job "
                       "panic=boom\n"));
  // The name can be used again.
  std::atomic<bool> again = false;
  ASSERT_OK((*s)->OnceNowFn("bad-job", [&](const core::Context&) {
    again = true;
    return core::Error();
  }));
  EXPECT_TRUE(tmtest::Eventually([&] { return again.load(); }, 5s));
  EXPECT_OK((*s)->Stop());
}

// A job's context derives from the context the scheduler was started with: the job ends when
// that one ends, and jobs added before the start wait for it.
TEST(Scheduler, JobsRunUnderTheStartedContext) {
  JobLines lines;
  auto s = NewScheduler();
  ASSERT_OK(s);
  std::atomic<bool> started = false, ended = false;
  ASSERT_OK((*s)->OnceNowFn("waits", [&](const core::Context& ctx) {
    started = true;
    ctx.Done().Wait();
    ended = true;
    return ctx.Err();
  }));
  EXPECT_FALSE(tmtest::Eventually([&] { return started.load(); }, 200ms)) << "not before Start";
  auto [unit_ctx, stop_unit] = core::WithCancel(lines.Context());
  (*s)->Start(unit_ctx);
  ASSERT_TRUE(tmtest::Eventually([&] { return started.load(); }, 5s));
  EXPECT_FALSE(ended);
  stop_unit();
  EXPECT_TRUE(tmtest::Eventually([&] { return ended.load(); }, 5s));
  EXPECT_OK((*s)->Stop());
}

// At the process's thread limit a job is refused with its name and dropped, whether it comes
// while the scheduler runs or was waiting for its start; jobs run again once threads are free.
TEST(Scheduler, AJobWhoseThreadIsRefusedIsDroppedWithTheRefusal) {
  JobLines lines;
  auto s = NewScheduler();
  ASSERT_OK(s);
  std::atomic<int> ran = 0;
  auto count = [&](const core::Context&) {
    ++ran;
    return core::Error();
  };
  ASSERT_OK((*s)->OnceNowFn("waiting", count));
  {
    syncx::ThreadLimit limit(syncx::RunningThreads());
    (*s)->Start(lines.Context());
    core::Error refused = (*s)->OnceNowFn("refused", count);
    EXPECT_TRUE(core::Is(refused, syncx::kThreadUnavailable)) << refused.text();
    EXPECT_THAT(refused.text(), HasSubstr("job refused failed to start"));
    EXPECT_EQ((*s)->Pending(), 0u);
  }
  const auto logged = lines.Snapshot();
  EXPECT_THAT(logged, ::testing::Contains(::testing::AllOf(HasSubstr("job failed to start"),
                                                           HasSubstr("waiting"))));
  ASSERT_OK((*s)->OnceNowFn("after", count));
  EXPECT_TRUE(tmtest::Eventually([&] { return ran.load() == 1; }, 5s));
  EXPECT_OK((*s)->Stop());
  EXPECT_EQ(ran.load(), 1) << "only the job started after the limit ran";
}

TEST(Scheduler, CancelsAJobByName) {
  JobLines lines;
  auto s = NewScheduler();
  ASSERT_OK(s);
  EXPECT_OK((*s)->Cancel("nothing-of-that-name"));

  // Not started yet: it never runs.
  std::atomic<bool> ran = false;
  ASSERT_OK((*s)->OnceNowFn("early", [&](const core::Context&) {
    ran = true;
    return core::Error();
  }));
  ASSERT_OK((*s)->Cancel("early"));
  (*s)->Start(lines.Context());

  std::atomic<bool> running = false;
  ASSERT_OK((*s)->OnceNowFn("registration-code-job-1", [&](const core::Context& ctx) {
    running = true;
    ctx.Done().Wait();
    return ctx.Err();
  }));
  ASSERT_TRUE(tmtest::Eventually([&] { return running.load(); }, 5s));
  ASSERT_OK((*s)->Cancel("registration-code-job-1"));
  ASSERT_TRUE(tmtest::Eventually([&] { return (*s)->Pending() == 0; }, 5s));
  EXPECT_FALSE(ran);
  // The worker writes the job's failure after it has left the pending set.
  ASSERT_TRUE(tmtest::Eventually([&] { return lines.Snapshot().size() == 1; }, 5s));
  ASSERT_EQ(lines.Snapshot().size(), 1u);
  EXPECT_THAT(lines.Snapshot()[0], HasSubstr("msg=\"job failed\""));
  EXPECT_THAT(lines.Snapshot()[0], HasSubstr("job-name=registration-code-job-1 error="));
  EXPECT_OK((*s)->Stop());
}

// A cancelled job may still be finishing: Wait returns once it has, or when the waiter's own
// context ends first.
TEST(Scheduler, WaitsForACancelledJobToReturn) {
  auto s = NewScheduler();
  ASSERT_OK(s);
  ASSERT_OK((*s)->OnceNowFn("early", [](const core::Context&) { return core::Error(); }));
  ASSERT_OK((*s)->Cancel("early"));
  EXPECT_OK((*s)->Wait(core::Context::Background(), "early")) << "dropped before it ran";
  EXPECT_OK((*s)->Wait(core::Context::Background(), "nothing-of-that-name"));
  (*s)->Start(core::Context::Background());

  syncx::Event release;
  std::atomic<bool> running = false;
  std::atomic<bool> returned = false;
  ASSERT_OK((*s)->OnceNowFn("registration-code-job-1", [&](const core::Context& ctx) {
    running = true;
    ctx.Done().Wait();
    // What it started still runs to its end after the cancellation.
    ignoring::Drop(release.Wait(core::Context::Background()), "the background never ends");
    returned = true;
    return ctx.Err();
  }));
  ASSERT_TRUE(tmtest::Eventually([&] { return running.load(); }, 5s));
  ASSERT_OK((*s)->Cancel("registration-code-job-1"));
  auto [gone, stop] = core::WithCancel(core::Context::Background());
  stop();
  EXPECT_THAT((*s)->Wait(gone, "registration-code-job-1"), tmtest::ErrorIs(core::kCanceled));
  EXPECT_FALSE(returned);

  std::thread releaser([&] { release.Set(); });
  EXPECT_OK((*s)->Wait(core::Context::Background(), "registration-code-job-1"));
  EXPECT_TRUE(returned);
  releaser.join();
  EXPECT_OK((*s)->Stop());
}

// Stop ends every job and waits for it. A job still at work on its cleanup context when the
// stop wait has passed (a call whose outcome it must record) is cut short there and waited for
// again: Stop reports the time-out only once the job has returned, the cleanup context of the
// whole unit goes on, and the scheduler takes no new job.
TEST(Scheduler, StopCutsTheCleanupWorkOfJobsPastItsWait) {
  JobLines lines;
  auto [app, stop_app] = core::WithCancel(lines.Context());
  cleanupctx::Result unit = cleanupctx::New(app, 30s);
  auto s = std::make_shared<Scheduler>(200ms);
  s->Start(unit.ctx);
  std::atomic<bool> stopped_first = false;
  std::atomic<bool> returned = false;
  syncx::Event running;
  ASSERT_OK(s->OnceNowFn("registration-code-job-1", [&](const core::Context& ctx) {
    running.Set();
    ignoring::Drop(ctx.Done().WaitFor(30s), "checked below");
    stopped_first = !cleanupctx::Get(ctx).Done().Fired();
    ignoring::Drop(cleanupctx::Get(ctx).Done().WaitFor(30s), "returned is checked");
    returned = true;
    return core::Error();
  }));
  ASSERT_OK(running.Wait(core::Context::Background()));
  stop_app();  // the daemon stops: the unit's cleanup context keeps its grace
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(s->Stop(), tmtest::ErrorTextIs("failed to stop jobs: timed out waiting for running "
                                             "jobs"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(stopped_first) << "the job's context ended before its cleanup context";
  EXPECT_TRUE(returned) << "Stop returns once the job has";
  EXPECT_EQ(s->Pending(), 0u);
  EXPECT_FALSE(cleanupctx::Get(unit.ctx).Done().Fired());
  std::string all;
  for (const auto& l : lines.Snapshot()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("msg=\"jobs still running at the stop are cut short\" "
                             "job-name=registration-code-job-1\n"));
  EXPECT_THAT(s->OnceNowFn("late", [](const core::Context&) { return core::Error(); }),
              tmtest::ErrorHasText("scheduler is stopped"));
  unit.cancel();
}

// A job blocked in a call that ignores both its contexts cannot hold the stop: past the stop
// wait and the cut wait, Stop returns without it, names it in a warning, in its error and in
// LeftRunning, and keeps the scheduler alive for its thread. A job that heeds its cleanup
// context ends at the cut and is not named. Once the stuck job has returned, a later Stop
// joins its thread and gives the scheduler back to its owner, who frees it.
TEST(Scheduler, StopIsBoundedAndLeavesAJobThatIgnoresItsContexts) {
  JobLines lines;
  auto [app, stop_app] = core::WithCancel(lines.Context());
  cleanupctx::Result unit = cleanupctx::New(app, 30s);
  std::atomic<bool> destroyed = false;
  auto s = std::shared_ptr<Scheduler>(new Scheduler(100ms, 200ms), [&](Scheduler* p) {
    delete p;
    destroyed = true;
  });
  s->Start(unit.ctx);
  syncx::Event release;
  syncx::Event stuck_running;
  syncx::Event heeding_running;
  std::atomic<bool> stuck_returned = false;
  ASSERT_OK(s->OnceNowFn("registration-code-job-stuck", [&](const core::Context&) {
    stuck_running.Set();
    ignoring::Drop(release.Wait(core::Context::Background()), "released by the test");
    stuck_returned = true;
    return core::Error();
  }));
  ASSERT_OK(s->OnceNowFn("registration-code-job-heeding", [&](const core::Context& ctx) {
    heeding_running.Set();
    ignoring::Drop(cleanupctx::Get(ctx).Done().WaitFor(30s), "the cut ends it");
    return core::Error();
  }));
  ASSERT_OK(stuck_running.Wait(core::Context::Background()));
  ASSERT_OK(heeding_running.Wait(core::Context::Background()));
  stop_app();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(s->Stop(),
              tmtest::ErrorTextIs("failed to stop jobs: timed out waiting for running jobs; left "
                                  "running: registration-code-job-stuck"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms) << "the stop wait and the cut wait";
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(stuck_returned);
  EXPECT_THAT(LeftRunning(), ::testing::Contains("registration-code-job-stuck"));
  EXPECT_THAT(LeftRunning(), ::testing::Not(::testing::Contains("registration-code-job-heeding")));
  std::string all;
  for (const auto& l : lines.Snapshot()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("msg=\"jobs still running at the stop are cut short\" "
                             "job-name=registration-code-job-stuck "
                             "job-name=registration-code-job-heeding\n"));
  EXPECT_THAT(all, HasSubstr("level=warning msg=\"jobs still running after their cut are left "
                             "running\" job-name=registration-code-job-stuck\n"));

  // The owner lets go while the job still runs: the scheduler stays, as the job's thread uses it.
  std::weak_ptr<Scheduler> weak = s;
  s.reset();
  EXPECT_FALSE(destroyed);
  release.Set();
  ASSERT_TRUE(tmtest::Eventually([&] { return stuck_returned.load(); }, 5s));
  auto again = weak.lock();
  ASSERT_TRUE(again);
  ASSERT_TRUE(tmtest::Eventually([&] { return again->Pending() == 0; }, 5s));
  EXPECT_OK(again->Stop()) << "the job has ended: its thread is joined";
  again.reset();
  EXPECT_TRUE(destroyed) << "no job left: the scheduler is its owner's again";
  unit.cancel();
}

// Ending a job's contexts runs what waits on them (callbacks of other code, which may take a
// while); neither Stop nor Cancel holds the scheduler's lock meanwhile, so such a waiter that
// needs it (here: another thread asking for the pending jobs) does not hold up the stop.
TEST(Scheduler, EndsTheJobsContextsWithoutItsLockHeld) {
  struct Probe {
    std::vector<std::thread> threads;
    std::atomic<int> lock_free{0};
    std::atomic<int> fired{0};
    // Asks `s` for its jobs from another thread and waits a while for the answer.
    void Ask(Scheduler& s) {
      ++fired;
      auto answered = std::make_shared<syncx::Event>();
      threads.emplace_back([&s, answered] {
        ignoring::Drop(s.Pending(), "only whether it answers counts");
        answered->Set();
      });
      if (answered->Done().WaitFor(2s)) ++lock_free;
    }
  };
  struct Case {
    const char* name;
    bool by_cancel;  // Cancel by name; otherwise Stop, past its wait (both contexts)
  };
  for (const Case& c : {Case{"stop", false}, Case{"cancel by name", true}}) {
    SCOPED_TRACE(c.name);
    Probe probe;
    cleanupctx::Result unit = cleanupctx::New(core::Context::Background(), 30s);
    auto s = std::make_shared<Scheduler>(100ms, 5s);
    s->Start(unit.ctx);
    syncx::Event running;
    ASSERT_OK(s->OnceNowFn("job", [&](const core::Context& ctx) {
      core::Signal::Registration on_done = ctx.Done().OnFire([&] { probe.Ask(*s); });
      core::Signal::Registration on_cut =
          cleanupctx::Get(ctx).Done().OnFire([&] { probe.Ask(*s); });
      running.Set();
      ignoring::Drop(ctx.Done().WaitFor(30s), "ended by the test");
      if (!c.by_cancel) ignoring::Drop(cleanupctx::Get(ctx).Done().WaitFor(30s), "the cut");
      return core::Error();
    }));
    ASSERT_OK(running.Wait(core::Context::Background()));
    if (c.by_cancel) {
      ASSERT_OK(s->Cancel("job"));
      ASSERT_OK(s->Wait(core::Context::Background(), "job"));
    }
    ignoring::Drop(s->Stop(), "past its wait when stopped: the cut is the point");
    for (auto& t : probe.threads) t.join();
    EXPECT_EQ(probe.fired, c.by_cancel ? 1 : 2)
        << "the job context, and at the cut its cleanup context";
    EXPECT_EQ(probe.lock_free, probe.fired.load());
    unit.cancel();
  }
}

// A job that holds its own scheduler (its function keeps a reference, as a code flow once kept
// the controllers' domain) and is still at work when the stop wait passes: the stop still ends
// with the job, and the scheduler is destroyed by the last outside owner, on that owner's
// thread, never on the job's own.
TEST(Scheduler, AJobHoldingItsSchedulerNeverDestroysItOnItsThread) {
  cleanupctx::Result unit = cleanupctx::New(core::Context::Background(), 30s);
  auto [app, stop_app] = core::WithCancel(unit.ctx);
  std::atomic<bool> destroyed = false;
  std::thread::id destroyed_on;
  std::thread::id job_thread;
  auto s = std::shared_ptr<Scheduler>(new Scheduler(100ms), [&](Scheduler* p) {
    destroyed_on = std::this_thread::get_id();
    delete p;
    destroyed = true;
  });
  s->Start(app);
  syncx::Event running;
  ASSERT_OK(s->OnceNowFn("holder", [&, held = s](const core::Context& ctx) {
    job_thread = std::this_thread::get_id();
    running.Set();
    ignoring::Drop(cleanupctx::Get(ctx).Done().WaitFor(30s), "the stop ends it");
    return core::Error();
  }));
  ASSERT_OK(running.Wait(core::Context::Background()));
  stop_app();
  EXPECT_THAT(s->Stop(), tmtest::ErrorHasText("failed to stop jobs"));
  unit.cancel();  // the daemon's grace ends: nothing is left to end
  s.reset();
  EXPECT_TRUE(destroyed) << "the last reference was the test's";
  EXPECT_EQ(destroyed_on, std::this_thread::get_id());
  EXPECT_NE(destroyed_on, job_thread);
}

// Destroyed without a stop by its owner while a job runs: the destruction stops the job and
// joins its thread.
TEST(Scheduler, DestructionStopsAndJoinsTheJobs) {
  auto s = std::make_shared<Scheduler>(5s);
  s->Start(core::Context::Background());
  std::atomic<bool> returned = false;
  syncx::Event running;
  ASSERT_OK(s->OnceNowFn("job", [&](const core::Context& ctx) {
    running.Set();
    ignoring::Drop(ctx.Done().WaitFor(30s), "returned is checked");
    returned = true;
    return core::Error();
  }));
  ASSERT_OK(running.Wait(core::Context::Background()));
  s.reset();
  EXPECT_TRUE(returned);
}

// A job under a hold is waited for past the stop wait: its hold's context ends neither with the
// job's context, nor with the unit's cleanup context, nor with the cut of the other jobs'
// cleanup work, and the job records its outcome on it. A job without a hold keeps the stop wait and
// is cut at its end meanwhile.
TEST(Scheduler, AStopWaitsForAHeldJobUntilItsWorkEnds) {
  JobLines lines;
  auto [app, stop_app] = core::WithCancel(lines.Context());
  cleanupctx::Result unit = cleanupctx::New(app, 30s);
  auto s = std::make_shared<Scheduler>(100ms, 200ms);
  s->Start(unit.ctx);
  syncx::Event held;
  syncx::Event answered;
  std::atomic<bool> recorded = false;
  ASSERT_OK(s->OnceNowFn("registration-code-job-held", [&](const core::Context& ctx) {
    StopHold hold(ctx, 20s);
    held.Set();
    ignoring::Drop(answered.Wait(hold.ctx()), "checked below");
    recorded = ctx.Err() && !hold.ctx().Err();
    return core::Error();
  }));
  syncx::Event plain_running;
  ASSERT_OK(s->OnceNowFn("registration-code-job-plain", [&](const core::Context& ctx) {
    plain_running.Set();
    ignoring::Drop(cleanupctx::Get(ctx).Done().WaitFor(30s), "the cut ends it");
    return core::Error();
  }));
  ASSERT_OK(held.Wait(core::Context::Background()));
  ASSERT_OK(plain_running.Wait(core::Context::Background()));
  stop_app();
  const auto start = std::chrono::steady_clock::now();
  std::thread answer([&] {
    // The unit's cleanup work ends meanwhile (its grace ran out, or a second interrupt).
    std::this_thread::sleep_for(400ms);
    unit.cancel();
    std::this_thread::sleep_for(400ms);
    answered.Set();
  });
  EXPECT_THAT(s->Stop(), tmtest::ErrorTextIs("failed to stop jobs: timed out waiting for running "
                                             "jobs"));
  answer.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms) << "the held job was waited for";
  EXPECT_TRUE(recorded) << "its hold outlived the job's context and the other job's cut";
  std::string all;
  for (const auto& l : lines.Snapshot()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("msg=\"jobs still running at the stop are cut short\" "
                             "job-name=registration-code-job-plain\n"));
  EXPECT_THAT(all, ::testing::Not(::testing::ContainsRegex("cut short[^\n]*job-held")));
  unit.cancel();
}

// A hold keeps the stop only until its end: when it runs out (its context ends then), or is
// let go early, the job's cleanup work is cut the stop wait later, and a hold taken once the
// job was cut has ended already.
TEST(Scheduler, AHoldKeepsTheStopUntilItsEndOnly) {
  struct Case {
    std::string name;
    core::Duration budget;
    std::optional<core::Duration> let_go;  // the job lets its hold go after this
  };
  const std::vector<Case> cases = {
      {"the hold runs out", 600ms, std::nullopt},
      {"the hold is let go", 20s, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobLines lines;
    auto [app, stop_app] = core::WithCancel(lines.Context());
    cleanupctx::Result unit = cleanupctx::New(app, 30s);
    auto s = std::make_shared<Scheduler>(100ms, 5s);
    s->Start(unit.ctx);
    syncx::Event held;
    std::atomic<bool> hold_ended = false;
    std::atomic<bool> later_hold_ended = false;
    ASSERT_OK(s->OnceNowFn("registration-code-job-1", [&](const core::Context& ctx) {
      {
        StopHold hold(ctx, c.budget);
        held.Set();
        if (c.let_go) {
          std::this_thread::sleep_for(*c.let_go);
        } else {
          ignoring::Drop(hold.ctx().Done().WaitFor(30s), "checked below");
          hold_ended = static_cast<bool>(hold.ctx().Err());
        }
      }
      ignoring::Drop(cleanupctx::Get(ctx).Done().WaitFor(30s), "the cut ends it");
      StopHold later(ctx, 20s);
      later_hold_ended = later.ctx().Done().Fired();
      return core::Error();
    }));
    ASSERT_OK(held.Wait(core::Context::Background()));
    stop_app();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(s->Stop(), tmtest::ErrorTextIs("failed to stop jobs: timed out waiting for "
                                               "running jobs"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 500ms) << "the hold kept the stop";
    EXPECT_LT(took, 3s) << "until its end only";
    if (!c.let_go) EXPECT_TRUE(hold_ended);
    EXPECT_TRUE(later_hold_ended);
    unit.cancel();
  }
}

// Outside a scheduler a hold is its own deadline: it keeps its parent's values, not its end,
// and grants kMaxStopHold at most.
TEST(StopHold, KeepsTheValuesNotTheEndAndIsBounded) {
  static const core::ContextKey<std::string> kName{};
  auto [parent, cancel] =
      core::WithCancel(core::WithValue(core::Context::Background(), kName, std::string("flow")));
  const auto before = std::chrono::system_clock::now();
  StopHold hold(parent, std::chrono::hours(2));
  cancel();
  EXPECT_FALSE(hold.ctx().Done().Fired());
  ASSERT_NE(hold.ctx().Value(kName), nullptr);
  EXPECT_EQ(*hold.ctx().Value(kName), "flow");
  ASSERT_TRUE(hold.ctx().Deadline().has_value());
  EXPECT_LE(*hold.ctx().Deadline(), std::chrono::system_clock::now() + kMaxStopHold);
  EXPECT_GE(*hold.ctx().Deadline(), before + kMaxStopHold - 1min);
}
}  // namespace
}  // namespace jobs
