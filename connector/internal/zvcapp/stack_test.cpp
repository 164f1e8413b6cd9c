/*
 * Checks the job stack: the order in which jobs are cancelled and return, that lower jobs see the
 * caller's values but not its end, how thrown exceptions and later errors are reported, and how a
 * composed factory closes what it made. Jobs run on the stack's threads, so their events go
 * through a mutex-guarded Journal.
 */
#include "connector/internal/zvcapp/stack.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "connector/internal/logx/context.h"
#include "testing/log_capture.h"

namespace zvcapp {
namespace {

// Records the order in which jobs see their context end and return.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Blocks until its context ends, then records both events, so for one job "cancelled" comes right
// before "returned".
Job Waiter(Journal& j, std::string name, core::Error result = {}) {
  return [&j, name, result](const core::Context& ctx) {
    ctx.Done().Wait();
    j.Add(name + " cancelled");
    j.Add(name + " returned");
    return result;
  };
}

TEST(StackTest, StopsFromTheTopDown) {
  tmtest::LogCapture logs;
  core::Error boom = core::New("boom");
  struct Case {
    const char* name;
    bool cancel_caller;
    std::vector<std::string> want;
    int want_error;  // 0 none, 1 boom
  };
  // A lower job is cancelled only in the exit step of the job above, so each "returned" comes
  // before the next "cancelled", which makes the expected orders exact.
  const Case cases[] = {
      {"caller cancels",
       true,
       {"C cancelled", "C returned", "B cancelled", "B returned", "A cancelled", "A returned"},
       0},
      {"bottom fails at once",
       false,
       {"A failed", "C cancelled", "C returned", "B cancelled", "B returned"},
       1},
      {"middle returns by itself",
       false,
       {"B done", "C cancelled", "C returned", "A cancelled", "A returned"},
       0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Journal j;
    std::vector<Job> jobs;
    // The case index picks the job set: case 1 has a bottom that fails at once, case 2 a middle
    // that returns at once.
    if (i == 1) {
      jobs = {[&](const core::Context&) {
                j.Add("A failed");
                return boom;
              },
              Waiter(j, "B"), Waiter(j, "C")};
    } else if (i == 2) {
      jobs = {Waiter(j, "A"),
              [&](const core::Context&) {
                j.Add("B done");
                return core::Error();
              },
              Waiter(j, "C")};
    } else {
      jobs = {Waiter(j, "A"), Waiter(j, "B"), Waiter(j, "C")};
    }
    auto [ctx, cancel] =
        core::WithCancel(logx::WithLogger(core::Context::Background(), logs.logger()));
    // Cancelling before RunStack means the top sees its end at once; the others never see the
    // caller's end.
    if (c.cancel_caller) cancel();
    core::Error err = RunStack(ctx, jobs);
    // Releases the context in the cases where the caller did not cancel.
    cancel();
    EXPECT_EQ(j.events, c.want);
    EXPECT_EQ(err, c.want_error ? boom : core::Error());
  }
}

TEST(StackTest, LowerJobsSeeValuesButNotTheCallersEnd) {
  tmtest::LogCapture logs;
  auto [ctx, cancel] =
      core::WithCancel(logx::WithLogger(core::Context::Background(), logs.logger()));
  std::atomic<bool> bottom_saw_end_early{false};
  std::atomic<bool> top_done{false};
  core::Error err = RunStack(ctx, {[&](const core::Context& c) {
                                     logx::FromContext(c).Info("bottom has the logger");
                                     c.Done().Wait();
                                     // Only the stack's own cancel, which comes after the top has
                                     // finished, may end the bottom's context.
                                     if (!top_done) bottom_saw_end_early = true;
                                     return core::Error();
                                   },
                                   [&](const core::Context&) -> core::Error {
                                     // The top ends by itself with an error; a later error is only
                                     // logged.
                                     top_done = true;
                                     return core::New("top failed");
                                   }});
  // The caller cancels only after RunStack has returned, so the bottom's end must have come from
  // the stack.
  cancel();
  EXPECT_EQ(err.text(), "top failed");
  EXPECT_FALSE(bottom_saw_end_early);
  EXPECT_TRUE(logs.Find("bottom has the logger"));
}

TEST(StackTest, FaultsBecomeErrorsAndLaterErrorsAreLogged) {
  tmtest::LogCapture logs;
  auto ctx = logx::WithLogger(core::Context::Background(), logs.logger());
  core::Error err = RunStack(
      ctx, {[](const core::Context& c) -> core::Error {
              c.Done().Wait();
              return core::New("second");
            },
            [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); }});
  EXPECT_EQ(err.text(), "panic: boom");
  auto panic = logs.Find("panic recovered");
  ASSERT_TRUE(panic);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*panic, "reason"), "\"boom\"");
  auto suppressed = logs.Find("suppressed error");
  ASSERT_TRUE(suppressed);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*suppressed, "error"), "\"second\"");
  // An empty stack returns no error.
  EXPECT_FALSE(RunStack(ctx, {}));
}

TEST(ComposeStackTest, FailureClosesWhatWasCreatedInOrder) {
  std::vector<std::string> events;
  auto ok = [&](std::string name) -> JobFactory {
    return [&events, name](const core::Context&) -> core::Result<JobAndCloser> {
      events.push_back("create " + name);
      JobAndCloser out;
      out.job = [](const core::Context&) { return core::Error(); };
      out.closer = [&events, name]() -> core::Error {
        events.push_back("close " + name);
        // Only b's closer fails, which shows that a close error does not stop the later closers.
        return name == "b" ? core::New("close b failed") : core::Error();
      };
      return out;
    };
  };
  core::Error boom = core::New("health: failed to listen on x: y");
  JobFactory failing = [&](const core::Context&) -> core::Result<JobAndCloser> {
    events.push_back("create c");
    return boom;
  };
  // d comes after the failing factory, so it is never created.
  auto r = ComposeStack({ok("a"), ok("b"), failing, ok("d")})(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), boom) << "returned unchanged";
  EXPECT_EQ(events,
            (std::vector<std::string>{"create a", "create b", "create c", "close a", "close b"}));

  events.clear();
  auto good = ComposeStack({ok("a"), ok("b")})(core::Context::Background());
  ASSERT_TRUE(good.ok());
  // ToJob runs the two jobs, which return at once, and then the closer, whose "close b failed" it
  // drops.
  EXPECT_FALSE(ToJob([&](const core::Context&) -> core::Result<JobAndCloser> { return *good; },
                     core::Context::Background()));
  EXPECT_EQ(events, (std::vector<std::string>{"create a", "create b", "close a", "close b"}));
  // The closer can run again, and it returns the first close error.
  EXPECT_EQ(good->closer().text(), "close b failed");
}

}  // namespace
}  // namespace zvcapp
