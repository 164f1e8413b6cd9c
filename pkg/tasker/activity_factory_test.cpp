#include "pkg/tasker/activity_factory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/logcore/context.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/progress/scaler.h"
#include "testing/clock_driver.h"
#include "testing/cloudfake/task_manager_client.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace tasker {
namespace {

using namespace std::chrono_literals;
using cloudfake::TaskManager;

// The activities of one started task of the task manager's fake, on a fake clock.
struct FactoryFixture {
  explicit FactoryFixture(int64_t progress_total = 0) {
    ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
    TaskManager::QueuedTask queued;
    queued.id = 1;
    queued.progress_total = progress_total;
    c.tm.Enqueue(queued);
    auto tasks = c.v2.consumers->Post(ctx, {{"zarn_velt_tenant_provisioning"}, 1s, 1});
    task = tasks->at(0);
    impersonate = mwauth::NewImpersonator(
        cloudfake::TaskManagerClient::Getter()(token::TenantScope(task.data.tenant.id)));
    EXPECT_OK(impersonate(ctx, [&](const core::Context& c) { return task.self->Start(c); }));
    af = NewActivityFactory(ctx, task, impersonate, &clock);
  }

  // Runs `writer` and waits for the factory while every sleep (a retry's delay) elapses at
  // once.
  void Drive(const std::function<void()>& writer) {
    tmtest::AdvanceWhileAnyAsleep(clock, [&] {
      writer();
      af->Wait();
    });
  }

  TaskManager::ActivityRecord Only() {
    auto rec = c.tm.Task(1);
    EXPECT_EQ(rec.activities.size(), 1u);
    return rec.activities.empty() ? TaskManager::ActivityRecord{} : rec.activities[0];
  }

  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : logs.Records()) n += r.message == message;
    return n;
  }

  cloudfake::TaskManagerClient c;
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  core::Context ctx;
  tmapi::Task task;
  token::ImpersonateFunc impersonate;
  std::shared_ptr<ActivityFactory> af;
};

// Reports one second or more apart: only rising percentages are sent, then 100 at the close
// unless an error was reported, and the completion carries the outcome.
TEST(ActivityTest, ReportsBecomeUpdatesAndACompletion) {
  auto failure = std::make_shared<errorm::Error>();
  failure->domain = "D";
  failure->code = "C";
  failure->message = "disk full";
  struct Case {
    std::vector<progress::ReportPtr> reports;
    std::vector<int64_t> updates;
    std::string completion;
  };
  const Case cases[] = {
      {{}, {100}, R"({"code":"ok"})"},
      {{progress::MakeReport(0), progress::MakeReport(20), progress::MakeReport(10),
        progress::MakeReport(60)},
       {20, 60, 100},
       R"({"code":"ok"})"},
      {{progress::MakeReport(150)}, {100}, R"({"code":"ok"})"},
      {{progress::MakeReport(30), progress::MakeReport(40, errorm::MakeDomainError(failure, {}))},
       {30, 40},
       R"({"code":"error","error":{"domain":"D","code":"C","reason":"disk full"}})"},
  };
  for (const auto& c : cases) {
    FactoryFixture f;
    auto s = f.af->Create("step")->Sink();
    ASSERT_TRUE(f.c.tm.WaitFor(1, [](const auto& r) { return r.activities.size() == 1; }));
    float highest = 0;
    size_t sent = 0;
    for (const auto& r : c.reports) {
      EXPECT_OK(s->Send(r));
      // Passed on by the one-second limit at the latest once its timer is due.
      f.clock.BlockUntil(1);
      f.clock.Advance(2s);
      if (r->Percentage() > highest) {
        highest = r->Percentage();
        ++sent;
        ASSERT_TRUE(f.c.tm.WaitFor(
            1, [&](const auto& rec) { return rec.activities[0].progress.size() == sent; }));
      }
    }
    f.Drive([&] { s->Close(); });
    auto a = f.Only();
    EXPECT_EQ(nlohmann::json::parse(a.body),
              nlohmann::json::parse(
                  R"({"type":"step","taskId":1,"progress":{"total":100},"state":"started"})"));
    EXPECT_EQ(a.progress, c.updates);
    ASSERT_EQ(a.completions.size(), 1u);
    EXPECT_EQ(a.completions[0], c.completion);
    for (const auto& token : f.c.tm.Task(1).tokens) EXPECT_EQ(token, "token-tenant-tenant-1");
  }
}

// Many reports within a second: the first goes at once, the newest of the others once the
// second has passed.
TEST(ActivityTest, ReportsWithinASecondAreMerged) {
  FactoryFixture f;
  auto s = f.af->Create("step")->Sink();
  EXPECT_OK(s->Send(progress::MakeReport(10)));
  f.clock.BlockUntil(1);
  f.clock.Advance(1ms);
  ASSERT_TRUE(f.c.tm.WaitFor(1, [](const auto& r) {
    return !r.activities.empty() && r.activities[0].progress.size() == 1;
  }));
  for (float p : {20.0f, 30.0f, 40.0f}) EXPECT_OK(s->Send(progress::MakeReport(p)));
  f.clock.Advance(1s);
  ASSERT_TRUE(
      f.c.tm.WaitFor(1, [](const auto& r) { return r.activities[0].progress.size() == 2; }));
  f.Drive([&] { s->Close(); });
  EXPECT_EQ(f.Only().progress, (std::vector<int64_t>{10, 40, 100}));
}

// A creation that fails is logged and given up, never sent again; the writer and the task go
// on.
TEST(ActivityTest, FailedCreationIsLoggedAndDropped) {
  FactoryFixture f;
  TaskManager::Fault down;
  down.status = 500;
  f.c.tm.Script(TaskManager::Call::kActivityCreate, {down, down});
  auto [sinker, children] = f.af->CreateWithChildren(ActivityArgs{"parent", "", {}, {}, ""});
  auto child = children->Create("child");
  f.Drive([&] {
    auto s = sinker->Sink();
    auto cs = child->Sink();
    EXPECT_OK(s->Send(progress::MakeReport(50)));
    EXPECT_OK(cs->Send(progress::MakeReport(50)));
    cs->Close();
    s->Close();
    children->Wait();
  });
  EXPECT_TRUE(f.c.tm.Task(1).activities.empty());
  EXPECT_EQ(f.Count("failed to create activity"), 2u);  // at Error, then at Warn
  EXPECT_EQ(f.Count("no activity to complete"), 1u);
}

// A creation whose answer is lost may have made the activity: it is not sent again, so that no
// second activity is left open for ever.
TEST(ActivityTest, CreationWhoseAnswerIsLostIsNotSentAgain) {
  FactoryFixture f;
  TaskManager::Fault lost;
  lost.drop_answer = true;
  f.c.tm.Script(TaskManager::Call::kActivityCreate, {lost});
  f.Drive([&] {
    auto s = f.af->Create("step")->Sink();
    EXPECT_OK(s->Send(progress::MakeReport(50)));
    s->Close();
  });
  auto rec = f.c.tm.Task(1);
  ASSERT_EQ(rec.activities.size(), 1u);
  EXPECT_TRUE(rec.activities[0].completions.empty());
  EXPECT_EQ(f.Count("failed to create activity"), 2u);
}

// A task manager that never answers holds neither the writer nor its close: reports and the
// close return at once, while the activity's calls end at their own time limit (a quarter of
// the task's heartbeat interval, 15 s here) and Wait returns once they have.
TEST(ActivityTest, ATaskManagerThatNeverAnswersHoldsNoWriter) {
  FactoryFixture f;
  TaskManager::Fault stall;
  stall.stall = true;
  f.c.tm.Script(TaskManager::Call::kActivityCreate, {stall});
  auto s = f.af->Create("step")->Sink();
  // The creation has reached the task manager, which holds it.
  ASSERT_TRUE(f.c.tm.WaitFor(1, [](const auto& r) { return r.tokens.size() >= 2; }));
  const clocking::Time start = f.clock.Now();
  for (float p : {10.0f, 50.0f, 90.0f}) EXPECT_OK(s->Send(progress::MakeReport(p)));
  s->Close();
  EXPECT_EQ(f.clock.Now(), start);
  // Time moves only with the call's own limit.
  tmtest::AdvanceUntilDone(
      f.clock, [&] { f.af->Wait(); }, 1s);
  EXPECT_LE(f.clock.Now() - start, 16s);
  EXPECT_TRUE(f.c.tm.Task(1).activities.empty());
  EXPECT_EQ(f.Count("no activity to complete"), 1u);
}

// A task that carries a progress total has no root activity: the root's percentage goes to
// the task's own progress, and the steps are created without a parent.
TEST(ActivityTest, TaskProgressModeWritesTheTasksOwnProgress) {
  FactoryFixture f(200);
  auto [root, children] = f.af->CreateWithChildren(ActivityArgs{"root", "", {}, {}, ""});
  auto step = children->Create("step");
  f.Drive([&] {
    auto r = root->Sink();
    auto s = step->Sink();
    EXPECT_OK(r->Send(progress::MakeReport(50)));
    EXPECT_OK(s->Send(progress::MakeReport(100)));
    s->Close();
    r->Close();
    children->Wait();
  });
  auto rec = f.c.tm.Task(1);
  EXPECT_EQ(rec.progress, std::vector<int64_t>{100});
  ASSERT_EQ(rec.activities.size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(rec.activities[0].body).contains("parentActivityId"));
}

// Weighted steps: 0.9 and 0.1 of the root; a step closed below 100 % counts as done.
TEST(ActivityTest, WeightedStepsMakeTheRootsProgress) {
  FactoryFixture f;
  auto [root, children] = f.af->CreateWithChildren(ActivityArgs{"root", "", {}, {}, ""});
  std::shared_ptr<progress::Scaler> scaler = progress::NewScaler(*root);
  auto saf = NewScalingActivityFactory(scaler, children);
  f.Drive([&] {
    auto upload = saf->CreateWithFactor("image upload", 0.9f)->Sink();
    auto vm = saf->CreateWithFactor("vm creation", 0.1f)->Sink();
    EXPECT_OK(upload->Send(progress::MakeReport(50)));
    EXPECT_TRUE(f.c.tm.WaitFor(1, [](const auto& r) {
      return !r.activities.empty() && !r.activities[0].progress.empty();
    }));
    upload->Close();
    EXPECT_OK(vm->Send(progress::MakeReport(40)));
    vm->Close();
    scaler->Close();
    saf->Wait();
  });
  auto rec = f.c.tm.Task(1);
  ASSERT_EQ(rec.activities.size(), 3u);
  EXPECT_EQ(rec.activities[0].progress.front(), 45);
  EXPECT_EQ(rec.activities[0].progress.back(), 100);
  EXPECT_EQ(rec.activities[0].completions.at(0), R"({"code":"ok"})");
}

}  // namespace
}  // namespace tasker
