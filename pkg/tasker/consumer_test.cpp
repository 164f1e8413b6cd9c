#include "pkg/tasker/consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/tasker/pacing.h"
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

// A consumer over the task manager's fake: each test enqueues a task, takes it with the long
// poll and hands it to a consumer whose waits run on a fake clock.
struct ConsumerFixture {
  ConsumerFixture() : ConsumerFixture(cloudfake::TaskManagerClientOptions{}) {}
  explicit ConsumerFixture(cloudfake::TaskManagerClientOptions options)
      : c([&] {
          options.tm.clock = &clock;
          return options;
        }()) {
    ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  }

  tmapi::Task Take(TaskManager::QueuedTask queued) {
    c.tm.Enqueue(std::move(queued));
    auto tasks = c.v2.consumers->Post(ctx, {{"zarn_velt_tenant_provisioning"}, 1s, 1});
    EXPECT_OK(tasks);
    EXPECT_EQ(tasks->size(), 1u);
    return tasks->at(0);
  }

  bool Run(const tmapi::Task& task, Operation op, const core::Context* in = nullptr) {
    Consumer consumer =
        DefaultFactory(cloudfake::TaskManagerClient::Getter(), std::move(op), {.clock = &clock})();
    return consumer(in ? *in : ctx, task);
  }

  // Runs the consumer while every sleep on the fake clock (heartbeat periods, back-offs)
  // elapses at once.
  bool RunAdvancing(const tmapi::Task& task, Operation op) {
    bool out = false;
    tmtest::AdvanceWhileAnyAsleep(clock, [&] { out = Run(task, std::move(op)); });
    return out;
  }

  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : logs.Records()) n += r.message == message;
    return n;
  }

  // Log records are written after the calls they follow; looked at until there are `n`.
  bool WaitLogged(std::string_view message, size_t n) const {
    for (int i = 0; i < 10000 && Count(message) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Count(message) >= n;
  }

  nlohmann::json Completion(int64_t id) {
    auto rec = c.tm.Task(id);
    EXPECT_EQ(rec.completions.size(), 1u);
    return rec.completions.empty() ? nlohmann::json() : nlohmann::json::parse(rec.completions[0]);
  }

  clocking::FakeClock clock;  // before the fake, whose late answers wait on it
  cloudfake::TaskManagerClient c;
  tmtest::LogCapture logs;
  core::Context ctx;
};

TaskManager::QueuedTask ConsumerQueued(int64_t id, const std::string& heartbeat_interval = "") {
  TaskManager::QueuedTask s;
  s.id = id;
  s.heartbeat_interval = heartbeat_interval;
  return s;
}

TaskManager::Fault Status(int status) {
  TaskManager::Fault f;
  f.status = status;
  return f;
}

OperationResult Ok(nlohmann::json result) {
  return {std::make_shared<const nlohmann::json>(std::move(result)), {}};
}

TEST(ConsumerTest, TaskIsStartedBeatenReportedAndCompletedWithTheTenantsToken) {
  ConsumerFixture f;
  TaskManager::QueuedTask queued = ConsumerQueued(42);
  queued.tenant_id = "t-9";
  tmapi::Task task = f.Take(queued);
  bool done = f.Run(task, [&](const core::Context&, const tmapi::Task& t,
                              const std::shared_ptr<ScalingActivityFactory>& af) {
    EXPECT_EQ(t.data.id_string.value, 42);
    EXPECT_TRUE(f.c.tm.WaitFor(42, [](const auto& r) { return r.heartbeats >= 1; }));
    auto upload = af->CreateWithFactor("image upload", 0.9f)->Sink();
    auto vm = af->CreateWithFactor("vm creation", 0.1f)->Sink();
    EXPECT_OK(upload->Send(progress::MakeReport(50)));
    upload->Close();
    EXPECT_OK(vm->Send(progress::MakeReport(100)));
    vm->Close();
    return Ok({{"tenant", "t-9"}});
  });
  EXPECT_TRUE(done);
  auto rec = f.c.tm.Task(42);
  EXPECT_EQ(rec.starts, 1);
  EXPECT_GE(rec.heartbeats, 1);
  EXPECT_EQ(rec.state, "completed");
  EXPECT_EQ(f.Completion(42), nlohmann::json::parse(R"({"code":"ok","payload":{"tenant":"t-9"}})"));
  // The root activity of the queue's type, then the two steps under it, each completed "ok".
  ASSERT_EQ(rec.activities.size(), 3u);
  auto root = nlohmann::json::parse(rec.activities[0].body);
  EXPECT_EQ(root["type"], "zarn_velt_tenant_provisioning");
  EXPECT_EQ(root["state"], "started");
  EXPECT_EQ(root["progress"], nlohmann::json::parse(R"({"total":100})"));
  EXPECT_FALSE(root.contains("parentActivityId"));
  for (size_t i = 1; i < 3; ++i) {
    auto step = nlohmann::json::parse(rec.activities[i].body);
    EXPECT_EQ(step["parentActivityId"], rec.activities[0].id);
    EXPECT_EQ(rec.activities[i].query, "taskId=42");
  }
  for (const auto& a : rec.activities) {
    ASSERT_EQ(a.completions.size(), 1u);
    EXPECT_EQ(a.completions[0], R"({"code":"ok"})");
    ASSERT_FALSE(a.progress.empty());
    EXPECT_EQ(a.progress.back(), 100);
  }
  for (const auto& token : rec.tokens) EXPECT_EQ(token, "token-tenant-t-9");
  EXPECT_EQ(f.logs.Text().find("token-"), std::string::npos);
  EXPECT_TRUE(f.logs.Find("heartbeat interval is not specified, set to default"));
}

TEST(ConsumerTest, OperationErrorsBecomeTheirResult) {
  auto domain = std::make_shared<errorm::Error>();
  domain->domain = "ZarnVeltConnector";
  domain->code = "TenantProvisionError";
  domain->message = "no quota";
  struct Case {
    core::Error err;
    std::string want;
  };
  const Case cases[] = {
      {core::Wrap(errorm::MakeDomainError(domain, {}), "failed to provision"),
       R"({"code":"error","error":{"domain":"ZarnVeltConnector","code":"TenantProvisionError","reason":"no quota"},"payload":null})"},
      {core::New("boom"),
       R"({"code":"error","error":{"domain":"General","code":"UnknownError","reason":"boom"},"payload":null})"},
      {WrapWith(kTaskCompletedAbandoned, core::kCanceled),
       R"({"code":"abandoned","payload":null})"},
      {core::Wrap(kTaskCancellationRequested, "stopped"), R"({"code":"cancelled","payload":null})"},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    ConsumerFixture f;
    tmapi::Task task = f.Take(ConsumerQueued(id));
    EXPECT_TRUE(f.Run(task, [&](const core::Context&, const tmapi::Task&, const auto&) {
      return OperationResult{nullptr, c.err};
    }));
    EXPECT_EQ(f.Completion(id), nlohmann::json::parse(c.want)) << c.err.text();
    ++id;
  }
}

TEST(ConsumerTest, ResultThatCannotBeEncodedIsNotCompleted) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(5));
  EXPECT_FALSE(f.Run(task, [](const core::Context&, const tmapi::Task&, const auto&) {
    return Ok(std::string("\xff\xfe"));
  }));
  EXPECT_TRUE(f.c.tm.Task(5).completions.empty());
  EXPECT_TRUE(f.logs.Find("failed to marshal operation result"));
}

// Asked by a heartbeat answer, the operation's context ends with "task cancellation requested";
// heartbeats go on until the operation returns, and the task is completed "cancelled".
TEST(ConsumerTest, CancellationAskedByTheTaskManager) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(7));
  f.c.tm.AnswerHeartbeats(7, TaskManager::HeartbeatAnswer::kCancel);
  EXPECT_TRUE(f.Run(task, [](const core::Context& ctx, const tmapi::Task&, const auto&) {
    ctx.Done().Wait();
    EXPECT_TRUE(IsTaskCanceledError(ctx.Err()));
    return OperationResult{nullptr, core::Wrap(ctx.Err(), "failed to provision")};
  }));
  EXPECT_EQ(f.Completion(7), nlohmann::json::parse(R"({"code":"cancelled","payload":null})"));
}

TEST(ConsumerTest, HeartbeatConflictLeavesTheTaskUncompleted) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(8));
  f.c.tm.AnswerHeartbeats(8, TaskManager::HeartbeatAnswer::kConflict);
  EXPECT_FALSE(f.Run(task, [](const core::Context& ctx, const tmapi::Task&, const auto&) {
    ctx.Done().Wait();
    EXPECT_THAT(ctx.Err(), tmtest::ErrorHasText("heartbeats failed: task state conflict"));
    return OperationResult{nullptr, ctx.Err()};
  }));
  EXPECT_TRUE(f.c.tm.Task(8).completions.empty());
  EXPECT_EQ(f.c.tm.Task(8).state, "started");
}

// Heartbeats that fail for one whole interval end the operation with "heartbeats failed"; the
// task is then completed with what the operation reports.
TEST(ConsumerTest, HeartbeatsFailingForOneIntervalCancelTheOperation) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(9, "9s"));
  f.c.tm.Script(TaskManager::Call::kHeartbeat, std::vector<TaskManager::Fault>(50, Status(500)));
  const clocking::Time started = f.clock.Now();
  EXPECT_TRUE(f.RunAdvancing(task, [&](const core::Context& ctx, const tmapi::Task&, const auto&) {
    ctx.Done().Wait();
    // Cut once 9 s have passed without a good beat.
    EXPECT_GE(f.clock.Now() - started, 9s);
    EXPECT_TRUE(core::Is(ctx.Err(), kHeartbeatsFailed));
    return OperationResult{nullptr, ctx.Err()};
  }));
  EXPECT_EQ(f.Completion(9)["code"], "error");
  auto failed = f.logs.Find("heartbeat failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logcore::Level::kWarn);
  bool error_logged = false;
  for (const auto& r : f.logs.Records()) {
    error_logged |= r.message == "heartbeat failed" && r.level == logcore::Level::kError;
  }
  EXPECT_TRUE(error_logged);
}

TEST(ConsumerTest, HeartbeatIntervalAndPeriod) {
  struct Case {
    tmapi::Duration given;
    tmapi::Duration interval;
    tmapi::Duration period;
  };
  const Case cases[] = {
      {0s, 60s, 20s}, {-5s, 60s, 20s}, {120s, 120s, 30s}, {9s, 9s, 3s},
      {1s, 3s, 1s},   {1ns, 3s, 1s},   {3s, 3s, 1s},      {45s, 45s, 15s},
  };
  for (const auto& c : cases) {
    tmapi::TaskData t;
    t.heartbeat_interval = c.given;
    EXPECT_EQ(HeartbeatInterval(t), c.interval) << c.given.count();
    EXPECT_EQ(HeartbeatPeriod(HeartbeatInterval(t)), c.period) << c.given.count();
  }
}

// Beats run once a period after the previous one ended, with the statistics every third beat.
TEST(ConsumerTest, BeatsFollowThePeriodAndLogTheirStatistics) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(10, "3s"));
  EXPECT_TRUE(f.Run(task, [&](const core::Context&, const tmapi::Task&, const auto&) {
    for (size_t i = 1; i <= 4; ++i) {
      // Once a beat has ended, the next one is due one period (1 s) later, not before.
      EXPECT_TRUE(f.WaitLogged("heartbeat completed", i));
      if (i == 4) break;
      f.clock.BlockUntil(1);
      f.clock.Advance(999ms);
      EXPECT_EQ(f.c.tm.Task(10).heartbeats, static_cast<int>(i));
      f.clock.Advance(1ms);
    }
    return Ok(nullptr);
  }));
  auto stats = f.logs.Find("heartbeat stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*stats, "count"), "3");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*stats, "errors"), "0");
}

TEST(ConsumerTest, CompletionIsRetriedUntilAcceptedButNotAfterAConflict) {
  {
    ConsumerFixture f;
    tmapi::Task task = f.Take(ConsumerQueued(11));
    f.c.tm.Script(TaskManager::Call::kComplete, {Status(500), Status(503)});
    EXPECT_TRUE(f.RunAdvancing(
        task, [](const core::Context&, const tmapi::Task&, const auto&) { return Ok(nullptr); }));
    EXPECT_EQ(f.c.tm.Task(11).completions.size(), 1u);
    int failed = 0;
    for (const auto& r : f.logs.Records()) failed += r.message == "failed to complete task";
    EXPECT_EQ(failed, 2);
  }
  {
    ConsumerFixture f;
    tmapi::Task task = f.Take(ConsumerQueued(12));
    f.c.tm.Script(TaskManager::Call::kComplete, {Status(409)});
    EXPECT_FALSE(f.Run(
        task, [](const core::Context&, const tmapi::Task&, const auto&) { return Ok(nullptr); }));
    int attempts = 0;
    for (const auto& r : f.logs.Records()) attempts += r.message == "complete task";
    EXPECT_EQ(attempts, 1);
    auto failed = f.logs.Find("failed to complete task");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, logcore::Level::kError);
  }
}

// A completion whose answer was lost has completed the task: the conflict that answers the
// next attempt says so, and the task is reported completed.
TEST(ConsumerTest, ConflictAfterALostCompletionAnswerIsTheCompletion) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(14));
  TaskManager::Fault lost;
  lost.drop_answer = true;
  f.c.tm.Script(TaskManager::Call::kComplete, {lost});
  EXPECT_TRUE(f.RunAdvancing(
      task, [](const core::Context&, const tmapi::Task&, const auto&) { return Ok(nullptr); }));
  EXPECT_EQ(f.Completion(14), nlohmann::json::parse(R"({"code":"ok","payload":null})"));
  EXPECT_EQ(f.Count("complete task"), 2u);
  EXPECT_EQ(f.Count("task completed"), 1u);
  for (const auto& r : f.logs.Records()) {
    EXPECT_FALSE(r.message == "failed to complete task" && r.level == logcore::Level::kError);
  }
}

// A task manager that never answers activity calls, or answers them 20 s late, holds neither
// the operation's progress nor its end: the operation returns at once, and the task is
// completed within AfterOperationLimit of it.
TEST(ConsumerTest, ASlowTaskManagerNeverHoldsTheOperation) {
  TaskManager::Fault stall;
  stall.stall = true;
  TaskManager::Fault late;
  late.late = 20s;
  int64_t id = 60;
  for (const TaskManager::Fault& fault : {stall, late}) {
    SCOPED_TRACE(fault.stall ? "never answered" : "answered 20 s late");
    ConsumerFixture f;
    tmapi::Task task = f.Take(ConsumerQueued(id));
    for (auto call : {TaskManager::Call::kActivityCreate, TaskManager::Call::kActivityProgress,
                      TaskManager::Call::kActivityComplete}) {
      f.c.tm.Script(call, std::vector<TaskManager::Fault>(20, fault));
    }
    std::atomic<bool> op_done{false};
    clocking::Time op_end;
    bool completed = false;
    std::thread consumer([&] {
      completed = f.Run(task, [&](const core::Context&, const tmapi::Task&, const auto& af) {
        auto upload = af->CreateWithFactor("image upload", 0.9f)->Sink();
        auto vm = af->CreateWithFactor("vm creation", 0.1f)->Sink();
        for (float p : {10.0f, 50.0f, 100.0f}) EXPECT_OK(upload->Send(progress::MakeReport(p)));
        upload->Close();
        EXPECT_OK(vm->Send(progress::MakeReport(100)));
        vm->Close();
        op_end = f.clock.Now();
        op_done = true;
        return Ok(nullptr);
      });
    });
    // No time has to pass for the operation to end.
    EXPECT_TRUE(tmtest::Eventually([&] { return op_done.load(); }, 10s));
    tmtest::AdvanceWhileAnyAsleep(f.clock, [&] { consumer.join(); });
    EXPECT_TRUE(completed);
    EXPECT_LE(f.clock.Now() - op_end, AfterOperationLimit(kDefaultHeartbeatInterval));
    EXPECT_EQ(f.Completion(id), nlohmann::json::parse(R"({"code":"ok","payload":null})"));
    ++id;
  }
}

// Completion attempts stop once the heartbeat interval has passed since the first one. Time
// moves only while the consumer sleeps between attempts, so the elapsed time is the sum of its
// back-offs: at least the interval, and less than the interval plus the longest back-off.
TEST(ConsumerTest, CompletionGivesUpAfterTheInterval) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(13, "10s"));
  f.c.tm.Script(TaskManager::Call::kComplete, std::vector<TaskManager::Fault>(100, Status(500)));
  clocking::Time first = f.clock.Now();
  bool completed = true;
  tmtest::AdvanceWhileAsleep(f.clock, [&] {
    completed = f.Run(
        task, [](const core::Context&, const tmapi::Task&, const auto&) { return Ok(nullptr); });
  });
  EXPECT_FALSE(completed);
  EXPECT_GE(f.clock.Now() - first, 10s);
  EXPECT_LT(f.clock.Now() - first, 10s + 30s);
  EXPECT_TRUE(f.c.tm.Task(13).completions.empty());
  EXPECT_GT(f.Count("complete task"), 1u);
}

// A task manager that quotes the bearer token it refused, or any other token the process
// holds, does not put it into the log: the answer is masked before anything reads it.
TEST(ConsumerTest, ATokenEchoedByTheTaskManagerIsNotLogged) {
  // A token of another call (the registration's, another tenant's), held by the process.
  const core::Secret other("token-registration-held-elsewhere");
  struct Case {
    const char* name;
    int status;
    bool echo_token;
    std::string quote;
  };
  const Case cases[] = {
      {"its own token, 400", 400, true, ""},
      {"its own token, 500", 500, true, ""},
      {"another token the process holds, 400", 400, false, other.Reveal()},
      {"another token the process holds, 503", 503, true, other.Reveal()},
  };
  int64_t id = 190;
  for (const Case& c : cases) {
    ConsumerFixture f;
    TaskManager::QueuedTask queued = ConsumerQueued(id++);
    queued.tenant_id = "t-echo";
    tmapi::Task task = f.Take(queued);
    TaskManager::Fault echo = Status(c.status);
    echo.echo_token = c.echo_token;
    echo.quote = c.quote;
    f.c.tm.Script(TaskManager::Call::kStart, {echo});
    EXPECT_FALSE(f.Run(task, [](const core::Context&, const tmapi::Task&, const auto&) {
      return Ok(nullptr);
    })) << c.name;
    auto failed = f.logs.Find("failed to start task");
    ASSERT_TRUE(failed) << c.name;
    const std::string error = tmtest::LogCapture::FieldJSON(*failed, "error").value_or("");
    EXPECT_NE(error.find("scripted failure"), std::string::npos) << c.name << ": " << error;
    const std::string text = f.logs.Text();
    EXPECT_EQ(text.find("token-tenant-t-echo"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find(other.Reveal()), std::string::npos) << c.name << ": " << text;
  }
}

TEST(ConsumerTest, AStartThatFailsRunsNothing) {
  TaskManager::Fault lost;
  lost.drop_answer = true;
  const TaskManager::Fault faults[] = {Status(409), Status(500), lost};
  int64_t id = 20;
  for (const auto& fault : faults) {
    ConsumerFixture f;
    tmapi::Task task = f.Take(ConsumerQueued(id));
    f.c.tm.Script(TaskManager::Call::kStart, {fault});
    bool ran = false;
    EXPECT_FALSE(f.Run(task, [&](const core::Context&, const tmapi::Task&, const auto&) {
      ran = true;
      return Ok(nullptr);
    }));
    EXPECT_FALSE(ran);
    auto rec = f.c.tm.Task(id);
    EXPECT_EQ(rec.heartbeats, 0);
    EXPECT_TRUE(rec.completions.empty());
    EXPECT_TRUE(f.logs.Find("failed to start task"));
    ++id;
  }
}

// A task the consumer cannot take is completed as failed, with the code InvalidTaskRecord of
// its domain and why, and its operation never runs: a record that does not decode (an argument
// over its cap included) and a task without tenant, whose calls carry the registration's token.
// Left uncompleted, the task manager would hand it out again and again.
TEST(ConsumerTest, ATaskThatCannotBeTakenIsCompletedAsRefused) {
  struct Case {
    std::string what;
    std::string raw;
    std::string reason;  // a part of the error's reason
    std::string token;   // of every call about the task
  };
  const std::string big(tmapi::kMaxArgumentBytes, 'x');
  const Case cases[] = {
      {"undecodable duration",
       R"({"idString":"30","queue":"zarn_velt_tenant_provisioning","tenant":{"id":"t"},)"
       R"("heartBeatInterval":"soon"})",
       "failed to decode task: heartBeatInterval: time: invalid duration", "token-tenant-t"},
      {"argument over its cap",
       R"({"idString":"30","queue":"zarn_velt_tenant_provisioning","tenant":{"id":"t"},)"
       R"("argument":{"name":")" +
           big + R"("}})",
       "argument: JSON value of 1048587 bytes is longer than 1048576", "token-tenant-t"},
      {"no tenant", R"({"idString":"30","queue":"zarn_velt_tenant_provisioning","type":"x"})",
       "task names no tenant", "token-root"},
      {"empty tenant id",
       R"({"idString":"30","queue":"zarn_velt_tenant_provisioning","tenant":{"id":""}})",
       "task names no tenant", "token-root"},
  };
  for (const Case& c : cases) {
    ConsumerFixture f;
    TaskManager::QueuedTask queued = ConsumerQueued(30);
    queued.raw = c.raw;
    tmapi::Task task = f.Take(queued);
    bool ran = false;
    EXPECT_TRUE(f.Run(task, [&](const core::Context&, const tmapi::Task&, const auto&) {
      ran = true;
      return Ok(nullptr);
    })) << c.what;
    EXPECT_FALSE(ran) << c.what;
    auto done = f.Completion(30);
    EXPECT_EQ(done["code"], "error") << c.what;
    EXPECT_EQ(done["error"]["domain"], "General") << c.what;
    EXPECT_EQ(done["error"]["code"], "InvalidTaskRecord") << c.what;
    EXPECT_THAT(core::New(done["error"]["reason"].get<std::string>()),
                tmtest::ErrorHasText(c.reason))
        << c.what;
    EXPECT_TRUE(f.logs.Find("task is refused")) << c.what;
    const auto rec = f.c.tm.Task(30);
    EXPECT_FALSE(rec.tokens.empty()) << c.what;
    for (const auto& token : rec.tokens) EXPECT_EQ(token, c.token) << c.what;
  }
  // The domain is the consumer's, when it has one.
  ConsumerFixture f;
  TaskManager::QueuedTask queued = ConsumerQueued(31);
  queued.raw = R"({"idString":"31","queue":"zarn_velt_tenant_provisioning"})";
  tmapi::Task task = f.Take(queued);
  Consumer consumer = DefaultFactory(
      cloudfake::TaskManagerClient::Getter(),
      [](const core::Context&, const tmapi::Task&, const auto&) { return Ok(nullptr); },
      {.clock = &f.clock, .domain = "ZarnVeltConnector"})();
  EXPECT_TRUE(consumer(f.ctx, task));
  EXPECT_EQ(f.Completion(31)["error"]["domain"], "ZarnVeltConnector");
}

// Stopped by the daemon, a running task still completes, as "abandoned", in the grace the
// cleanup context gives.
TEST(ConsumerTest, ShutdownCompletesTheRunningTaskAbandoned) {
  ConsumerFixture f;
  tmapi::Task task = f.Take(ConsumerQueued(40));
  core::WithCancelCauseResult app = core::WithCancelCause(f.ctx);
  cleanupctx::Result grace = cleanupctx::New(app.ctx, 30s);
  std::thread stop([&] {
    EXPECT_TRUE(f.c.tm.WaitFor(40, [](const auto& r) { return r.heartbeats >= 1; }));
    app.cancel(trap::kShutdownRequested);
  });
  EXPECT_TRUE(f.Run(
      task,
      [](const core::Context& ctx, const tmapi::Task&, const auto&) {
        ctx.Done().Wait();
        EXPECT_TRUE(core::Is(ctx.Cause(), trap::kShutdownRequested));
        return OperationResult{nullptr, WrapWith(kTaskCompletedAbandoned, ctx.Err())};
      },
      &grace.ctx));
  stop.join();
  grace.cancel();
  EXPECT_EQ(f.Completion(40), nlohmann::json::parse(R"({"code":"abandoned","payload":null})"));
}

// During an outage, tasks end "abandoned" (given up for it) and "error" or "cancelled" (for
// reasons of their own) side by side: only a task that succeeded shows that the cause has
// passed, so only "ok" starts the back-off again at its first step.
TEST(ConsumerTest, OnlyATaskCompletedOkStartsTheBackOffAgain) {
  cloudfake::TaskManagerClientOptions options;
  options.tm.requeue_abandoned = false;  // each step takes a task of its own
  ConsumerFixture f(options);
  std::vector<std::chrono::seconds> delays;  // of every task given up, in order
  auto pacing = std::make_shared<Pacing>(&f.clock, [&] {
    return BackoffSequence([&, next = std::chrono::seconds(1)]() mutable {
      delays.push_back(next);
      return std::exchange(next, next * 2);
    });
  });
  const core::Context ctx = WithPacing(f.ctx, pacing);
  const core::Error outage = core::New("failed to connect to database: connection refused");
  const core::Error abandoned = WrapWith(kTaskCompletedAbandoned, outage);
  const core::Error failed = core::New("quota exceeded");
  const core::Error cancelled = core::Wrap(kTaskCancellationRequested, "stopped");
  struct Step {
    core::Error result;
    std::vector<std::chrono::seconds> delays;  // all of them so far
  };
  const std::vector<Step> steps = {
      {abandoned, {1s}},
      {failed, {1s}},
      {abandoned, {1s, 2s}},
      {cancelled, {1s, 2s}},
      {abandoned, {1s, 2s, 4s}},
      {{}, {1s, 2s, 4s}},  // "ok": the cause has passed
      {abandoned, {1s, 2s, 4s, 1s}},
  };
  int64_t id = 60;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.result ? s.result.text() : "ok");
    tmapi::Task task = f.Take(ConsumerQueued(++id));
    EXPECT_TRUE(f.Run(
        task,
        [&](const core::Context&, const tmapi::Task&, const auto&) {
          return OperationResult{nullptr, s.result};
        },
        &ctx));
    EXPECT_EQ(f.c.tm.Task(id).completions.size(), 1u);
    EXPECT_EQ(delays, s.delays);
  }
}

}  // namespace
}  // namespace tasker
