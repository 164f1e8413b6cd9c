/*
 * Tests the top-level stack. The first error must win and later ones must be logged at error
 * level. A thrown fault must be logged with its reason and stack and returned as "panic: <what>",
 * without reaching panic observers. Plain results must pass through unchanged.
 */
#include "connector/internal/jobutilx/jobutilx.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace jobutilx {
namespace {

TEST(TopStack, FirstErrorWinsAndLaterOnesAreLogged) {
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  const core::Error first = core::New("health server failed");
  const core::Error second = core::New("metrics server failed");
  // The bottom job returns only once the stack ends its context after top has returned, so its
  // error comes second and is suppressed.
  jobutil::Job bottom = [&](const core::Context& c) {
    c.Done().Wait();
    return second;
  };
  jobutil::Job top = [&](const core::Context&) { return first; };
  EXPECT_EQ(Stack(ctx, {bottom, top}).Run(ctx), first);
  // Exactly one log line: the suppressed second error.
  ASSERT_EQ(logs.Messages(), std::vector<std::string>{"suppressed error"});
  auto record = logs.Find("suppressed error");
  EXPECT_EQ(record->level, logcore::Level::kError);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*record, "error"), "\"metrics server failed\"");
}

TEST(RecoveryMiddleware, LogsThePanicWithoutTellingObservers) {
  tmtest::LogCapture logs;
  int observed = 0;
  core::Context ctx =
      recoveryctx::WithObserving(logcore::WithLogger(core::Context::Background(), logs.logger()),
                                 [&](const recoveryctx::PanicInfo&) { ++observed; });
  jobutil::Job faults = [](const core::Context&) -> core::Error {
    throw std::runtime_error("boom");
  };
  core::Error err = Stack(ctx, {faults}).Run(ctx);
  EXPECT_EQ(err.text(), "panic: boom");
  // The observer installed on ctx stays at zero because RecoveryMiddleware only logs.
  EXPECT_EQ(observed, 0);
  auto record = logs.Find("panic recovered");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, logcore::Level::kError);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*record, "reason"),
            "\"std::runtime_error{\\\"boom\\\"}\"");
  auto stack = tmtest::LogCapture::FieldJSON(*record, "stack");
  ASSERT_TRUE(stack);
  // More than two characters, so the stack field holds more than an empty JSON string.
  EXPECT_GT(stack->size(), 2u);
}

TEST(RecoveryMiddleware, PassesResultsThrough) {
  const core::Error e = core::New("plain");
  // A default context is enough because the wrapped jobs never look at it.
  EXPECT_EQ(RecoveryMiddleware([&](const core::Context&) { return e; })({}), e);
  EXPECT_OK(RecoveryMiddleware([](const core::Context&) { return core::Error(); })({}));
}

}  // namespace
}  // namespace jobutilx
