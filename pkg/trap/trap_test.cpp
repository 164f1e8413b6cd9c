#include "pkg/trap/trap.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/logcore/context.h"
#include "testing/log_capture.h"

namespace trap {
namespace {

// A platform whose signals are pushed by the test.
class FakePlatform final : public Platform {
 public:
  class Queue final : public SignalQueue {
   public:
    explicit Queue(FakePlatform* p) : p_(p) {}
    ~Queue() override {
      std::lock_guard lock(p_->mu);
      p_->subscribed = false;
    }
    std::optional<int> Next(const core::Context& ctx) override {
      auto reg = ctx.Done().OnFire([this] {
        std::lock_guard lock(p_->mu);
        p_->cv.notify_all();
      });
      std::unique_lock lock(p_->mu);
      p_->cv.wait(lock, [&] { return !p_->pending.empty() || ctx.Done().Fired(); });
      if (!p_->pending.empty()) {
        int s = p_->pending.front();
        p_->pending.pop_front();
        return s;
      }
      return std::nullopt;
    }

   private:
    FakePlatform* p_;
  };

  std::unique_ptr<SignalQueue> Subscribe(const std::vector<int>& sigs) override {
    std::lock_guard lock(mu);
    subscribed = true;
    signals = sigs;
    return std::make_unique<Queue>(this);
  }
  void Push(int s) {
    std::lock_guard lock(mu);
    pending.push_back(s);
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> pending;
  bool subscribed = false;
  std::vector<int> signals;
};

TEST(TrapTest, DispatchesInBindingOrderWithCountsPerSignal) {
  auto platform = std::make_shared<FakePlatform>();
  tmtest::LogCapture logs;
  auto [ctx, cancel] = core::WithCancel(
      logcore::WithLogger(core::Context::Background(), logs.logger().Named("app")));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  auto rec = [&](std::string name) {
    return [&, name](int count, int sig) {
      std::lock_guard lock(mu);
      calls.push_back(name + ":" + std::to_string(sig) + ":" + std::to_string(count));
      cv.notify_all();
    };
  };
  std::thread t([&, ctx = ctx] {
    Trap(platform).Set(ctx,
                       {Bind(SIGINT, rec("a")), Bind(SIGTERM, rec("b")), Bind(SIGINT, rec("c"))});
  });
  for (int s : {SIGINT, SIGINT, SIGTERM, SIGINT}) platform->Push(s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() == 7; }));
  }
  cancel();
  t.join();

  EXPECT_EQ(calls, (std::vector<std::string>{"a:2:0", "c:2:0", "a:2:1", "c:2:1", "b:15:0", "a:2:2",
                                             "c:2:2"}));
  EXPECT_EQ(platform->signals, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_FALSE(platform->subscribed) << "the subscription ends when the context ends";

  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs.front().message, "set");
  EXPECT_EQ(recs.back().message, "removed");
  for (const auto& r : recs) {
    EXPECT_EQ(r.logger, "app.trap");
    EXPECT_EQ(r.level, logcore::Level::kDebug);
  }
  const char* want_counters[] = {"0", "1", "0", "2"};
  const char* want_names[] = {"\"interrupt\"", "\"interrupt\"", "\"terminated\"", "\"interrupt\""};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recs[i + 1].message, "caught signal");
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(recs[i + 1], "counter"), want_counters[i]);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(recs[i + 1], "signal"), want_names[i]);
  }
}

TEST(TrapTest, ReturnsAtOnceForAnEndedContext) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto platform = std::make_shared<FakePlatform>();
  platform->Push(SIGINT);
  int called = 0;
  Trap(platform).Set(ctx, {Bind(SIGINT, [&](int, int) { ++called; })});
  // The pending signal may or may not be taken; the loop must end either way.
  SUCCEED();
}

// The real delivery: a signal sent to the thread that runs the trap (with the signal blocked, as
// main does for the whole process) reaches the handler through the signal descriptor.
TEST(TrapTest, OperatingSystemSignalsReachTheHandler) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> counts;
  bool ready = false;
  pthread_t tid{};
  std::thread t([&, ctx = ctx] {
    ASSERT_TRUE(BlockSignals({SIGUSR1}));
    {
      std::lock_guard lock(mu);
      tid = pthread_self();
      ready = true;
      cv.notify_all();
    }
    Trap().Set(ctx, {Bind(SIGUSR1, [&](int count, int sig) {
                 EXPECT_EQ(sig, SIGUSR1);
                 std::lock_guard lock(mu);
                 counts.push_back(count);
                 cv.notify_all();
               })});
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  for (size_t i = 1; i <= 2; ++i) {
    pthread_kill(tid, SIGUSR1);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return counts.size() == i; }));
  }
  cancel();
  t.join();
  EXPECT_EQ(counts, (std::vector<int>{0, 1}));
}

TEST(TrapTest, SignalNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace trap
