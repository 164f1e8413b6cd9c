// Tasks from the long poll to their completion: the listener, its queue server and the
// consumer against the task manager's fake, with a stand-in operation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/thread.h"
#include "pkg/tasker/consumer.h"
#include "pkg/tasker/join_middleware.h"
#include "pkg/tasker/listener.h"
#include "pkg/tasker/result.h"
#include "pkg/trap/trap.h"
#include "testing/clock_driver.h"
#include "testing/cloudfake/task_manager_client.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace tasker {
namespace {

using namespace std::chrono_literals;
using cloudfake::TaskManager;

constexpr char kQueue[] = "zarn_velt_tenant_provisioning";

// One registration's listener and queue server, as the agent unit runs them. The stand-in
// operation reports through two weighted steps, then does what the test asks.
struct Flow {
  // `join`: the operation is stacked under the join layer, as the task unit stacks it.
  explicit Flow(TaskManager::Options tm = {}, bool join = false) : c(Options(tm)), join(join) {
    app = core::WithCancelCause(logcore::WithLogger(core::Context::Background(), logs.logger()));
    grace = cleanupctx::New(app.ctx, 30s);
  }
  ~Flow() { Stop(); }

  static cloudfake::TaskManagerClientOptions Options(TaskManager::Options tm) {
    cloudfake::TaskManagerClientOptions o;
    o.tm = tm;
    return o;
  }

  void Start(std::function<OperationResult(const core::Context&, const tmapi::Task&)> body) {
    Operation op = [this, body](const core::Context& ctx, const tmapi::Task& t,
                                const std::shared_ptr<ScalingActivityFactory>& af) {
      ++ran;
      auto upload = af->CreateWithFactor("image upload", 0.9f)->Sink();
      auto vm = af->CreateWithFactor("vm creation", 0.1f)->Sink();
      (void)upload->Send(progress::MakeReport(50));
      upload->Close();
      (void)vm->Send(progress::MakeReport(100));
      vm->Close();
      OperationResult r = body(ctx, t);
      // Stopped by the daemon: the operation reports itself abandoned.
      if (r.err && core::Is(ctx.Cause(), trap::kShutdownRequested)) {
        r.err = WrapWith(kTaskCompletedAbandoned, r.err);
      }
      return r;
    };
    if (join) op = NewStack({JoinMiddleware(), Wrap(op)});
    ListenerOptions lo;
    lo.synchronization_timeout = 1ms;
    lo.backoff = [] { return BackoffSequence([] { return 10ms; }); };
    if (backoff) lo.backoff = backoff;
    lo.clock = clock;
    listener = NewListener(c.v2.consumers, lo);
    ConsumerFactory consumers = DefaultFactory(cloudfake::TaskManagerClient::Getter(), op);
    auto server =
        listener->NewServer(kQueue, at_once > 0 ? NewBoundedConsumerPool(consumers, at_once)
                                                : NewUnlimitedConsumerPool(consumers));
    ctx = grace.ctx;
    runner = std::thread([this] { listener->Run(ctx); });
    serving = std::thread([this, server] { EXPECT_OK(server->Serve(ctx)); });
  }

  void Stop() {
    app.cancel(trap::kShutdownRequested);
    if (serving.joinable()) serving.join();
    if (runner.joinable()) runner.join();
    grace.cancel();
  }

  bool Completed(int64_t id) {
    return c.tm.WaitFor(id, [](const auto& r) { return r.state == "completed"; });
  }

  nlohmann::json Completion(int64_t id) {
    auto rec = c.tm.Task(id);
    EXPECT_EQ(rec.completions.size(), 1u) << id;
    return rec.completions.empty() ? nlohmann::json() : nlohmann::json::parse(rec.completions[0]);
  }

  cloudfake::TaskManagerClient c;
  bool join;
  tmtest::LogCapture logs;
  core::WithCancelCauseResult app;
  cleanupctx::Result grace;
  core::Context ctx;
  std::shared_ptr<Listener> listener;
  std::thread runner;
  std::thread serving;
  std::atomic<int> ran{0};
  int64_t at_once = 0;  // the tasks run at once; 0: no bound
  // The listener's clock (nullptr: the real one) and back-off (null: 10 ms each time).
  clocking::Clock* clock = nullptr;
  std::function<BackoffSequence()> backoff;
};

TaskManager::QueuedTask FlowQueued(int64_t id, std::string tenant = "tenant-1") {
  TaskManager::QueuedTask s;
  s.id = id;
  s.tenant_id = std::move(tenant);
  return s;
}

OperationResult Done(const core::Context&, const tmapi::Task&) { return {nullptr, {}}; }

// Enqueues task `id` with a heartbeat interval of 3 s: its run beats every second.
void EnqueueBeatingEverySecond(Flow& f, int64_t id) {
  TaskManager::QueuedTask queued = FlowQueued(id);
  queued.heartbeat_interval = "3s";
  f.c.tm.Enqueue(queued);
}

TEST(TaskFlowTest, APolledTaskIsStartedBeatenReportedAndCompleted) {
  Flow f;
  f.c.tm.Enqueue(FlowQueued(1, "t-1"));
  f.Start([&](const core::Context&, const tmapi::Task&) {
    EXPECT_TRUE(f.c.tm.WaitFor(1, [](const auto& r) { return r.heartbeats >= 1; }));
    return OperationResult{std::make_shared<const nlohmann::json>(nlohmann::json{{"done", true}}),
                           {}};
  });
  ASSERT_TRUE(f.Completed(1));
  EXPECT_EQ(f.Completion(1), nlohmann::json::parse(R"({"code":"ok","payload":{"done":true}})"));
  auto rec = f.c.tm.Task(1);
  EXPECT_EQ(rec.starts, 1);
  ASSERT_EQ(rec.activities.size(), 3u);
  for (const auto& a : rec.activities) EXPECT_EQ(a.completions.size(), 1u);
  for (const auto& t : rec.tokens) EXPECT_EQ(t, "token-tenant-t-1");
  for (const auto& t : f.c.tm.PollTokens()) EXPECT_EQ(t, "token-root");
  // The server's records and its consumer's carry each key once ("queue" of both).
  size_t with_queue = 0;
  for (const auto& r : f.logs.Records()) {
    size_t queues = 0;
    for (const auto& field : r.fields) queues += field.key == "queue";
    EXPECT_LE(queues, 1u) << r.message;
    with_queue += queues;
  }
  EXPECT_GT(with_queue, 0u);
}

// The answer of a poll that handed the task out is lost: the poll is not sent again (which
// would take the next task), the task manager gives the task out again by its own rules, and
// it runs and completes once.
TEST(TaskFlowTest, ALostPollAnswerLosesNoTask) {
  TaskManager::Options o;
  // Real time: long enough that the second hand-out is started before the fake gives the task
  // out a third time, also on a loaded machine.
  o.ack_timeout = 1s;
  Flow f(o);
  TaskManager::Fault lost;
  lost.drop_answer = true;
  f.c.tm.Script(TaskManager::Call::kPoll, {lost});
  f.c.tm.Enqueue(FlowQueued(2));
  f.Start(Done);
  ASSERT_TRUE(f.Completed(2));
  auto rec = f.c.tm.Task(2);
  EXPECT_EQ(rec.handed_out, 2);
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(f.ran.load(), 1);
  EXPECT_EQ(f.Completion(2)["code"], "ok");
  EXPECT_TRUE(f.logs.Find("failed to pop task"));
}

// The start was taken but its answer lost: the task does not run on that hand-out; it runs
// once when the task manager gives it out again.
TEST(TaskFlowTest, ALostStartAnswerDoesNotRunTheTaskTwice) {
  TaskManager::Options o;
  o.heartbeat_timeout = 2s;  // the run beats every second (interval 3 s)
  Flow f(o);
  TaskManager::Fault lost;
  lost.drop_answer = true;
  f.c.tm.Script(TaskManager::Call::kStart, {lost});
  EnqueueBeatingEverySecond(f, 3);
  f.Start(Done);
  ASSERT_TRUE(f.Completed(3));
  auto rec = f.c.tm.Task(3);
  EXPECT_EQ(rec.handed_out, 2);
  EXPECT_EQ(f.ran.load(), 1);
  EXPECT_EQ(rec.completions.size(), 1u);
  EXPECT_TRUE(f.logs.Find("failed to start task"));
}

// The task manager gives a running task out again (a heartbeat stalled past its time-out): the
// new delivery joins the running operation instead of starting it over; the operation runs
// once and the task is completed with its result.
TEST(TaskFlowTest, ATaskGivenOutAgainWhileItRunsJoinsTheRunningOperation) {
  TaskManager::Options o;
  o.heartbeat_timeout = 1500ms;  // the run beats every second (interval 3 s)
  Flow f(o, /*join=*/true);
  TaskManager::Fault stall;
  stall.stall = true;
  f.c.tm.Script(TaskManager::Call::kHeartbeat, {stall});
  EnqueueBeatingEverySecond(f, 31);
  f.Start([&](const core::Context&, const tmapi::Task&) {
    EXPECT_TRUE(f.c.tm.WaitFor(
        31, [](const auto& r) { return r.starts >= 2; }, 30s));
    EXPECT_TRUE(tmtest::Eventually(
        [&] {
          return f.logs.Find("task is already running in this process; joining it").has_value();
        },
        30s));
    return OperationResult{std::make_shared<const nlohmann::json>("made once"), {}};
  });
  ASSERT_TRUE(f.Completed(31));
  EXPECT_EQ(f.ran.load(), 1);
  auto rec = f.c.tm.Task(31);
  EXPECT_EQ(rec.starts, 2);
  EXPECT_EQ(f.Completion(31), nlohmann::json::parse(R"({"code":"ok","payload":"made once"})"));
}

TEST(TaskFlowTest, TasksHandedOutOneAfterTheOtherRunConcurrently) {
  Flow f;
  std::atomic<int> running{0};
  for (int64_t id : {11, 12, 13}) f.c.tm.Enqueue(FlowQueued(id, "t-" + std::to_string(id)));
  f.Start([&](const core::Context&, const tmapi::Task& t) {
    ++running;
    const int64_t id = t.data.id_string.value;
    // All three are running at once, each beating on its own.
    for (int i = 0; i < 10000 && running.load() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running.load(), 3);
    EXPECT_TRUE(f.c.tm.WaitFor(id, [](const auto& r) { return r.heartbeats >= 1; }));
    return OperationResult{nullptr, {}};
  });
  for (int64_t id : {11, 12, 13}) {
    ASSERT_TRUE(f.Completed(id));
    EXPECT_EQ(f.Completion(id)["code"], "ok");
    for (const auto& t : f.c.tm.Task(id).tokens)
      EXPECT_EQ(t, "token-tenant-t-" + std::to_string(id));
  }
}

// With the bound of tasks at once reached, the queue asks for no task: the others wait at the
// task manager, unpolled, and run as the running ones end.
TEST(TaskFlowTest, TasksBeyondTheBoundWaitUnpolled) {
  Flow f;
  f.at_once = 2;
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  for (int64_t id = 31; id <= 35; ++id) f.c.tm.Enqueue(FlowQueued(id));
  f.Start([&](const core::Context&, const tmapi::Task&) {
    ++running;
    for (int i = 0; i < 10000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
    --running;
    return OperationResult{nullptr, {}};
  });
  ASSERT_TRUE(tmtest::Eventually([&] { return running.load() == 2; }, 10s));
  const int64_t polls = f.c.tm.Polls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.c.tm.Polls(), polls);
  EXPECT_EQ(f.c.tm.OpenPolls(), 0);
  EXPECT_EQ(f.ran.load(), 2);
  release = true;
  for (int64_t id = 31; id <= 35; ++id) ASSERT_TRUE(f.Completed(id)) << id;
  EXPECT_EQ(f.ran.load(), 5);
}

// A process at its thread limit: a thread that cannot be started fails its own piece of work
// alone. A task whose worker or heartbeat cannot start is left unclaimed and handed out again,
// progress that has no thread is dropped; the queue goes on polling and every task completes
// once threads are free again.
TEST(TaskFlowTest, AtTheThreadLimitEveryTaskIsCompletedOrHandedOutAgain) {
  TaskManager::Options o;
  o.ack_timeout = 300ms;  // a task left unclaimed comes back soon
  Flow f(o);
  f.at_once = 4;
  const int64_t tasks = 12;
  for (int64_t id = 1; id <= tasks; ++id) f.c.tm.Enqueue(FlowQueued(100 + id));
  {
    // Room for the stage worker and one task with part of its progress, not for more.
    syncx::ThreadLimit limit(syncx::RunningThreads() + 10);
    f.Start([&](const core::Context&, const tmapi::Task&) {
      std::this_thread::sleep_for(20ms);
      return OperationResult{nullptr, {}};
    });
    ASSERT_TRUE(tmtest::Eventually([&] { return syncx::ThreadLimit::Refused() > 0; }, 20s));
    ASSERT_TRUE(tmtest::Eventually([&] { return f.c.tm.Polls() > 3; }, 20s));
  }
  for (int64_t id = 1; id <= tasks; ++id) {
    ASSERT_TRUE(f.Completed(100 + id)) << id;
    EXPECT_EQ(f.Completion(100 + id)["code"], "ok");
  }
}

TEST(TaskFlowTest, AStopOfTheDaemonCompletesTheRunningTaskAbandoned) {
  Flow f;
  f.c.tm.Enqueue(FlowQueued(21));
  f.Start([&](const core::Context& ctx, const tmapi::Task&) {
    ctx.Done().Wait();
    return OperationResult{nullptr, core::Wrap(ctx.Err(), "failed to provision")};
  });
  ASSERT_TRUE(f.c.tm.WaitFor(21, [](const auto& r) { return r.heartbeats >= 1; }));
  f.Stop();
  EXPECT_EQ(f.Completion(21), nlohmann::json::parse(R"({"code":"abandoned","payload":null})"));
  EXPECT_TRUE(f.logs.Find("task listener stopped"));
}

// A task given up for a passing cause (here the database, out of reach for 20 s) is completed
// "abandoned" and handed out again by the task manager at once: the listener waits a growing
// delay before it takes the next task, so the task is handed out a few times during the outage
// instead of dozens, and completes within one delay of its end. The repeated error is logged
// once per delay, counted.
TEST(TaskFlowTest, ATaskGivenUpForAPassingCauseIsTakenAgainAfterAGrowingDelay) {
  clocking::FakeClock clock;
  Flow f;
  f.clock = &clock;
  f.backoff = DefaultBackoff;  // 1 s doubling to 60 s, each within plus or minus 30 %
  const core::TimePoint outage_end = clock.Now() + 20s;
  std::mutex mu;
  std::vector<core::TimePoint> handed_out;
  f.c.tm.Enqueue(FlowQueued(31));
  f.Start([&](const core::Context&, const tmapi::Task&) {
    const core::TimePoint now = clock.Now();
    {
      std::lock_guard lock(mu);
      handed_out.push_back(now);
    }
    if (now < outage_end) {
      return OperationResult{
          nullptr,
          WrapWith(kTaskCompletedAbandoned, core::New("failed to connect to database: connection "
                                                      "refused"))};
    }
    return OperationResult{nullptr, {}};
  });
  // The listener's first request waits for its synchronization time on the fake clock.
  ASSERT_TRUE(tmtest::Eventually(
      [&] {
        clock.Advance(1ms);
        return f.c.tm.Task(31).handed_out > 0;
      },
      20s));
  bool completed = false;
  tmtest::AdvanceWhileAnyAsleep(clock, [&] {
    completed = f.c.tm.WaitFor(
        31, [](const auto& r) { return r.state == "completed"; }, 60s);
  });
  ASSERT_TRUE(completed);
  const auto completions = f.c.tm.Task(31).completions;
  ASSERT_FALSE(completions.empty());
  EXPECT_EQ(nlohmann::json::parse(completions.back())["code"], "ok");
  std::vector<core::TimePoint> times;
  {
    std::lock_guard lock(mu);
    times = handed_out;
  }
  ASSERT_GE(times.size(), 2u);
  size_t during = 0;
  for (const auto& t : times) during += t < outage_end;
  const auto ok_after = times.back() - outage_end;
  const auto last_step = times.back() - times[times.size() - 2];
  std::string delays;
  for (size_t i = 1; i < times.size(); ++i) {
    delays += fmt::format("{}{:.1f}s", i > 1 ? " " : "",
                          std::chrono::duration<double>(times[i] - times[i - 1]).count());
  }
  std::cout << fmt::format(
      "[figures] 20 s database outage: {} hand-outs during it, delays between "
      "hand-outs {}, completed ok {:.1f} s after its end (last delay {:.1f} s)\n",
      during, delays, std::chrono::duration<double>(ok_after).count(),
      std::chrono::duration<double>(last_step).count());
  // 1, 2, 4, 8 s (each within 30 %) fill the 20 s: at most five hand-outs, and the task is
  // taken again one delay after the last one that failed.
  EXPECT_LE(during, 6u);
  EXPECT_EQ(times.size(), during + 1);
  EXPECT_EQ(completions.size(), times.size());  // every hand-out completed: abandoned, then ok
  EXPECT_LE(ok_after, last_step);
  // Once per delay, with its count.
  int64_t last_count = 0;
  for (const auto& r : f.logs.Records()) {
    if (r.message == "waiting before taking more tasks") {
      const auto count = tmtest::LogCapture::FieldJSON(r, "count");
      ASSERT_TRUE(count);
      EXPECT_EQ(std::stoll(*count), last_count + 1);
      last_count = std::stoll(*count);
    }
  }
  EXPECT_EQ(static_cast<size_t>(last_count), during);
}

}  // namespace
}  // namespace tasker
