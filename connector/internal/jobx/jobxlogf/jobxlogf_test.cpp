/*
 * Checks the logging middleware against factories and jobs that fail in chosen ways, reading back
 * what a captured logger received. A table drives creation failure, job failure, plain and wrapped
 * cancellation, and success. A second test cancels the parent with a cause, so the job sees a
 * standard cancellation whose cause is the shutdown. A third checks the level and field of each
 * record.
 */
#include "connector/internal/jobx/jobxlogf/jobxlogf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace jobxlogf {
namespace {

// A factory that fails with create_err when that is set, and otherwise yields a job returning
// job_err with a no-op closer; an empty error means success at that stage.
jobx::JobFactory Returning(core::Error create_err, core::Error job_err) {
  return jobx::JobFactory(
      [create_err, job_err](const core::Context&) -> core::Result<jobx::Created> {
        if (create_err) return create_err;
        return jobx::Created{[job_err](const core::Context&) { return job_err; }, iox::NopeClose};
      });
}

TEST(JobxLogf, CreationAndJobFailures) {
  const core::Error create_err = core::New("no token");
  const core::Error job_err = core::New("listener broke");
  struct Case {
    std::string name;
    core::Error create_err, job_err;
    std::vector<std::string> want_messages;
  };
  // Each case expects exactly the listed messages in order; a cancellation, even a wrapped one,
  // must produce none.
  const std::vector<Case> cases = {
      {"create fails", create_err, {}, {"create failed"}},
      {"job fails", {}, job_err, {"failed"}},
      {"job cancelled", {}, core::kCanceled, {}},
      {"job cancelled, wrapped", {}, core::Wrap(core::kCanceled, "failed to poll"), {}},
      {"job succeeds", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmtest::LogCapture logs;
    core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
    core::Result<jobx::Created> created = Log()(Returning(c.create_err, c.job_err))(ctx);
    if (c.create_err) {
      ASSERT_THAT(created, tmtest::ErrorIsExactly(c.create_err));
    } else {
      ASSERT_OK(created);
      // The wrapped job must return the inner job's error itself, whether or not it was logged.
      EXPECT_EQ(created->job(ctx), c.job_err);
    }
    EXPECT_EQ(logs.Messages(), c.want_messages);
  }
}

// After a shutdown, a job that hands back its context's error, as is or wrapped, stopped
// cleanly: the context reports the standard cancellation and the shutdown only as its cause.
TEST(JobxLogf, JobEndingWithItsContextAfterShutdownIsNoFailure) {
  const std::vector<std::function<core::Error(const core::Context&)>> returns = {
      [](const core::Context& c) { return c.Err(); },
      [](const core::Context& c) { return core::Wrap(c.Err(), "failed to poll"); },
  };
  const core::Error shutdown_cause = core::New("shutdown requested");
  for (size_t i = 0; i < returns.size(); ++i) {
    SCOPED_TRACE(i);
    tmtest::LogCapture logs;
    // shutdown cancels ctx with a cause, and job_ctx, derived from it below, inherits that
    // cancellation.
    auto [ctx, shutdown] =
        core::WithCancelCause(logcore::WithLogger(core::Context::Background(), logs.logger()));
    core::Result<jobx::Created> created =
        Log()(jobx::JobFactory([&](const core::Context&) -> core::Result<jobx::Created> {
          return jobx::Created{[&](const core::Context& job_ctx) {
                                 job_ctx.Done().Wait();
                                 return returns[i](job_ctx);
                               },
                               iox::NopeClose};
        }))(ctx);
    ASSERT_OK(created);
    auto [job_ctx, cancel_job] = core::WithCancel(ctx);
    // Cancelling the parent before the job runs makes job_ctx's Done fire already, so the Wait
    // inside the job returns at once.
    shutdown(shutdown_cause);
    core::Error err = created->job(job_ctx);
    EXPECT_TRUE(core::Is(err, core::kCanceled)) << err.text();
    EXPECT_EQ(job_ctx.Cause(), shutdown_cause);
    EXPECT_EQ(logs.Messages(), std::vector<std::string>{});
    // Releases the derived context, which had already ended through its parent.
    cancel_job();
  }
}

TEST(JobxLogf, RecordsCarryLevelAndField) {
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  (void)Log()(Returning(core::New("no token"), {}))(ctx);
  core::Result<jobx::Created> created = Log()(Returning({}, core::New("broke")))(ctx);
  ASSERT_OK(created);
  (void)created->job(ctx);

  // FieldJSON renders a field's value as JSON, hence the quoted strings below.
  auto create = logs.Find("create failed");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->level, logcore::Level::kWarn);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*create, "reason"), "\"no token\"");
  auto failed = logs.Find("failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logcore::Level::kError);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*failed, "error"), "\"broke\"");
}

}  // namespace
}  // namespace jobxlogf
