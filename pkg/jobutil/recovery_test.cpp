/*
 * Tests the recovery middleware: each kind of thrown value becomes a "panic: ..." error that
 * carries a stack, after one observer call; plain results pass unchanged; and a custom converter's
 * error becomes the result of a stack.
 */
#include "pkg/jobutil/recovery.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/core/stack.h"
#include "pkg/jobutil/stack.h"
#include "pkg/recovery/recovery.h"
#include "testing/error_matchers.h"

namespace jobutil {
namespace {

TEST(Recovery, FaultBecomesPanicErrorAndObserversAreToldOnce) {
  struct Case {
    std::string name;
    Job job;
    std::string want_text;
  };
  // A thrown value that is neither an exception nor a string is expected to read "unknown panic".
  const std::vector<Case> cases = {
      {"exception", [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); },
       "panic: boom"},
      {"thrown text", [](const core::Context&) -> core::Error { throw std::string("boom"); },
       "panic: boom"},
      {"other value", [](const core::Context&) -> core::Error { throw 42; },
       "panic: unknown panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int observed = 0;
    std::string observed_value;
    core::Context ctx = recoveryctx::WithObserving(
        core::Context::Background(), [&](const recoveryctx::PanicInfo& info) {
          ++observed;
          observed_value = recovery::Text(info.panic_value);
        });
    core::Error err = DefaultRecoveryMiddleware()(c.job)(ctx);
    EXPECT_EQ(err.text(), c.want_text);
    // PanicToError's error must carry a non-empty call stack, found through core::As.
    const core::StackCarrier* carrier = core::As<core::StackCarrier>(err);
    ASSERT_NE(carrier, nullptr);
    EXPECT_FALSE(carrier->Stack().empty());
    EXPECT_EQ(observed, 1);
    // The observer's value text, with the prefix added, must equal the error's text exactly.
    EXPECT_EQ("panic: " + observed_value, c.want_text);
  }
}

TEST(Recovery, ResultPassesUnchangedWithoutFault) {
  const core::Error e = core::New("plain failure");
  int observed = 0;
  core::Context ctx = recoveryctx::WithObserving(
      core::Context::Background(), [&](const recoveryctx::PanicInfo&) { ++observed; });
  Middleware recovery = DefaultRecoveryMiddleware();
  EXPECT_EQ(recovery([&](const core::Context&) { return e; })(ctx), e);
  EXPECT_OK(recovery([](const core::Context&) { return core::Error(); })(ctx));
  // Neither a failing nor a clean result counts as a fault, so the observer is never called.
  EXPECT_EQ(observed, 0);
}

TEST(Recovery, CustomConverterAndStackOfRecoveredJobs) {
  const core::Error converted = core::New("converted");
  Middleware recovery = RecoveryMiddleware([&](const std::exception_ptr&) { return converted; });
  Job faults = [](const core::Context&) -> core::Error { throw std::logic_error("bad"); };
  Job waits = [](const core::Context& ctx) {
    ctx.Done().Wait();
    return core::Error();
  };
  // faults is the stack's top: recovery turns its throw into converted, its exit cancels waits
  // below it, and converted is the first error in exit order.
  EXPECT_EQ(Stack({waits, faults}).WithMiddlewares({recovery}).Run({}), converted);
}

}  // namespace
}  // namespace jobutil
