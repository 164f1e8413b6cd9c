// Tasks from the long poll to their completion: the listener, its queue server and the
// consumer against the task manager's fake, with a stand-in operation.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/thread.h"
#include "pkg/tasker/consumer.h"
#include "pkg/tasker/join_middleware.h"
#include "pkg/tasker/listener.h"
#include "pkg/tasker/result.h"
#include "pkg/trap/trap.h"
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

}  // namespace
}  // namespace tasker
