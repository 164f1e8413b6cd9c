#include "pkg/tasker/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace tasker {
namespace {

using namespace std::chrono_literals;

// The consumers link as a script: each poll waits for the test's answer (or its context).
class ScriptedLink final : public tmapi::ConsumerCollectionLink {
 public:
  using Reply = core::Result<std::vector<tmapi::Task>>;

  core::Result<std::vector<tmapi::Task>> Post(const core::Context& ctx,
                                              const tmapi::ConsumerPostArgs& args) const override {
    auto wake = ctx.Done().OnFire([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    polls_.push_back(args);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !answers_.empty() || ctx.Done().Fired(); });
    if (answers_.empty()) return ctx.Err();
    Reply a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  void Answer(Reply a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  // Waits until `n` polls were sent.
  bool WaitPolls(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return polls_.size() >= n; });
  }
  size_t Polls() const {
    std::lock_guard l(mu_);
    return polls_.size();
  }
  tmapi::ConsumerPostArgs Poll(size_t i) const {
    std::lock_guard l(mu_);
    return polls_.at(i);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<tmapi::ConsumerPostArgs> polls_;
  mutable std::deque<Reply> answers_;
};

// A task link that is only there to mark a task as readable.
class NoTaskLink final : public tmapi::TaskLink {
 public:
  core::Error Complete(const core::Context&, const tmapi::ExecutionResult&) const override {
    return {};
  }
  core::Result<tmapi::Task> Get(const core::Context&, const std::string&) const override {
    return core::New("unused");
  }
  core::Result<bool> Heartbeat(const core::Context&) const override { return false; }
  core::Error SetProgress(const core::Context&, int64_t) const override { return {}; }
  core::Error SetProgressWithDetails(const core::Context&, int64_t,
                                     const tmapi::ProgressDetails&) const override {
    return {};
  }
  core::Error Start(const core::Context&) const override { return {}; }
  tmapi::TaskID ID() const override { return {}; }
};

tmapi::Task MakeTask(int64_t id, std::string queue = "q") {
  tmapi::Task t;
  t.data.id_string.value = id;
  t.data.queue = std::move(queue);
  t.self = std::make_shared<NoTaskLink>();
  return t;
}

std::vector<tmapi::Task> One(tmapi::Task t) { return {std::move(t)}; }

// A listener and one server over a scripted link, on a fake clock; the consumer records the
// tasks it gets and holds each until the test lets it go.
struct ListenerFixture {
  explicit ListenerFixture(ListenerOptions o = {}) {
    o.clock = &clock;
    if (!o.backoff) o.backoff = [] { return BackoffSequence([] { return 5s; }); };
    listener = NewListener(link, o);
    ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
    run = core::WithCancel(ctx);
    serve = core::WithCancel(ctx);
  }
  ~ListenerFixture() { Stop(); }

  void Start(const std::string& queue = "q") {
    auto pool = NewUnlimitedConsumerPool([this]() -> Consumer {
      return [this](const core::Context&, const tmapi::Task& t) {
        std::unique_lock lock(mu);
        got.push_back(t.data.id_string.value);
        why.push_back(t.decode_error.text());
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        --running;
        return true;
      };
    });
    auto server = listener->NewServer(queue, pool);
    runner = std::thread([this] { listener->Run(run.ctx); });
    server_thread = std::thread([this, server] { serve_err = server->Serve(serve.ctx); });
  }

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  bool WaitGot(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }

  void Stop() {
    Release();
    serve.cancel();
    if (server_thread.joinable()) server_thread.join();
    run.cancel();
    if (runner.joinable()) runner.join();
  }

  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : logs.Records()) n += r.message == message;
    return n;
  }

  clocking::FakeClock clock;
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::shared_ptr<Listener> listener;
  tmtest::LogCapture logs;
  core::Context ctx;
  core::WithCancelResult run;
  core::WithCancelResult serve;
  std::thread runner;
  std::thread server_thread;
  core::Error serve_err;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> got;
  std::vector<std::string> why;  // of each task got: the refusal, empty for none
  int running = 0;
  bool released = false;
};

TEST(ListenerTest, FirstPollWaitsForTheSynchronizationAndAsksForOneTask) {
  ListenerFixture f;
  f.Start();
  f.clock.BlockUntil(1);
  EXPECT_EQ(f.link->Polls(), 0u);
  f.clock.Advance(999ms);
  EXPECT_EQ(f.link->Polls(), 0u);
  f.clock.Advance(1ms);
  ASSERT_TRUE(f.link->WaitPolls(1));
  tmapi::ConsumerPostArgs args = f.link->Poll(0);
  EXPECT_EQ(args.queues, std::vector<std::string>{"q"});
  EXPECT_EQ(args.timeout, 30s);
  EXPECT_EQ(args.qos, 1);
  EXPECT_TRUE(f.logs.Find("task listener started", "tasker"));
}

// A poll that was held for its whole time-out is followed by the next one at once; an early
// empty answer, an error or a malformed answer by the back-off. The tasks of a malformed answer
// whose ids can be read are handed out refused, with why, to be completed as failed (never run,
// never handed out again by the task manager for ever); what cannot be completed is counted.
TEST(ListenerTest, WhatFollowsEachKindOfAnswer) {
  struct Case {
    std::string what;
    ScriptedLink::Reply answer;
    clocking::Duration held;
    bool backs_off;
    std::string logged;
    std::vector<int64_t> refused{};
    std::string why{};
    uint64_t no_id = 0;
    uint64_t unreadable_answer = 0;
    uint64_t too_many = 0;
  };
  std::vector<tmapi::Task> two = {MakeTask(1), MakeTask(2)};
  std::vector<tmapi::Task> two_one_unreadable = {MakeTask(1), tmapi::Task{}};
  // Far more than was asked for: at most 64 wait to be completed as failed.
  std::vector<tmapi::Task> seventy;
  std::vector<int64_t> first_64;
  for (int64_t i = 1; i <= 70; ++i) {
    seventy.push_back(MakeTask(i));
    if (i <= 64) first_64.push_back(i);
  }
  const Case cases[] = {
      {"empty after the time-out", std::vector<tmapi::Task>{}, 30s, false, "no tasks"},
      {"early empty", std::vector<tmapi::Task>{}, 2s, true, "early return from long poll"},
      {"error", core::New("connection reset"), 0s, true, "failed to pop task"},
      {"unreadable answer",
       core::Make<tmapi::UnreadableAnswerError>(core::New("JSON text of 17 MB exceeds the limit")),
       0s,
       true,
       "failed to pop task",
       {},
       "",
       0,
       1},
      {"two tasks", two, 0s, true, "failed to pop task", {1, 2}, "expected 1 task, got 2"},
      {"two tasks, one without id",
       two_one_unreadable,
       0s,
       true,
       "task record cannot be decoded and has no readable id",
       {1},
       "expected 1 task, got 2",
       1},
      {"foreign queue",
       One(MakeTask(3, "other")),
       0s,
       true,
       "received task from unexpected queue",
       {3},
       R"(task from unexpected queue "other")"},
      {"no readable id",
       One(tmapi::Task{}),
       0s,
       true,
       "task record cannot be decoded and has no readable id",
       {},
       "",
       1},
      {"seventy tasks", seventy, 0s, true,
       "too many tasks to refuse, task left to the task manager", first_64,
       "expected 1 task, got 70", 0, 0, 6},
  };
  for (const auto& c : cases) {
    auto unreadable = NewUnreadableTasks();
    ListenerOptions o;
    o.unreadable = unreadable;
    ListenerFixture f(o);
    f.Start();
    f.clock.BlockUntil(1);
    f.clock.Advance(1s);
    ASSERT_TRUE(f.link->WaitPolls(1));
    f.clock.Advance(c.held);
    f.link->Answer(c.answer);
    if (c.backs_off) {
      // The next poll waits for the back-off delay (5 s here).
      f.clock.BlockUntil(1);
      EXPECT_EQ(f.link->Polls(), 1u) << c.what;
      f.clock.Advance(5s);
    }
    ASSERT_TRUE(f.link->WaitPolls(2)) << c.what;
    EXPECT_TRUE(f.logs.Find(c.logged)) << c.what;
    EXPECT_EQ(f.Count("using additional delay due to encountered failures"), c.backs_off ? 1u : 0u)
        << c.what;
    ASSERT_TRUE(f.WaitGot(c.refused.size())) << c.what;
    std::lock_guard lock(f.mu);
    std::vector<int64_t> got = f.got;  // the refused tasks' workers may run in either order
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.refused) << c.what;
    for (const std::string& why : f.why) EXPECT_EQ(why, c.why) << c.what;
    EXPECT_EQ(unreadable->Value("no_id"), c.no_id) << c.what;
    EXPECT_EQ(unreadable->Value("unreadable_answer"), c.unreadable_answer) << c.what;
    EXPECT_EQ(unreadable->Value("too_many"), c.too_many) << c.what;
  }
  // The message of an answer with two tasks.
  ListenerFixture f;
  f.Start();
  f.clock.BlockUntil(1);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.link->WaitPolls(1));
  f.link->Answer(two);
  f.clock.BlockUntil(1);
  auto failed = f.logs.Find("failed to pop task");
  ASSERT_TRUE(failed);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*failed, "error"), "\"expected 1 task, got 2\"");
}

// While a task runs the next poll is already open, and a task received then runs beside it.
TEST(ListenerTest, TasksRunConcurrentlyWithEachOtherAndTheNextPoll) {
  ListenerFixture f;
  f.Start();
  f.clock.BlockUntil(1);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.link->WaitPolls(1));
  f.link->Answer(One(MakeTask(1)));
  ASSERT_TRUE(f.WaitGot(1));
  ASSERT_TRUE(f.link->WaitPolls(2));
  f.link->Answer(One(MakeTask(2)));
  ASSERT_TRUE(f.WaitGot(2));
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.running, 2);
  }
  ASSERT_TRUE(f.link->WaitPolls(3));
  EXPECT_EQ(f.Count("started processing task"), 2u);
}

TEST(ListenerTest, StoppingTheServerWaitsForItsRunningTask) {
  ListenerFixture f;
  f.Start();
  f.clock.BlockUntil(1);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.link->WaitPolls(1));
  f.link->Answer(One(MakeTask(1)));
  ASSERT_TRUE(f.WaitGot(1));
  ASSERT_TRUE(f.link->WaitPolls(2));
  f.serve.cancel();  // aborts the open poll; the running task goes on
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.logs.Find("stopped serving tasks"));
  f.Release();
  f.server_thread.join();
  EXPECT_OK(f.serve_err);
  EXPECT_TRUE(f.logs.Find("stopped processing task"));
  EXPECT_TRUE(f.logs.Find("stopped serving tasks"));
  EXPECT_EQ(f.link->Polls(), 2u);
}

TEST(ListenerTest, ASecondServerForAQueueIsRefused) {
  ListenerFixture f;
  f.Start();
  f.clock.BlockUntil(1);
  auto pool = NewUnlimitedConsumerPool(
      [] { return Consumer([](const core::Context&, const tmapi::Task&) { return true; }); });
  // Registered by the first server once it runs; wait for that.
  for (int i = 0; i < 1000 && !f.logs.Find("server registered"); ++i)
    std::this_thread::sleep_for(1ms);
  core::Error err = f.listener->NewServer("q", pool)->Serve(f.ctx);
  EXPECT_EQ(err.text(), R"(tasker: server for queue "q" is already registered)");
  f.clock.Advance(1s);
  ASSERT_TRUE(f.link->WaitPolls(1));  // the first one still serves
}

TEST(ListenerTest, DefaultBackoffDoublesToItsCapWithinThirtyPercent) {
  BackoffSequence next = DefaultBackoff();
  const double bases[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (double base : bases) {
    const double got = std::chrono::duration<double>(next()).count();
    EXPECT_GE(got, base * 0.7) << base;
    EXPECT_LT(got, base * 1.3) << base;
  }
}

// The pacing after tasks given up for a passing cause: each such task withdraws the open
// requests and starts the next, longer delay; the same error in a row is counted; a completed
// task ends the wait at once and starts the delays again from the first.
TEST(PacingTest, DelaysGrowWithEachTaskGivenUpAndACompletedTaskEndsThem) {
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  Pacing pacing(&clock, [] {
    auto n = std::make_shared<int>(0);
    return BackoffSequence([n] { return std::chrono::seconds(1 << (*n)++); });
  });
  const core::Context ctx = core::Context::Background();
  EXPECT_FALSE(pacing.Wait(ctx));  // nothing given up: no wait
  std::atomic<int> withdrawn{0};
  auto watch = pacing.OnDelay([&] { ++withdrawn; });
  const core::Error db = core::New("failed to connect to database: connection refused");
  pacing.GaveUp(logs.logger(), db);
  pacing.GaveUp(logs.logger(), db);
  pacing.GaveUp(logs.logger(), core::New("failed to start thread"));
  EXPECT_EQ(withdrawn, 3);
  std::vector<std::string> got;
  for (const auto& r : logs.Records()) {
    got.push_back(tmtest::LogCapture::FieldJSON(r, "delay").value_or("") + " " +
                  tmtest::LogCapture::FieldJSON(r, "count").value_or(""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1 1", "2 2", "4 1"}));
  // Held for the longest delay started (4 s), unless a task completes first.
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_FALSE(pacing.Wait(ctx));
    waited = true;
  });
  ASSERT_TRUE(clock.BlockUntilAnyAsleep([] { return false; }));
  clock.Advance(3s);
  EXPECT_FALSE(waited);
  pacing.Completed();
  waiter.join();
  EXPECT_EQ(pacing.Repeats(), 0);
  pacing.GaveUp(logs.logger(), db);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(logs.Records().back(), "delay"), "1");
  // A context that ends ends the wait too.
  core::WithCancelResult gone = core::WithCancel(ctx);
  gone.cancel();
  EXPECT_TRUE(pacing.Wait(gone.ctx));
}

}  // namespace
}  // namespace tasker
