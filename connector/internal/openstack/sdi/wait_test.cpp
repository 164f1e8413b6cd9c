/*
 * Tests Wait on a fake clock advanced by the test helpers, with log records captured through the
 * context's logger. The cases cover an immediate finish, the one-second poll with its debug
 * reasons, the day-long budget and cancellation.
 */
#include "connector/internal/openstack/sdi/wait.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/clock_driver.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace sdi {
namespace {

using std::chrono::seconds;

class WaitTest : public ::testing::Test {
 protected:
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
};

TEST_F(WaitTest, DoneAtTheFirstCheckNeedsNoDelay) {
  const core::Error failed = core::New("server fault");
  for (core::Error result : {core::Error(), failed}) {
    const clocking::Time start = clock.Now();
    EXPECT_EQ(Wait(ctx, &clock, [&] { return std::make_pair(true, result); }), result);
    // A first check that is done returns before any delay is set up, so the clock has not moved
    // and nothing waits on it.
    EXPECT_EQ(clock.Now(), start);
    EXPECT_EQ(clock.Pending(), 0u);
  }
}

TEST_F(WaitTest, PollsEverySecondAndLogsTheReason) {
  int calls = 0;
  const clocking::Time start = clock.Now();
  core::Error err = core::New("not run");
  tmtest::AdvanceUntilDone(
      clock,
      [&] {
        err = Wait(ctx, &clock, [&]() -> std::pair<bool, core::Error> {
          ++calls;
          if (calls == 1) return {false, core::Error()};
          if (calls == 2) return {false, core::New("server is still building")};
          return {true, core::Error()};
        });
      },
      seconds(1));
  ASSERT_OK(err);
  EXPECT_EQ(calls, 3);
  // Checks run at 0, 1 and 2 seconds, which makes two one-second delays and 2 seconds in all.
  EXPECT_EQ(clock.Since(start), seconds(2));
  std::vector<std::string> reasons;
  for (const auto& r : logs.Records()) {
    if (r.message == "wait") {
      EXPECT_EQ(r.level, logcore::Level::kDebug);
      reasons.push_back(tmtest::LogCapture::FieldJSON(r, "reason").value_or("?"));
    }
  }
  // Fields come back as JSON, hence the quotes. Call 1 returned no error, so its reason is
  // "timeout".
  EXPECT_EQ(reasons, (std::vector<std::string>{"\"timeout\"", "\"server is still building\""}));
}

TEST_F(WaitTest, EndsWithTheLastReasonAfterADayOrWithTheContext) {
  int calls = 0;
  core::Error err;
  tmtest::AdvanceUntilDone(
      clock,
      [&] {
        err = Wait(ctx, &clock, [&]() -> std::pair<bool, core::Error> {
          ++calls;
          return {false, core::New("image is saving")};
        });
      },
      seconds(600));
  EXPECT_EQ(err.text(), "image is saving");
  // With 600-second steps, the 86400-second budget covers at least 144 checks before the last
  // reason is returned.
  EXPECT_GE(calls, 86400 / 600);

  core::WithCancelResult c = core::WithCancel(ctx);
  std::thread t(
      [&] { err = Wait(c.ctx, &clock, [] { return std::make_pair(false, core::Error()); }); });
  // Waits until one waiter sleeps on the clock, so the cancel lands during a delay and Wait
  // returns the context's error.
  clock.BlockUntil(1);
  c.cancel();
  t.join();
  EXPECT_EQ(err, core::kCanceled);
}

}  // namespace
}  // namespace sdi
