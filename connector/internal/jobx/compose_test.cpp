/*
 * Tests how jobx composes factories, jobs and middlewares, using a Journal to record the order of
 * creations, runs and closes. The checks cover failed creations closing what was made in creation
 * order, composed closers, ToJob, setup factories, lazy serial creation, context mapping,
 * middleware nesting order, recovery of faults and ServeParallel. Each table test runs its cases
 * under SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/jobx/setup.h"
#include "connector/internal/jobx/stack.h"
#include "pkg/context/recoveryctx/recoveryctx.h"
#include "testing/error_matchers.h"
#include "testing/journal.h"

namespace jobx {
namespace {

using tmtest::Journal;

// A factory that notes its creation and its closing; its job notes its run and returns
// `result`. With `fail` set the creation fails with it instead.
JobFactory Noted(Journal& journal, std::string name, core::Error fail = {}, core::Error result = {},
                 core::Error close_err = {}) {
  // The lambdas capture the journal by reference, so it must outlive the factory and everything it
  // creates.
  return JobFactory(
      [&journal, name, fail, result, close_err](const core::Context&) -> core::Result<Created> {
        journal.Add("create " + name);
        // A failing creation returns before making a job or closer, so it records only "create".
        if (fail) return fail;
        Job job = [&journal, name, result](const core::Context&) {
          journal.Add("run " + name);
          return result;
        };
        iox::CloseFunc closer = [&journal, name, close_err] {
          journal.Add("close " + name);
          return close_err;
        };
        return Created{job, closer};
      });
}

// For both Stack and Parallel, the third child fails: 1 and 2 are closed in creation order, and 4
// is never created.
TEST(ComposeFactory, FailureClosesTheCreatedChildrenInCreationOrder) {
  const core::Error e = core::New("third failed");
  struct Case {
    std::string name;
    ComposeFactoryFunc compose;
  };
  const std::vector<Case> cases = {{"stack", Stack()}, {"parallel", Parallel()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    JobFactory f = c.compose(
        {Noted(journal, "1"), Noted(journal, "2"), Noted(journal, "3", e), Noted(journal, "4")});
    core::Result<Created> created = f({});
    ASSERT_THAT(created, tmtest::ErrorIsExactly(e));
    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"create 1", "create 2", "create 3", "close 1", "close 2"}));
  }
}

// All three closers run even though the first two fail, and Close returns e1, the first error.
TEST(ComposeFactory, ComposedCloserRunsChildrenInCreationOrderAndReturnsFirstError) {
  const core::Error e1 = core::New("close 1 failed");
  const core::Error e2 = core::New("close 2 failed");
  Journal journal;
  JobFactory f = Stack().ComposeFactory(
      {Noted(journal, "1", {}, {}, e1), Noted(journal, "2", {}, {}, e2), Noted(journal, "3")});
  core::Result<Created> created = f({});
  ASSERT_OK(created);
  EXPECT_OK(created->job({}));
  EXPECT_EQ(created->closer.Close(), e1);
  std::vector<std::string> entries = journal.Entries();
  // Only the last three entries are compared, since the ones before them record the creations and
  // runs.
  std::vector<std::string> closes(entries.end() - 3, entries.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"close 1", "close 2", "close 3"}));
}

// ToJob returns the job's result and never close_err; a failed creation runs neither the job nor a
// closer.
TEST(ToJob, RunsTheCloserAfterTheJobWhateverItsResult) {
  const core::Error job_err = core::New("job failed");
  const core::Error create_err = core::New("create failed");
  const core::Error close_err = core::New("close failed");
  struct Case {
    std::string name;
    core::Error fail, result;
    std::vector<std::string> want;
    core::Error want_err;
  };
  const std::vector<Case> cases = {
      {"job fails", {}, job_err, {"create u", "run u", "close u"}, job_err},
      {"job succeeds", {}, {}, {"create u", "run u", "close u"}, {}},
      {"creation fails", create_err, {}, {"create u"}, create_err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    core::Error err = ToJob(Noted(journal, "u", c.fail, c.result, close_err))({});
    EXPECT_EQ(err, c.want_err);
    EXPECT_EQ(journal.Entries(), c.want);
  }
}

// The setup's closer is joined before the children exist, yet on Close it runs ahead of theirs.
TEST(SetupFactory, ClosesWhatTheSetupCreatedBeforeTheChildren) {
  Journal journal;
  SetupFunc setup = [&](const core::Context&,
                        iox::CloseJoiner& joiner) -> core::Result<std::vector<JobFactory>> {
    journal.Add("setup");
    joiner.Join([&] {
      journal.Add("close setup");
      return core::Error();
    });
    return std::vector<JobFactory>{Noted(journal, "child 1"), Noted(journal, "child 2")};
  };
  core::Result<Created> created = SetupFactory(setup, Stack())({});
  ASSERT_OK(created);
  EXPECT_OK(created->closer.Close());
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"setup", "create child 1", "create child 2", "close setup",
                                      "close child 1", "close child 2"}));
}

// On a failed setup only its own closer runs. On a failed child, the children already created
// close first, then the setup, the reverse of the Close order in the test above.
TEST(SetupFactory, FailuresCloseEverythingCreatedSoFar) {
  const core::Error setup_err = core::New("setup failed");
  const core::Error child_err = core::New("child failed");
  struct Case {
    std::string name;
    core::Error setup_fails, child_fails;
    std::vector<std::string> want;
    core::Error want_err;
  };
  const std::vector<Case> cases = {
      {"setup fails", setup_err, {}, {"setup", "close setup"}, setup_err},
      {"child fails",
       {},
       child_err,
       {"setup", "create ok", "create bad", "close ok", "close setup"},
       child_err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    SetupFunc setup = [&](const core::Context&,
                          iox::CloseJoiner& joiner) -> core::Result<std::vector<JobFactory>> {
      journal.Add("setup");
      joiner.Join([&] {
        journal.Add("close setup");
        return core::Error();
      });
      if (c.setup_fails) return c.setup_fails;
      return std::vector<JobFactory>{Noted(journal, "ok"), Noted(journal, "bad", c.child_fails)};
    };
    core::Result<Created> created = SetupFactory(setup, Stack())({});
    ASSERT_THAT(created, tmtest::ErrorIsExactly(c.want_err));
    EXPECT_EQ(journal.Entries(), c.want);
  }
}

// Creation makes nothing up front. Running creates, runs and closes each child in turn. Child 2's
// job fails, so child 3 is never created and e is returned.
TEST(SerialFactory, CreatesEachChildWhenItsTurnComesAndStopsAtTheFirstError) {
  const core::Error e = core::New("second failed");
  Journal journal;
  JobFactory f =
      SerialFactory({Noted(journal, "1"), Noted(journal, "2", {}, e), Noted(journal, "3")});
  core::Result<Created> created = f({});
  ASSERT_OK(created);
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_EQ(created->job({}), e);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"create 1", "run 1", "close 1", "create 2",
                                                         "run 2", "close 2"}));
}

// The job is run with Background yet still sees "unit-7", because MapContext maps the run context
// too.
TEST(MapContext, FactoryAndJobSeeTheMappedContext) {
  static const core::ContextKey<std::string> kUnit;
  auto mapper = [](const core::Context& ctx) {
    return core::WithValue(ctx, kUnit, std::string("unit-7"));
  };
  std::string at_create, at_run;
  JobFactory f([&](const core::Context& ctx) -> core::Result<Created> {
    at_create = *ctx.Value(kUnit);
    Job job = [&](const core::Context& job_ctx) {
      at_run = *job_ctx.Value(kUnit);
      return core::Error();
    };
    return Created{job, iox::NopeClose};
  });
  core::Result<Created> created = f.WrapWith({MapContext(mapper)})({});
  ASSERT_OK(created);
  EXPECT_OK(created->job(core::Context::Background()));
  EXPECT_EQ(at_create, "unit-7");
  EXPECT_EQ(at_run, "unit-7");
}

// Entries read outermost first: recovery wraps everything, m2 wraps m1 because list order puts the
// first innermost, and nullptr is skipped.
TEST(Chains, FirstListedIsInnermostAndRecoveryOutermost) {
  Journal journal;
  auto job_mw = [&journal](std::string name) -> jobutil::Middleware {
    return [&journal, name](Job job) -> Job {
      return [&journal, name, job](const core::Context& ctx) {
        journal.Add(name);
        return job(ctx);
      };
    };
  };
  Job job = [&](const core::Context&) {
    journal.Add("job");
    return core::Error();
  };
  // Success is an empty Error, which tests false.
  EXPECT_FALSE(
      ChainMiddlewares(job_mw("recovery"), {job_mw("m1"), nullptr, job_mw("m2")})(job)({}));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"recovery", "m2", "m1", "job"}));

  Journal fj;
  auto factory_mw = [&fj](std::string name) -> FactoryMiddleware {
    return [&fj, name](JobFactory f) {
      return JobFactory([&fj, name, f](const core::Context& ctx) {
        fj.Add(name);
        return f(ctx);
      });
    };
  };
  JobFactory base = ToFactory(job);
  (void)ChainFactoryMiddlewares(factory_mw("recovery"),
                                {factory_mw("m1"), factory_mw("m2")})(base)({});
  (void)base.WrapWith({factory_mw("w1"), factory_mw("w2")})({});
  // WrapWith follows the same rule: w2 outermost, then w1.
  EXPECT_EQ(fj.Entries(), (std::vector<std::string>{"recovery", "m2", "m1", "w2", "w1"}));
}

// The factory's throw is caught during composition and notifies the observer once;
// ToFactory(bad_job) creates fine because the job does not run yet.
TEST(CompositionRecovery, FaultsInFactoriesAndJobsBecomePanicErrors) {
  int observed = 0;
  core::Context ctx = recoveryctx::WithObserving(
      core::Context::Background(), [&](const recoveryctx::PanicInfo&) { ++observed; });
  JobFactory bad_factory([](const core::Context&) -> core::Result<Created> {
    throw std::runtime_error("factory boom");
  });
  Job bad_job = [](const core::Context&) -> core::Error { throw std::runtime_error("job boom"); };

  core::Result<Created> created = Stack().ComposeFactory({ToFactory(bad_job), bad_factory})(ctx);
  ASSERT_THAT(created, tmtest::ErrorTextIs("panic: factory boom"));
  EXPECT_EQ(observed, 1);

  Job waits = [](const core::Context& c) {
    c.Done().Wait();
    return core::Error();
  };
  // The caller's context has ended, so even the group without cancellation stops.
  auto [ended, cancel] = core::WithCancel(ctx);
  cancel();
  for (const ComposeFactoryFunc& compose :
       std::vector<ComposeFactoryFunc>{Stack(), Parallel(), ServeParallel()}) {
    // The ToFactory children never throw during creation, so every composition succeeds here.
    created = compose({ToFactory(waits), ToFactory(bad_job)})(ctx);
    ASSERT_OK(created);
    // waits returns at once on the ended context, and bad_job's fault becomes the group's result.
    EXPECT_EQ(created->job(ended).text(), "panic: job boom");
  }
  // Each of the three compositions notifies the observer once when bad_job throws: 1 + 3 = 4.
  EXPECT_EQ(observed, 4);
}

// ends returns first; the group then cancels waits, which records kCanceled.
TEST(ServeParallel, FirstJobToEndStopsTheOthers) {
  core::Error seen;
  Job ends = [](const core::Context&) { return core::Error(); };
  Job waits = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    seen = ctx.Err();
    return core::Error();
  };
  EXPECT_OK(ServeParallel().Compose({waits, ends})(core::Context::Background()));
  EXPECT_TRUE(core::Is(seen, core::kCanceled));
}

// Done runs its function exactly once and reports success.
TEST(Done, CallsTheFunctionAndSucceeds) {
  int calls = 0;
  EXPECT_OK(Done([&](const core::Context&) { ++calls; })({}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace jobx
