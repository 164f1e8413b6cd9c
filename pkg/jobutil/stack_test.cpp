/*
 * Tests the stack: the strict top-down stop order for each way a stack can begin to end, lower
 * jobs keeping the caller's values but not its end, middleware order, the joining of every worker,
 * faults of jobs and of aggregators, custom aggregators seeing results in exit order, and the
 * collecting aggregator running the top job on the caller's thread. Recorded writes cancel and
 * return entries to a journal so the order can be compared.
 */
#include "pkg/jobutil/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/error_matchers.h"
#include "testing/journal.h"
#include "testing/threads.h"

namespace jobutil {
namespace {

using tmtest::Journal;

// A job that notes when its context ends and, unless it ends at once, waits for that.
Job Recorded(Journal& journal, std::string name, bool end_at_once, core::Error result) {
  return [&journal, name, end_at_once, result](const core::Context& ctx) {
    // The cancel entry is written the moment the context ends; resetting the registration before
    // the return entry keeps the stack's own cancel, which exit_step sends after a job returns,
    // from being logged for a job that ended first.
    core::Signal::Registration reg =
        ctx.Done().OnFire([&journal, name] { journal.Add("cancel " + name); });
    if (!end_at_once) ctx.Done().Wait();
    reg.Reset();
    journal.Add("return " + name);
    return result;
  };
}

TEST(Stack, StopsStrictlyFromTheTopDown) {
  const core::Error ea = core::New("a failed");
  const core::Error eb = core::New("b failed");
  const core::Error ec = core::New("c failed");
  struct Case {
    std::string name;
    int ends_first;  // -1: the caller's context is cancelled
    std::vector<core::Error> results;
    std::vector<std::string> want;
    core::Error want_err;
  };
  // Traced for "middle ends cleanly, top fails when stopped": b returns and exit_step(1) cancels
  // the top, c. c returns ec, and exit_step(2) walks top from 2 past the done b down to 0 and
  // cancels a. ec wins because it is the first error in exit order, and b's clean result is no
  // error.
  const std::vector<Case> cases = {
      {"caller cancels",
       -1,
       {ea, eb, ec},
       {"cancel c", "return c", "cancel b", "return b", "cancel a", "return a"},
       ec},
      {"bottom fails at once",
       0,
       {ea, {}, {}},
       {"return a", "cancel c", "return c", "cancel b", "return b"},
       ea},
      {"middle ends cleanly",
       1,
       {{}, {}, {}},
       {"return b", "cancel c", "return c", "cancel a", "return a"},
       {}},
      {"middle ends cleanly, top fails when stopped",
       1,
       {{}, {}, ec},
       {"return b", "cancel c", "return c", "cancel a", "return a"},
       ec},
      {"top fails at once",
       2,
       {{}, {}, ec},
       {"return c", "cancel b", "return b", "cancel a", "return a"},
       ec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    const char* names[] = {"a", "b", "c"};
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.push_back(Recorded(journal, names[i], i == c.ends_first, c.results[i]));
    }
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // Cancelling before Run ends only the top job's context at once; a and b are built on
    // Background and wait for the stack.
    if (c.ends_first < 0) cancel();
    core::Error err = Stack(jobs).Run(ctx);
    cancel();
    EXPECT_EQ(journal.Entries(), c.want);
    EXPECT_EQ(err, c.want_err) << err.text();
  }
}

TEST(Stack, LowerJobsSeeTheCallersValuesButNotItsEnd) {
  static const core::ContextKey<std::string> kKey;
  auto [parent, cancel] = core::WithCancel(core::Context::Background());
  core::Context ctx = core::WithValue(parent, kKey, std::string("request-1"));
  std::string seen_value;
  bool bottom_done_while_top_ran = true;
  std::atomic<bool> bottom_started = false;
  core::Context bottom_ctx;
  std::mutex mu;

  Job bottom = [&](const core::Context& c) {
    {
      std::lock_guard lock(mu);
      bottom_ctx = c;
      // The caller's value is reached through the joined context, which carries ctx's values over
      // a Background base.
      seen_value = *c.Value(kKey);
    }
    bottom_started = true;
    c.Done().Wait();
    return core::Error();
  };
  Job top = [&](const core::Context& c) {
    while (!bottom_started) std::this_thread::yield();
    cancel();  // the caller's context ends: the top sees it at once
    c.Done().Wait();
    std::lock_guard lock(mu);
    // bottom is still running here: the stack cancels it only in exit_step after top returns, even
    // though the caller's context ended earlier.
    bottom_done_while_top_ran = bottom_ctx.Done().Fired();
    return c.Err();
  };
  core::Error err = Stack({bottom, top}).Run(ctx);
  EXPECT_TRUE(core::Is(err, core::kCanceled)) << err.text();
  EXPECT_EQ(seen_value, "request-1");
  EXPECT_FALSE(bottom_done_while_top_ran);
}

TEST(Stack, EmptyStackReturnsAtOnce) { EXPECT_FALSE(Stack({}).Run(core::Context::Background())); }

TEST(Stack, MiddlewaresWrapEveryJobFirstOutermost) {
  Journal journal;
  auto named = [&journal](std::string name) -> Middleware {
    return [&journal, name](Job job) -> Job {
      return [&journal, name, job](const core::Context& ctx) {
        journal.Add(name + " in");
        core::Error err = job(ctx);
        journal.Add(name + " out");
        return err;
      };
    };
  };
  Job job = [&](const core::Context&) {
    journal.Add("job");
    return core::Error();
  };
  // Applying the middlewares last to first makes outer the outermost wrapper, so its entries
  // enclose inner's.
  EXPECT_OK(Stack({job}).WithMiddlewares({named("outer"), named("inner")}).Run({}));
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"outer in", "inner in", "job", "inner out", "outer out"}));
}

TEST(Stack, EveryWorkerIsJoinedBeforeRunReturns) {
  const int before = tmtest::ThreadCount();
  constexpr int kJobs = 6;
  std::atomic<int> started = 0;
  int during = 0;
  std::vector<Job> jobs;
  for (int i = 0; i < kJobs - 1; ++i) {
    jobs.push_back([&](const core::Context& ctx) {
      ++started;
      ctx.Done().Wait();
      return core::Error();
    });
  }
  jobs.push_back([&](const core::Context&) {
    while (started < kJobs - 1) std::this_thread::yield();
    during = tmtest::ThreadCount();
    return core::Error();
  });
  // With the default aggregator every job, the top included, runs on a worker, so six threads run
  // beside the caller; when the top exits, exit_step cancels the job below it, and each exit in
  // turn releases the next one down.
  EXPECT_OK(Stack(jobs).Run(core::Context::Background()));
  EXPECT_GE(during, before + kJobs);
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

TEST(Stack, FaultWithoutRecoveryReachesTheCallerAfterEveryJobEnded) {
  const int before = tmtest::ThreadCount();
  std::atomic<bool> other_returned = false;
  Job waits = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    other_returned = true;
    return core::Error();
  };
  Job faults = [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); };
  // faults is the top; the test expects its exit to still cancel waits through exit_step, and Run
  // rethrows only after joining both workers.
  EXPECT_THROW((void)Stack({waits, faults}).Run(core::Context::Background()), std::runtime_error);
  EXPECT_TRUE(other_returned);
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

TEST(Stack, CustomAggregatorSeesEveryResultInOrderOfExit) {
  const core::Error ea = core::New("a");
  const core::Error eb = core::New("b");
  std::vector<core::Error> seen;
  errh::ConcurrentAggregator all = [&](errh::ErrorQueue& q) {
    for (auto next = q.Pop({}); next.ok(); next = q.Pop({})) seen.push_back(next->err);
    return core::Error();
  };
  Job a = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    return ea;
  };
  Job b = [&](const core::Context&) { return eb; };
  // b, the top, ends first, and a ends only after the stack cancels it, so the queue yields eb
  // before ea.
  EXPECT_OK(Stack({a, b}).WithErrorAggregator(all).Run({}));
  EXPECT_EQ(seen, (std::vector<core::Error>{eb, ea}));
}

TEST(Stack, FailingAggregatorStopsEveryJobBeforeTheFaultGoesOn) {
  const int before = tmtest::ThreadCount();
  std::atomic<int> returned = 0;
  Job waits = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    ++returned;
    return core::Error();
  };
  errh::ConcurrentAggregator broken = [](errh::ErrorQueue&) -> core::Error {
    throw std::runtime_error("aggregator broke");
  };
  // broken throws at once; Run closes the queue, cancels every item under the lock and joins, so
  // all three jobs return before the exception leaves Run.
  EXPECT_THROW((void)Stack({waits, waits, waits}).WithErrorAggregator(broken).Run({}),
               std::runtime_error);
  EXPECT_EQ(returned, 3);

  // One that stops taking early leaves nobody waiting either.
  Job ends = [](const core::Context&) { return core::New("x"); };
  errh::ConcurrentAggregator first_only = [](errh::ErrorQueue& q) {
    auto next = q.Pop({});
    return next.ok() ? next->err : core::Error();
  };
  // first_only takes one error and returns; closing the queue afterwards makes the other
  // hand-overs to the unbuffered queue fail instead of blocking, so every worker can be joined.
  // The result is an error because every job ends with one.
  EXPECT_TRUE(Stack({ends, ends, ends}).WithErrorAggregator(first_only).Run({}));
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

// With an aggregator that acts only on the errors it takes, the top job runs on the caller's
// thread; a job below that ends still stops the stack from the top, and an aggregator that
// fails on that error still stops every job before the fault goes on.
TEST(Stack, WithACollectingAggregatorTheTopJobRunsOnTheCaller) {
  const int before = tmtest::ThreadCount();
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id top_thread;
  Job waits = [](const core::Context& ctx) {
    ctx.Done().Wait();
    return core::Error();
  };
  Job top = [&](const core::Context& ctx) {
    top_thread = std::this_thread::get_id();
    ctx.Done().Wait();
    return core::Error();
  };
  Job fails = [](const core::Context&) { return core::New("lower failed"); };
  // fails ends at once and cancels the top, which runs on this thread; the queue has room for all
  // three results, so the aggregator then finds "lower failed" as the first error.
  EXPECT_THAT(Stack({waits, fails, top})
                  .WithCollectingAggregator(errh::First(errh::Ignore))
                  .Run(core::Context::Background()),
              tmtest::ErrorHasText("lower failed"));
  EXPECT_EQ(top_thread, caller);

  std::atomic<int> returned = 0;
  Job counted = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    ++returned;
    return core::Error();
  };
  errh::Aggregator breaks_on_error([] {
    return errh::Collection{[](const core::Error& err) {
                              if (err) throw std::runtime_error("aggregator broke");
                            },
                            [] { return core::Error(); }};
  });
  // fails' exit cancels the top counted, whose exit cancels the one below it; the aggregator then
  // throws on fails' error, and Run's catch cancels whatever still runs, so all three counted jobs
  // return.
  EXPECT_THROW((void)Stack({counted, fails, counted, counted})
                   .WithCollectingAggregator(breaks_on_error)
                   .Run(core::Context::Background()),
               std::runtime_error);
  EXPECT_EQ(returned, 3);
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

}  // namespace
}  // namespace jobutil
