/*
 * Tests RunWithTrap with FakeSignals instead of real OS signals. Each run waits for the trap to
 * subscribe, pushes its signals, waits for its context to end, then returns one of the Returns
 * outcomes. The checks cover the exit code, the trap logger's lines, and that the trap
 * unsubscribes once the run has ended. Further tests cover signals that are logged and ignored, a
 * run that fails on its own, and a second interrupt ending the cleanup grace.
 */
#include "connector/cmd/tethermill/cli/run_with_trap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "connector/cmd/tethermill/cli/exit_status.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/fake_signals.h"
#include "testing/log_capture.h"

namespace cli {
namespace {

// What the run returns once its context has ended: nothing, the context's error, the context's
// error wrapped, the context's cause, or an error of its own.
enum class Returns { kNone, kCtxErr, kCtxErrWrapped, kCause, kOwnError };

// The expected code is 128 + the first signal: SIGTERM (15) gives 143 and SIGINT (2) gives 130.
// Returning nothing gives 0. An own error gives 1, because it is neither the cause nor the
// context's error.
TEST(RunWithTrapTest, SignalsStopTheRunAndMapTheExitCode) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    Returns returns;
    int want_code;
    std::vector<std::string> want_trap_logs;  // "<level> <message>"
  };
  const Case cases[] = {
      {"SIGTERM, clean stop", {SIGTERM}, Returns::kNone, 0, {"warn terminating"}},
      {"SIGTERM, the job returns the cancellation",
       {SIGTERM},
       Returns::kCtxErr,
       143,
       {"warn terminating"}},
      {"SIGTERM, the job returns the shutdown cause",
       {SIGTERM},
       Returns::kCause,
       143,
       {"warn terminating"}},
      {"SIGINT, the job returns the cancellation wrapped",
       {SIGINT},
       Returns::kCtxErrWrapped,
       130,
       {"info stopping gracefully"}},
      {"SIGINT then SIGTERM: the first signal counts",
       {SIGINT, SIGTERM},
       Returns::kCtxErrWrapped,
       130,
       {"info stopping gracefully", "warn terminating"}},
      {"SIGTERM then SIGINT",
       {SIGTERM, SIGINT},
       Returns::kCtxErr,
       143,
       {"warn terminating", "info stopping gracefully"}},
      {"SIGTERM, the job fails with its own error",
       {SIGTERM},
       Returns::kOwnError,
       1,
       {"warn terminating"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Info level, so the trap's "stopping gracefully" and "ignoring signal" lines are captured.
    tmtest::LogCapture logs(logcore::Level::kInfo);
    auto signals = std::make_shared<tmtest::FakeSignals>();
    auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
    core::Error err = RunWithTrap(
        ctx,
        [&](const core::Context& run_ctx) -> core::Error {
          // Signals pushed before the trap subscribes would have no handler, so the run waits
          // first.
          signals->WaitSubscribed();
          for (int s : c.signals) signals->Push(s);
          run_ctx.Done().Wait();
          // Let the trap take every signal before returning.
          for (int i = 0; i < 200 && logs.Records().size() < c.want_trap_logs.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          switch (c.returns) {
            case Returns::kNone:
              return {};
            case Returns::kCtxErr:
              return run_ctx.Err();
            case Returns::kCtxErrWrapped:
              return core::Wrap(run_ctx.Err(), "failed to finish");
            case Returns::kCause:
              return run_ctx.Cause();
            case Returns::kOwnError:
              return core::New("own failure");
          }
          return {};
        },
        signals);
    // The error text is printed on failure to show which outcome the mapping missed.
    EXPECT_EQ(ExitCode(err), c.want_code) << err.text();
    std::vector<std::string> trap_logs;
    for (const auto& r : logs.Records()) {
      // Only records of the trap's own named logger are compared.
      if (r.logger == "trap")
        trap_logs.push_back(std::string(logcore::LevelName(r.level)) + " " + r.message);
    }
    EXPECT_EQ(trap_logs, c.want_trap_logs);
    // The trap job's context ends with the run, which must remove its subscription.
    EXPECT_FALSE(signals->subscribed()) << "the trap is removed when the run has ended";
    switch (c.returns) {
      case Returns::kCtxErr:
        EXPECT_EQ(err.text(), "context canceled");
        break;
      case Returns::kCtxErrWrapped:
        EXPECT_EQ(err.text(), "failed to finish: context canceled");
        break;
      case Returns::kCause:
        EXPECT_EQ(err.text(), "shutdown requested");
        break;
      default:
        break;
    }
  }
}

// A hang-up or a user signal is logged and stops nothing; the run goes on until SIGTERM.
TEST(RunWithTrapTest, HangupAndUserSignalAreLoggedAndIgnored) {
  tmtest::LogCapture logs(logcore::Level::kInfo);
  auto signals = std::make_shared<tmtest::FakeSignals>();
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  // Starts true and is overwritten by the context's state once the ignored signals have been
  // handled.
  bool ended_early = true;
  core::Error err = RunWithTrap(
      ctx,
      [&](const core::Context& run_ctx) -> core::Error {
        signals->WaitSubscribed();
        signals->Push(SIGHUP);
        signals->Push(SIGUSR1);
        // Waits up to 2000 × 1 ms for the two "ignoring signal" records before looking at the
        // context.
        for (int i = 0; i < 2000 && logs.Records().size() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // If SIGHUP or SIGUSR1 had cancelled the run, Done would already have fired here.
        ended_early = run_ctx.Done().Fired();
        // Only now does SIGTERM end the run. Its log line has no signal field, hence "-".
        signals->Push(SIGTERM);
        run_ctx.Done().Wait();
        return run_ctx.Err();
      },
      signals);
  EXPECT_FALSE(ended_early);
  EXPECT_EQ(ExitCode(err), 143);
  std::vector<std::string> trap_logs;
  for (const auto& r : logs.Records()) {
    if (r.logger != "trap") continue;
    trap_logs.push_back(r.message + " " + tmtest::LogCapture::FieldJSON(r, "signal").value_or("-"));
  }
  EXPECT_EQ(trap_logs, (std::vector<std::string>{"ignoring signal \"hangup\"",
                                                 "ignoring signal \"user defined signal 1\"",
                                                 "terminating -"}));
}

TEST(RunWithTrapTest, RunFailingBeforeAnySignalKeepsItsError) {
  auto signals = std::make_shared<tmtest::FakeSignals>();
  core::Error own = core::New("failed to set up database: refused");
  core::Error err = RunWithTrap(
      core::Context::Background(), [&](const core::Context&) { return own; }, signals);
  EXPECT_EQ(err, own);
  EXPECT_EQ(ExitCode(err), 1);
  // A run that ends with the cancellation error without any signal is not a signal stop.
  err = RunWithTrap(
      core::Context::Background(), [&](const core::Context&) { return core::kCanceled; }, signals);
  EXPECT_EQ(ExitCode(err), 1);
}

TEST(RunWithTrapTest, SecondInterruptEndsTheCleanupGraceAtOnce) {
  auto signals = std::make_shared<tmtest::FakeSignals>();
  bool cleanup_alive_after_first = false;
  bool cleanup_ended_after_second = false;
  core::Error err = RunWithTrap(
      core::Context::Background(),
      [&](const core::Context& ctx) -> core::Error {
        signals->WaitSubscribed();
        signals->Push(SIGINT);
        ctx.Done().Wait();
        // The cleanup context outlives the run's cancellation for the grace period. It must still
        // be live after the first SIGINT.
        core::Context cleanup = cleanupctx::Get(ctx);
        cleanup_alive_after_first = !cleanup.Done().Fired();
        signals->Push(SIGINT);
        // The 10 s wait is far below the 30 s grace, so true means the second SIGINT ended the
        // cleanup context, not the grace running out.
        cleanup_ended_after_second = cleanup.Done().WaitFor(std::chrono::seconds(10));
        return {};
      },
      signals);
  EXPECT_OK(err);
  EXPECT_TRUE(cleanup_alive_after_first);
  EXPECT_TRUE(cleanup_ended_after_second);
}

}  // namespace
}  // namespace cli
