#include "pkg/progress/estimatedprogress/estimatedprogress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"

namespace estimatedprogress {
namespace {

TEST(NewFunc, ApproachesHundred) {
  clocking::FakeClock clock;
  PercentageFunc f = NewFunc(std::chrono::seconds(10), &clock);
  struct Step {
    clocking::Duration advance;
    float want;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), 0},
      {std::chrono::seconds(10), 90},
      {std::chrono::seconds(10), 99},
      {std::chrono::seconds(1000), 100},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    EXPECT_NEAR(f(), s.want, 1e-3);
  }
  EXPECT_LE(f(), 100);
}

TEST(RunEmulated, ReportsOncePerSecondUntilTheJobEnds) {
  clocking::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> got;
  bool closed = false;
  progress::SinkerPtr rec = progress::MakeSinkFunc([&] {
    return progress::Stream::Start([&](progress::ReportQueue& in) {
      for (auto next = in.Pop({}); next.ok(); next = in.Pop({})) {
        std::lock_guard lock(mu);
        got.push_back((*next)->Percentage());
        cv.notify_all();
      }
      std::lock_guard lock(mu);
      closed = true;
    });
  });
  const core::Error e = core::New("vm failed");
  core::Signal finish;
  jobutil::Job job = [&](const core::Context&) {
    finish.Wait();
    return e;
  };
  std::thread ticks([&] {
    // The emulation's ticker is the one timer of the clock; each tick's report is awaited
    // before the next second passes.
    for (size_t i = 1; i <= 2; ++i) {
      clock.BlockUntil(1);
      clock.Advance(std::chrono::seconds(1));
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return got.size() >= i; });
    }
    finish.Fire();
  });
  core::Error err = RunEmulated({}, *rec, std::chrono::seconds(1), job, &clock);
  ticks.join();
  EXPECT_EQ(err, e);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], 90, 1e-3);
  EXPECT_NEAR(got[1], 99, 1e-3);
  EXPECT_EQ(got[2], 100);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace estimatedprogress
