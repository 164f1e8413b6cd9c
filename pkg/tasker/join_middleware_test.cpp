#include "pkg/tasker/join_middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/clients/taskmanager/tmapi/records.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/logcore/context.h"
#include "pkg/tasker/result.h"
#include "pkg/trap/trap.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace tasker {
namespace {

using namespace std::chrono_literals;

tmapi::Task TaskWithID(int64_t id) {
  tmapi::Task t;
  t.data.id_string.value = id;
  t.data.tenant.id = "tenant-7";
  return t;
}

// An operation that runs until the test lets it end, or until its context ends.
struct HeldOperation {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  core::Error ended;  // the operation context's error when it ended by it

  Operation Op() {
    return [this](const core::Context& ctx, const tmapi::Task&,
                  const std::shared_ptr<ScalingActivityFactory>&) {
      ++calls;
      entered = true;
      auto wake = ctx.Done().OnFire([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released || ctx.Done().Fired(); });
      if (!released) {
        ended = ctx.Err();
        return OperationResult{nullptr, ctx.Err()};
      }
      return OperationResult{std::make_shared<nlohmann::json>("done"), core::Error()};
    };
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// A delivery of the task: its own operation context, as the consumer makes it, logging to
// `logs`.
struct Delivery {
  explicit Delivery(const tmtest::LogCapture& logs)
      : ctx(cancelctx::New(logcore::WithLogger(core::Context::Background(), logs.logger()))) {}
  cancelctx::Result ctx;
  OperationResult out;
  std::thread thread;

  void Run(const tasker::Operation& op, int64_t id) {
    thread = std::thread([this, op, id] { out = op(ctx.ctx, TaskWithID(id), nullptr); });
  }
  ~Delivery() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

// Two deliveries of task `id` through one join layer: the first runs the held operation, the
// second joins it.
struct TwoDeliveries {
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  HeldOperation held;
  Operation op = NewStack({JoinMiddleware(&clock), Wrap(held.Op())});
  Delivery first{logs}, second{logs};

  ::testing::AssertionResult Start(int64_t id) {
    first.Run(op, id);
    if (auto r = tmtest::Eventually([&] { return held.entered.load(); }, 5s); !r) return r;
    second.Run(op, id);
    return tmtest::Eventually(
        [&] {
          return logs.Find("task is already running in this process; joining it").has_value();
        },
        5s);
  }
};

// The task given out again while it runs: the operation runs once, undisturbed by the end of
// the older delivery (its heartbeats answered with a conflict), and the new delivery ends with
// its result.
TEST(JoinMiddlewareTest, ADeliveryOfARunningTaskJoinsIt) {
  TwoDeliveries d;
  auto& [clock, logs, held, op, first, second] = d;
  ASSERT_TRUE(d.Start(42));
  first.ctx.cancel_with_reason(core::Wrap(tmapi::kTaskConflict, "heartbeats failed"));
  clock.Advance(kJoinGrace * 2);
  held.Release();
  first.thread.join();
  second.thread.join();
  EXPECT_EQ(held.calls, 1);
  EXPECT_OK(held.ended);
  ASSERT_OK(second.out.err);
  ASSERT_TRUE(second.out.result);
  EXPECT_EQ(*second.out.result, "done");

  // Once it has ended, a new delivery runs the operation again.
  Delivery third(logs);
  third.Run(op, 42);
  ASSERT_TRUE(tmtest::Eventually([&] { return held.calls.load() == 2; }, 5s));
  third.thread.join();
  ASSERT_OK(third.out.err);
}

// The operation ends only when no delivery waits for it any more: with the cause of the last
// one's end (a shutdown, which the abandon layer recognises), or, when that was a conflict,
// after the grace in which the new delivery may still join.
TEST(JoinMiddlewareTest, TheOperationEndsWithTheLastDelivery) {
  struct Case {
    const char* name;
    core::Error end;  // how the deliveries end
    bool conflict;
  };
  const Case cases[] = {
      {"shutdown", trap::kShutdownRequested, false},
      {"cancellation asked", kTaskCancellationRequested, false},
      {"conflict", core::Wrap(tmapi::kTaskConflict, "heartbeats failed"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDeliveries d;
    auto& [clock, logs, held, op, first, second] = d;
    ASSERT_TRUE(d.Start(7));
    first.ctx.cancel_with_reason(c.end);
    // One delivery still waits: the operation goes on.
    clock.Advance(kJoinGrace * 2);
    EXPECT_OK(held.ended);
    second.ctx.cancel_with_reason(c.end);
    if (c.conflict) {
      clock.Advance(kJoinGrace - 1s);
      EXPECT_OK(held.ended);
      clock.Advance(1s);
    }
    first.thread.join();
    second.thread.join();
    EXPECT_THAT(held.ended, tmtest::ErrorIs(c.end));
    EXPECT_EQ(held.calls, 1);
  }
}

}  // namespace
}  // namespace tasker
