/*
 * Tests Future with two cases: a wait on an already cancelled context returns the context's error
 * and no value, and one resolve reaches every concurrent waiter, with a later resolve replacing
 * what they would read.
 */
#include "pkg/jobutil/future/future.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/error_matchers.h"

namespace future {
namespace {

TEST(Future, WaitEndsWithTheContextWhenNothingIsResolved) {
  Future<std::string> f;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto out = f.Wait(ctx);
  EXPECT_FALSE(out.value);
  EXPECT_TRUE(core::Is(out.err, core::kCanceled));
}

TEST(Future, ResolvedValueReachesEveryWaiter) {
  Future<std::string> f;
  std::vector<std::string> got(3);
  std::vector<std::thread> waiters;
  for (auto& slot : got) {
    waiters.emplace_back([&f, &slot] {
      auto out = f.Wait(core::Context::Background());
      if (!out.err && out.value) slot = *out.value;
    });
  }
  // Waiters may reach Wait before or after this resolve; the test expects each of them to read
  // "ready" either way.
  f.Resolve("ready");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got, (std::vector<std::string>(3, "ready")));

  // A later resolve replaces the value.
  f.Resolve("again");
  auto out = f.Wait(core::Context::Background());
  EXPECT_OK(out.err);
  EXPECT_EQ(out.value, "again");
}

}  // namespace
}  // namespace future
