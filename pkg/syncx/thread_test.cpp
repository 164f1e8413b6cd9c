#include "pkg/syncx/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/error_matchers.h"

namespace syncx {
namespace {

TEST(StartThread, RunsTheBodyAndCountsTheThreadWhileItRuns) {
  std::atomic<bool> go{false};
  const int64_t before = RunningThreads();
  auto t = StartThread([&] {
    while (!go.load()) std::this_thread::yield();
  });
  ASSERT_OK(t);
  EXPECT_EQ(RunningThreads(), before + 1);
  go = true;
  t->join();
  EXPECT_EQ(RunningThreads(), before);
}

// Under a limit, a start beyond it is an error of the caller, as the system's refusal is, and
// a thread that ended makes room again.
TEST(StartThread, ARefusalIsAnErrorNeverAFault) {
  ThreadLimit limit(RunningThreads() + 1);
  std::atomic<bool> go{false};
  auto first = StartThread([&] {
    while (!go.load()) std::this_thread::yield();
  });
  ASSERT_OK(first);
  bool ran = false;
  auto second = StartThread([&] { ran = true; });
  EXPECT_THAT(second,
              tmtest::ErrorHasText("failed to start thread: Resource temporarily unavailable"));
  EXPECT_THAT(second, tmtest::ErrorIs(kThreadUnavailable));
  EXPECT_EQ(ThreadLimit::Refused(), 1);
  go = true;
  first->join();
  auto third = StartThread([&] { ran = true; });
  ASSERT_OK(third);
  third->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace syncx
