/*
 * Tests the usage job's timing on a fake clock. Start builds a domain whose run records its start
 * time, advances the clock by `run_time` and fails every second run, then runs the job on its own
 * thread. AwaitRuns waits until the job is parked in Sleep, so a test can then advance time.
 */
#include "connector/internal/unit/usageunit/job.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"
#include "testing/unit_env.h"

namespace usageunit {
namespace {

using namespace std::chrono_literals;

// Runs the job with a run function that records when each run started, lasts `run_time` on
// the fake clock and fails every other time.
class JobTest : public ::testing::Test {
 protected:
  void Start(config::Duration interval, config::Duration run_time) {
    auto env = std::make_shared<tmtest::UnitEnv>();
    env->cfg.usage_collection_interval = interval;
    Domain d;
    d.env = env;
    d.hcb = httpcx::ClientBuilder(&clock);
    RunFunc run = [this, run_time](const core::Context& ctx, const Domain&) -> core::Error {
      std::lock_guard l(mu);
      starts.push_back(clock.Now());
      // Advancing inside the run makes it last `run_time`, and the wait only starts afterwards, so
      // the next start comes `run_time` plus the interval later: 2 + 5 = 7 minutes in the first
      // test.
      if (run_time > 0s) clock.Advance(run_time);
      if (ctx.Err()) return core::Wrap(ctx.Err(), "run stopped");
      // The second, fourth and later even-numbered runs fail, which exercises the job's
      // logged-failure path.
      return starts.size() % 2 == 0 ? core::New("cluster is down") : core::Error();
    };
    auto created = NewFactory(std::move(d), run).New(ctx);
    ASSERT_OK(created);
    job = created->job;
    runner = std::thread([this] { result = job(jctx.ctx); });
  }
  void TearDown() override {
    jctx.cancel();
    if (runner.joinable()) runner.join();
  }
  size_t Runs() {
    std::lock_guard l(mu);
    return starts.size();
  }
  // Waits until `n` runs started and the job waits for the next one.
  void AwaitRuns(size_t n) {
    while (Runs() < n) std::this_thread::sleep_for(1ms);
    // Polling the count alone would race: BlockUntil(1) waits for the job to be asleep, so the
    // test's next Advance reaches that Sleep instead of passing before it starts.
    clock.BlockUntil(1);
  }

  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  core::WithCancelResult jctx = core::WithCancel(ctx);
  jobx::Job job;
  std::thread runner;
  core::Error result;
  std::mutex mu;
  std::vector<clocking::Time> starts;
};

TEST_F(JobTest, RunsAtOnceThenOneIntervalAfterEachRunEnded) {
  Start(5min, 2min);
  AwaitRuns(1);
  // One second short of the interval, plus a real pause, leaves time for a wrong early run to show
  // up; none may start.
  clock.Advance(5min - 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Runs(), 1u);
  clock.Advance(1s);
  AwaitRuns(2);  // this run fails: logged, and the job goes on
  clock.Advance(5min);
  AwaitRuns(3);
  std::lock_guard l(mu);
  EXPECT_EQ(starts[1] - starts[0], 7min);
  EXPECT_EQ(starts[2] - starts[1], 7min);
  auto failed = logs.Find("usage collection job failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*failed, "error"), "\"cluster is down\"");
}

TEST_F(JobTest, IntervalDefaultsToTwentyMinutes) {
  for (config::Duration configured : {config::Duration(0), config::Duration(-1min)}) {
    SCOPED_TRACE(configured.count());
    // Each round needs a fresh cancelable context and cleared records, because the previous
    // round's job was cancelled and joined.
    jctx = core::WithCancel(ctx);
    starts.clear();
    logs.Clear();
    Start(configured, 0s);
    AwaitRuns(1);
    clock.Advance(20min - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Runs(), 1u);
    clock.Advance(1s);
    AwaitRuns(2);
    auto interval = logs.Find("usage collection interval configured");
    ASSERT_TRUE(interval);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*interval, "interval"), "\"20m0s\"");
    jctx.cancel();
    runner.join();
  }
}

TEST_F(JobTest, EndsAtOnceWhenItsContextEnds) {
  Start(1h, 0s);
  AwaitRuns(1);
  jctx.cancel();
  runner.join();
  // Cancelling ends the one-hour Sleep at once, and Sleep's error is what the job returns.
  EXPECT_TRUE(core::Is(result, core::kCanceled)) << result.text();
  EXPECT_EQ(Runs(), 1u);
}

}  // namespace
}  // namespace usageunit
