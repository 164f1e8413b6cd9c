#include "testing/clock_driver.h"

#include <gtest/gtest.h>

#include "pkg/core/context.h"

namespace tmtest {
namespace {

using namespace std::chrono_literals;

TEST(AdvanceUntilDone, LetsEveryWaitElapseAndReturnsWhenTheCallDoes) {
  struct Case {
    std::string name;
    int sleeps;
    clocking::Duration each;
    clocking::Duration step;
    clocking::Duration elapsed;  // fake time that has passed at the end
  };
  const std::vector<Case> cases = {
      {"no wait at all", 0, 0s, 1h, 0s},
      {"one wait", 1, 30s, 1h, 1h},
      {"several waits, each within a step", 3, 10min, 1h, 3h},
      {"a wait longer than a step", 1, 90min, 1h, 2h},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clocking::FakeClock clock;
    const clocking::Time start = clock.Now();
    int woke = 0;
    AdvanceUntilDone(
        clock,
        [&] {
          for (int i = 0; i < tc.sleeps; ++i) {
            if (clock.Sleep(core::Context::Background(), tc.each).ok()) ++woke;
          }
        },
        tc.step);
    EXPECT_EQ(woke, tc.sleeps);
    EXPECT_EQ(clock.Now() - start, tc.elapsed);
    EXPECT_EQ(clock.Pending(), 0u) << "the driver leaves no timer behind";
  }
}

}  // namespace
}  // namespace tmtest
