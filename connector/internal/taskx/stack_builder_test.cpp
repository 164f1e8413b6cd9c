// The operation stack as the task unit builds it: what each task's outcome becomes (its result
// code and record), the log lines around it, and the cleanup grace below it.
#include "connector/internal/taskx/stack_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "connector/internal/database/errors.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/thread.h"
#include "pkg/tasker/result.h"
#include "pkg/trap/trap.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace taskx {
namespace {

// The task every case runs; the stack puts its tenant id on every log record, as the first test
// checks.
tmapi::Task StackTask() {
  tmapi::Task t;
  t.data.type = "zarn_velt_disable_customer";
  t.data.tenant.id = "tenant-7";
  return t;
}

// Gives a record's field as JSON text, or "<absent>" when the record has no such field, so a
// missing field compares as a plain string.
std::string FieldOf(const logcore::Record& r, std::string_view key) {
  return tmtest::LogCapture::FieldJSON(r, key).value_or("<absent>");
}

// Both optional layers around an operation that logs once and returns {"n":1} with no error.
tasker::Operation Stacked() {
  return NewStackBuilder()
      .WithLogging({})
      .WithRecovery("ZarnVeltConnector")
      .Build([](const core::Context& ctx, const tmapi::Task&,
                const std::shared_ptr<tasker::ScalingActivityFactory>&) -> tasker::OperationResult {
        logcore::FromContext(ctx).Info("disabling");
        return {std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 1}}), {}};
      });
}

// The context's logger brings task-id, and the stack adds tenant-id to every record, including the
// operation's own line; the closing line adds a duration and the result.
TEST(OperationStackTest, LogsStartOwnLinesAndEndWithTenantAndDuration) {
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(),
                                 logs.logger().With({logcore::Str("task-id", "42")}));
  tasker::OperationResult out = Stacked()(ctx, StackTask(), nullptr);
  ASSERT_OK(out.err);
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"start operation", "disabling", "operation succeeded"}));
  for (const auto& r : logs.Records()) {
    EXPECT_EQ(FieldOf(r, "tenant-id"), "\"tenant-7\"") << r.message;
    EXPECT_EQ(FieldOf(r, "task-id"), "\"42\"") << r.message;
  }
  auto end = logs.Find("operation succeeded");
  ASSERT_TRUE(end);
  EXPECT_NE(FieldOf(*end, "duration"), "<absent>");
  // The result is the JSON text {"n":1}, itself logged as a JSON string, hence the escaped quotes.
  EXPECT_EQ(FieldOf(*end, "result"), "\"{\\\"n\\\":1}\"");
}

// A background context carries no logger, so the one given to WithLogging records all three lines;
// an empty result is logged as "null".
TEST(OperationStackTest, TheBuildersLoggerServesAContextWithout) {
  tmtest::LogCapture logs;
  auto op = NewStackBuilder()
                .WithLogging(logs.logger())
                .Build([](const core::Context& ctx, const tmapi::Task&,
                          const std::shared_ptr<tasker::ScalingActivityFactory>&)
                           -> tasker::OperationResult {
                  logcore::FromContext(ctx).Info("inside");
                  return {};
                });
  ASSERT_OK(op(core::Context::Background(), StackTask(), nullptr).err);
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"start operation", "inside", "operation succeeded"}));
  EXPECT_EQ(FieldOf(*logs.Find("operation succeeded"), "result"), "\"null\"");
}

// How the operation's context ended before it returned.
enum class Ending { kAlive, kShutdown, kPlainCancel, kTaskManagerCancel };

// One row of the outcome table: how the context ended, what the operation returns, and the result
// code, closing log line and error text expected.
struct OutcomeCase {
  const char* name;
  Ending ending;
  // What the operation returns: its context's error, or an error of its own.
  bool returns_context_error;
  const char* want_code;
  const char* want_log;  // the closing line
  const char* want_text;
  // The cause of the operation's own error, when it has one.
  core::Error cause{};
};

// A shutdown cancels the parent with trap::kShutdownRequested, so abandon wraps even the
// operation's own error; a plain cancel wraps only an error that is the context's; the task
// manager's reason gives "cancelled" and passes unchanged.
TEST(OperationStackTest, OutcomeOfAnOperationByHowItsContextEnded) {
  const OutcomeCase cases[] = {
      {"own error, context alive", Ending::kAlive, false, "error", "operation failed",
       "failed to disable"},
      {"context error after a shutdown", Ending::kShutdown, true, "abandoned", "operation failed",
       "task completed abandoned: context canceled"},
      {"own error after a shutdown", Ending::kShutdown, false, "abandoned", "operation failed",
       "task completed abandoned: failed to disable"},
      {"context error after a plain cancel", Ending::kPlainCancel, true, "abandoned",
       "operation failed", "task completed abandoned: context canceled"},
      {"own error after a plain cancel", Ending::kPlainCancel, false, "error", "operation failed",
       "failed to disable"},
      {"task manager's cancellation", Ending::kTaskManagerCancel, true, "cancelled",
       "operation canceled", "task cancellation requested"},
      // A failure of the moment: the task is left to be delivered again.
      {"database unreachable, context alive", Ending::kAlive, false, "abandoned",
       "operation failed", "task completed abandoned: failed to disable: connection refused",
       core::WithCause("connection refused", database::kUnreachable)},
      {"no thread to start, context alive", Ending::kAlive, false, "abandoned", "operation failed",
       "task completed abandoned: failed to disable: failed to start thread: Resource "
       "temporarily unavailable",
       core::WithCause("failed to start thread: Resource temporarily unavailable",
                       syncx::kThreadUnavailable)},
  };
  // Each case gets fresh log capture and contexts, so no ending leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmtest::LogCapture logs;
    auto base = logcore::WithLogger(core::Context::Background(), logs.logger());
    // app plays the daemon's context, which a shutdown cancels with a cause; op_ctx is the task's
    // context under it, so a shutdown ends op_ctx as well.
    core::WithCancelCauseResult app = core::WithCancelCause(base);
    cancelctx::Result op_ctx = cancelctx::New(app.ctx);
    switch (c.ending) {
      case Ending::kAlive:
        break;
      case Ending::kShutdown:
        app.cancel(trap::kShutdownRequested);
        break;
      case Ending::kPlainCancel:
        op_ctx.cancel();
        break;
      case Ending::kTaskManagerCancel:
        // The reason marks this as the task manager's cancellation, the case expected to be
        // reported "cancelled" and left unchanged by abandon.
        op_ctx.cancel_with_reason(tasker::kTaskCancellationRequested);
        break;
    }
    // The stack is built after the ending, so in every case but kAlive the operation runs with a
    // context already ended.
    auto op = NewStackBuilder()
                  .WithLogging({})
                  .WithRecovery("ZarnVeltConnector")
                  .Build([&](const core::Context& ctx, const tmapi::Task&,
                             const std::shared_ptr<tasker::ScalingActivityFactory>&)
                             -> tasker::OperationResult {
                    // ctx still ends with the task's context (the cleanup context is reached only
                    // through cleanupctx::Get), so this returns the cancellation error.
                    if (c.returns_context_error) return {nullptr, ctx.Err()};
                    // Wrapping keeps the cause reachable, so abandon still finds the database or
                    // thread error under "failed to disable".
                    if (c.cause) return {nullptr, core::Wrap(c.cause, "failed to disable")};
                    return {nullptr, core::New("failed to disable")};
                  });
    tasker::OperationResult out = op(op_ctx.ctx, StackTask(), nullptr);
    EXPECT_EQ(tasker::ExecutionResult(out.err).code, c.want_code);
    EXPECT_EQ(out.err.text(), c.want_text);
    EXPECT_EQ(logs.Messages().back(), c.want_log);
    // Ends both contexts whatever the case's ending was, so no case leaves a context running.
    op_ctx.cancel();
    app.cancel({});
  }
}

// A task given up for a passing cause comes back and fails the same way for as long as the
// cause lasts: the first failure is an Error, its repeats are counted at Debug, and any other
// outcome starts the count again.
TEST(OperationStackTest, ARepeatedPassingFailureIsLoggedOnceWithItsCount) {
  // Debug level is needed because the repeated failures are logged at Debug.
  tmtest::LogCapture logs(logcore::Level::kDebug);
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  // Set before each run: false makes the operation fail with an unreachable database, which
  // abandon turns into an abandoned task.
  bool reachable = false;
  auto op = NewStackBuilder().WithLogging({}).Build(
      [&](const core::Context&, const tmapi::Task&,
          const std::shared_ptr<tasker::ScalingActivityFactory>&) -> tasker::OperationResult {
        if (reachable) return {};
        return {nullptr, core::Wrap(core::WithCause("connection refused", database::kUnreachable),
                                    "failed to disable")};
      });
  // Three failures, a success, then a failure: expected error, debug with count 2, debug with
  // count 3, info, and error again because the success reset the count.
  const bool runs[] = {false, false, false, true, false};
  for (bool ok : runs) {
    reachable = ok;
    ignoring::Drop(op(ctx, StackTask(), nullptr).err, "the log lines are what is looked at");
  }
  std::vector<std::string> got;
  for (const auto& r : logs.Records()) {
    // Every run logs a start line, which has no part in the count, so it is skipped.
    if (r.message == "start operation") continue;
    got.push_back(std::string(logcore::LevelName(r.level)) + " " + r.message + " " +
                  FieldOf(r, "count"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"error operation failed <absent>",
                                           "debug operation failed 2", "debug operation failed 3",
                                           "info operation succeeded <absent>",
                                           "error operation failed <absent>"}));
}

// A thrown std::exception and a thrown string are both recovered; the record's message is what()
// or the string itself.
TEST(OperationStackTest, AFaultBecomesUnhandledPanicOfTheUnitsDomain) {
  struct FaultCase {
    const char* name;
    std::function<void()> raise;
    const char* message;
  };
  const FaultCase cases[] = {
      {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"thrown text", [] { throw std::string("text value"); }, "text value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmtest::LogCapture logs;
    int observed = 0;
    // The observer counts the recoveries reported through the context; each fault must reach it
    // exactly once.
    auto ctx =
        recoveryctx::WithObserving(logcore::WithLogger(core::Context::Background(), logs.logger()),
                                   [&](const recoveryctx::PanicInfo&) { ++observed; });
    auto op = NewStackBuilder()
                  .WithLogging({})
                  .WithRecovery("ZarnVeltConnector")
                  .Build([&](const core::Context&, const tmapi::Task&,
                             const std::shared_ptr<tasker::ScalingActivityFactory>&)
                             -> tasker::OperationResult {
                    c.raise();
                    return {};
                  });
    tasker::OperationResult out = op(ctx, StackTask(), nullptr);
    tasker::ExecutionOutcome outcome = tasker::ExecutionResult(out.err);
    EXPECT_EQ(outcome.code, "error");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain.str(), "ZarnVeltConnector");
    EXPECT_EQ(outcome.error->code, "UnhandledPanic");
    EXPECT_EQ(outcome.error->message, c.message);
    // The recovered fault's stack goes in the record's debug fields and also on the "panic
    // recovered" log line.
    EXPECT_TRUE(outcome.error->debug.count("stack"));
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(logs.Messages(),
              (std::vector<std::string>{"start operation", "panic recovered", "operation failed"}));
    EXPECT_NE(FieldOf(*logs.Find("panic recovered"), "stack"), "<absent>");
  }
}

// Cancels the task's context from inside the operation. ctx then reports that it ended, while the
// cleanup context still has its grace. The cleanup context ends once the stack returns, when the
// cleanup layer releases it.
TEST(OperationStackTest, TheOperationKeepsACleanupContextAfterItsOwnEnds) {
  core::WithCancelResult task = core::WithCancel(core::Context::Background());
  core::Context cleanup;
  auto op = NewStackBuilder().Build(
      [&](const core::Context& ctx, const tmapi::Task&,
          const std::shared_ptr<tasker::ScalingActivityFactory>&) -> tasker::OperationResult {
        task.cancel();
        cleanup = cleanupctx::Get(ctx);
        EXPECT_TRUE(ctx.Err());
        EXPECT_FALSE(cleanup.Err());  // 15 minutes left for undo work
        return {};
      });
  ASSERT_OK(op(task.ctx, StackTask(), nullptr).err);
  EXPECT_TRUE(cleanup.Err());  // released once the operation returned
}

// A stack with no layers returns no result and no error. Layers run in list order, each around the
// next. The wrapped operation ends the chain, so a layer listed after it never runs.
TEST(OperationStackTest, MiddlewaresRunInListOrderAndAnEmptyStackDoesNothing) {
  tasker::OperationResult empty =
      tasker::NewStack({})(core::Context::Background(), StackTask(), nullptr);
  EXPECT_FALSE(empty.result);
  EXPECT_OK(empty.err);

  std::string trace;
  auto layer = [&](char name) -> tasker::MidOperation {
    return [&trace, name](const core::Context& ctx, const tmapi::Task& t,
                          const std::shared_ptr<tasker::ScalingActivityFactory>& a,
                          const tasker::Operation& next) {
      trace += name;
      tasker::OperationResult out = next(ctx, t, a);
      // Marks the layer's return with its upper-case letter, for example 'a' gives 'A', so the
      // trace shows the nesting.
      trace += static_cast<char>(name - 'a' + 'A');
      return out;
    };
  };
  auto op =
      tasker::NewStack({layer('a'), layer('b'),
                        tasker::Wrap([&](const core::Context&, const tmapi::Task&,
                                         const std::shared_ptr<tasker::ScalingActivityFactory>&) {
                          trace += '*';
                          return tasker::OperationResult{};
                        }),
                        layer('z')});  // after the wrapped operation: never reached
  ASSERT_OK(op(core::Context::Background(), StackTask(), nullptr).err);
  // a and b enter, the operation runs, then b and a return in reverse order.
  EXPECT_EQ(trace, "ab*BA");
  // Five layers with both optional ones set, three without them.
  EXPECT_EQ(NewStackBuilder().WithLogging({}).WithRecovery("D").Middlewares().size(), 5u);
  EXPECT_EQ(NewStackBuilder().Middlewares().size(), 3u);  // join, cleanup, abandon
}

}  // namespace
}  // namespace taskx
