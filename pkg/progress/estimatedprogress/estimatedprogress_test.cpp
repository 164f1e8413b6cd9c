#include "pkg/progress/estimatedprogress/estimatedprogress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/chanx/chan.h"
#include "pkg/clocking/fake_clock.h"
#include "testing/error_matchers.h"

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

// A stream that takes no report, as one whose consumer the process could not start (at its
// thread limit): each send is counted and refused.
class RefusingStream final : public progress::Stream {
 public:
  core::Error Send(const core::Context&, progress::ReportPtr) override {
    std::lock_guard lock(mu);
    ++sends;
    cv.notify_all();
    return chanx::kClosed;
  }
  void Close() override {}

  std::mutex mu;
  std::condition_variable cv;
  int sends = 0;
};

// Progress is best effort: a stream that refuses every report leaves the step it describes
// running to its own end. Were the estimate to end at the first refusal, the stack would cancel
// the step ("context canceled") while its caller still waits for it.
TEST(RunEmulated, AStreamThatTakesNoReportLeavesTheJobRunning) {
  clocking::FakeClock clock;
  auto stream = std::make_shared<RefusingStream>();
  progress::SinkerPtr refusing = progress::MakeSinkFunc([stream] {
    struct Handle final : progress::Stream {
      explicit Handle(std::shared_ptr<RefusingStream> s) : s(std::move(s)) {}
      core::Error Send(const core::Context& ctx, progress::ReportPtr r) override {
        return s->Send(ctx, std::move(r));
      }
      void Close() override {}
      std::shared_ptr<RefusingStream> s;
    };
    return std::make_unique<Handle>(stream);
  });
  core::Signal finish;
  core::Signal cancelled;
  jobutil::Job job = [&](const core::Context& ctx) {
    const core::Signal ended = ctx.Done();
    core::WaitAny({&finish, &ended});
    if (ctx.Err()) {
      cancelled.Fire();
      std::lock_guard lock(stream->mu);
      stream->cv.notify_all();
    }
    return ctx.Err();
  };
  std::thread ticks([&] {
    // Two ticks, each refused; the second is sent only while the estimate still runs.
    clock.BlockUntil(1);
    for (int i = 1; i <= 2; ++i) {
      clock.Advance(std::chrono::seconds(1));
      std::unique_lock lock(stream->mu);
      stream->cv.wait(lock, [&] { return stream->sends >= i || cancelled.Fired(); });
      if (cancelled.Fired()) break;
    }
    finish.Fire();
  });
  core::Error err = RunEmulated({}, *refusing, std::chrono::seconds(1), job, &clock);
  ticks.join();
  EXPECT_OK(err);
  EXPECT_FALSE(cancelled.Fired());
  std::lock_guard lock(stream->mu);
  EXPECT_EQ(stream->sends, 2);
}

}  // namespace
}  // namespace estimatedprogress
