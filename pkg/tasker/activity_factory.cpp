#include "pkg/tasker/activity_factory.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pkg/chanx/chan.h"
#include "pkg/clocking/deadline.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/jitter/jitter.h"
#include "pkg/jobutil/future/future.h"
#include "pkg/logcore/context.h"
#include "pkg/progress/tee.h"
#include "pkg/progress/timeout_sinker.h"
#include "pkg/syncx/thread.h"
#include "pkg/tasker/result.h"
#include "pkg/tasker/time_limits.h"

namespace tasker {

const core::Error kActivityAbandoned = core::New("activity is abandoned");

namespace {

using namespace std::chrono_literals;

// The activity workers of one factory: started on their own threads, joined by Wait or at
// the end. The threads reach only what their bodies hold, never this object's owner.
class ActivityWorkers {
 public:
  ActivityWorkers() = default;
  ActivityWorkers(const ActivityWorkers&) = delete;
  ActivityWorkers& operator=(const ActivityWorkers&) = delete;
  ~ActivityWorkers() { Wait(); }

  // Starts `body` on a thread of its own; the error when the system refuses one.
  core::Error Start(std::function<void()> body) {
    std::lock_guard lock(mu_);
    ++running_;
    auto t = syncx::StartThread([this, body = std::move(body)] {
      body();
      std::lock_guard l(mu_);
      if (--running_ == 0) cv_.notify_all();
    });
    if (!t.ok()) {
      --running_;
      return t.error();
    }
    threads_.push_back(std::move(*t));
    return {};
  }

  // Waits until every worker started so far has ended, and joins them.
  void Wait() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return running_ == 0; });
      ended.swap(threads_);
    }
    for (std::thread& t : ended) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// The activity's end of its stream: the newest report not yet taken (a report that arrives
// while one waits is merged into it, as UpdateReport says) and whether the stream was closed.
// Neither a send nor the close waits for the task manager, so a writer, and the operation
// behind it, is never held by a slow one.
class Mailbox {
 public:
  core::Error Put(progress::ReportPtr r) {
    std::lock_guard lock(mu_);
    if (closed_) return chanx::kClosed;
    pending_ = pending_ ? progress::UpdateReport(*pending_, *r) : std::move(r);
    cv_.notify_all();
    return {};
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The next report; nullptr once the stream is closed and nothing is left.
  progress::ReportPtr Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ != nullptr || closed_; });
    return std::exchange(pending_, nullptr);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  progress::ReportPtr pending_;
  bool closed_ = false;
};

class MailboxStream final : public progress::Stream {
 public:
  explicit MailboxStream(std::shared_ptr<Mailbox> box) : box_(std::move(box)) {}
  ~MailboxStream() override { Close(); }
  core::Error Send(const core::Context&, progress::ReportPtr r) override {
    return box_->Put(std::move(r));
  }
  void Close() override { box_->Close(); }

 private:
  std::shared_ptr<Mailbox> box_;
};

struct Holder {
  bool ok = false;
  tmapi::ActivityID id;
};
using HolderFuture = future::Future<Holder>;

// What every activity of one task shares.
struct Env {
  core::Context ctx;
  tmapi::Task task;
  token::ImpersonateFunc impersonate;
  clocking::Clock* clock;
  clocking::Duration call_limit;  // of each call to the task manager
};

// The retry policy of the activity calls: two attempts, each failure followed by a delay drawn
// from [0, d), d starting at 1 s and doubling up to 30 s; nothing starts once the context ended.
core::Error Repeat(const Env& env, const std::function<core::Error(int)>& attempt,
                   const std::function<void(int, const core::Error&)>& failed) {
  std::mt19937_64& rng = jitter::ThreadEngine();
  clocking::Duration d = 1s;
  core::Error last;
  for (int n = 0; n < 2; ++n) {
    if (core::Error e = env.ctx.Err()) return last ? last : e;
    last = attempt(n);
    if (!last) return {};
    failed(n, last);
    std::uniform_int_distribution<int64_t> pick(0, d.count() - 1);
    const clocking::Duration delay(pick(rng));
    d = std::min<clocking::Duration>(d * 2, 30s);
    if (env.clock->Sleep(env.ctx, delay)) return last;
  }
  return last;
}

// One call to the task manager, with the task tenant's token and its own time limit.
core::Error Impersonated(const Env& env,
                         const std::function<core::Error(const core::Context&)>& f) {
  core::WithCancelResult call = clocking::WithTimeout(env.ctx, env.call_limit, env.clock);
  core::Error err = env.impersonate(call.ctx, f);
  call.cancel();
  return err;
}

void RunTaskProgress(const Env& env, const logcore::Logger& log, Mailbox& in) {
  const int64_t total = env.task.data.progress.total;
  for (;;) {
    progress::ReportPtr r = in.Take();
    if (!r) return;
    if (!env.task.self || env.ctx.Err()) continue;
    const double p = r->Percentage();
    if (!(p >= 0)) continue;
    const auto value = static_cast<int64_t>(std::min(p, 100.0) * static_cast<double>(total) / 100);
    core::Error err = Impersonated(
        env, [&](const core::Context& c) { return env.task.self->SetProgress(c, value); });
    if (err) log.Warn("failed to update task progress", {logcore::Err(err)});
  }
}

// Sent once, never again: a creation whose answer was lost may have made the activity, and a
// second sending would leave a second one open for ever.
core::Result<tmapi::Activity> PostActivity(const Env& env, const logcore::Logger& log,
                                           tmapi::ActivityCreateArgs args) {
  args.state = "started";
  tmapi::Progress total;
  total.total = 100;
  args.progress = total;
  std::optional<tmapi::Activity> created;
  core::Error err = env.ctx.Err();
  if (!err && !env.task.activities) err = core::New("task has no activity collection");
  if (!err) {
    err = Impersonated(env, [&](const core::Context& c) -> core::Error {
      auto a = env.task.activities->CreateActivity(c, args, false);
      if (!a.ok()) return a.error();
      if (!a->has_value()) return core::New("activity creation returned no activity");
      created = std::move(**a);
      return {};
    });
  }
  if (err) {
    log.Error("failed to create activity", {logcore::Err(err)});
    return err;
  }
  return std::move(*created);
}

core::Error UpdateActivity(const Env& env, const logcore::Logger& log,
                           const std::optional<tmapi::Activity>& activity, float percentage) {
  const int64_t value = static_cast<int64_t>(std::min(percentage, 100.0f));
  core::Error err = Repeat(
      env,
      [&](int n) -> core::Error {
        logcore::Logger l =
            log.With({logcore::Int("counter", n), logcore::Int("percentage", value)});
        if (!activity) {
          l.Debug("no activity to update progress");
          return {};
        }
        l.Debug("update activity progress");
        return Impersonated(
            env, [&](const core::Context& c) { return activity->self->SetProgress(c, value); });
      },
      [&](int n, const core::Error& e) {
        log.With({logcore::Int("counter", n), logcore::Int("percentage", value)})
            .Warn("failed to update activity progress", {logcore::Err(e)});
      });
  if (err) log.Error("failed to update activity progress", {logcore::Err(err)});
  return err;
}

void CompleteActivity(const Env& env, const logcore::Logger& log, const tmapi::Activity& activity,
                      const core::Error& last) {
  const ExecutionOutcome outcome = ExecutionResult(last);
  tmapi::ExecutionResult result;
  result.code = outcome.code;
  if (outcome.error) result.error = outcome.error->ToV1();
  core::Error err = Repeat(
      env,
      [&](int) {
        return Impersonated(
            env, [&](const core::Context& c) { return activity.self->Complete(c, result); });
      },
      [&](int n, const core::Error& e) {
        log.With({logcore::Int("counter", n)})
            .Warn("activity completion will be retried", {logcore::NamedErr("reason", e)});
      });
  if (err) {
    log.Warn("failed to complete activity", {logcore::Err(err)});
    return;
  }
  log.Info("activity completed", {logcore::Str("result-code", outcome.code)});
}

void RunActivity(const Env& env, tmapi::ActivityCreateArgs args,
                 const std::shared_ptr<HolderFuture>& parent, HolderFuture& self, Mailbox& in) {
  const logcore::Logger base =
      logcore::FromContext(env.ctx).With({logcore::Str("activity-type", args.type)});
  if (env.task.data.progress.total != 0 && !parent) {
    self.Resolve({true, {}});
    RunTaskProgress(env, base, in);
    return;
  }
  if (parent) {
    HolderFuture::Outcome o = parent->Wait(env.ctx);
    if (o.err || !o.value || !o.value->ok) {
      self.Resolve({false, {}});
      while (in.Take()) {
      }
      return;
    }
    args.parent_activity_id = o.value->id;
  }
  base.Info("create activity");
  logcore::Logger log = base;
  std::optional<tmapi::Activity> activity;
  auto created = PostActivity(env, base, std::move(args));
  if (!created.ok()) {
    base.Warn("failed to create activity", {logcore::Err(created.error())});
  } else {
    activity = std::move(*created);
    log = base.With({logcore::Str("activity-id", activity->data.uuid)});
    log.Info("activity created");
  }
  self.Resolve({activity.has_value(), activity ? tmapi::ActivityID{activity->data.id_string.value}
                                               : tmapi::ActivityID{}});

  float highest = 0;
  core::Error last;
  for (;;) {
    progress::ReportPtr r = in.Take();
    if (!r) break;
    if (core::Error e = r->Error()) last = e;
    const float p = r->Percentage();
    if (p > highest) {
      highest = p;
      ignoring::Drop(UpdateActivity(env, log, activity, p),
                     "logged there; the next report goes on");
    }
  }
  if (highest < 100 && !last)
    ignoring::Drop(UpdateActivity(env, log, activity, 100),
                   "logged there; the activity ends anyway");
  if (core::Is(last, kActivityAbandoned)) return;
  if (!activity) {
    log.Warn("no activity to complete");
    return;
  }
  log.Info("complete activity");
  CompleteActivity(env, log, *activity, last);
}

class DefaultActivityFactory final : public ActivityFactory {
 public:
  DefaultActivityFactory(std::shared_ptr<const Env> env, std::shared_ptr<HolderFuture> parent)
      : env_(std::move(env)),
        parent_(std::move(parent)),
        workers_(std::make_shared<ActivityWorkers>()) {}

  progress::SinkerPtr Create(const std::string& activity_type) override {
    tmapi::ActivityCreateArgs args;
    args.type = activity_type;
    args.task_id = tmapi::TaskID{env_->task.data.id_string.value};
    return Wrap(Sink(std::move(args), std::make_shared<HolderFuture>()));
  }

  std::pair<progress::SinkerPtr, std::shared_ptr<ActivityFactory>> CreateWithChildren(
      const ActivityArgs& a) override {
    tmapi::ActivityCreateArgs args;
    args.uuid = a.uuid;
    args.type = a.type;
    args.task_id = tmapi::TaskID{env_->task.data.id_string.value};
    args.resource = a.resource;
    args.details = a.details;
    auto self = std::make_shared<HolderFuture>();
    auto children = std::make_shared<DefaultActivityFactory>(env_, self);
    return {Wrap(Sink(std::move(args), self)), children};
  }

  void Wait() override { workers_->Wait(); }

 private:
  // The activity's own sinker: each stream opened runs one activity worker, which takes the
  // newest report of its mailbox whenever it is free to send.
  progress::SinkerPtr Sink(tmapi::ActivityCreateArgs args, std::shared_ptr<HolderFuture> self) {
    return progress::MakeSinkFunc(
        [env = env_, parent = parent_, workers = workers_, args, self]() -> progress::StreamPtr {
          auto box = std::make_shared<Mailbox>();
          core::Error err = workers->Start(
              [env, parent, args, self, box] { RunActivity(*env, args, parent, *self, *box); });
          if (err) {
            // Progress is best effort: without a worker there is no activity, nor any of its
            // children; the task goes on.
            logcore::FromContext(env->ctx)
                .With({logcore::Str("activity-type", args.type)})
                .Warn("failed to start activity worker", {logcore::Err(err)});
            self->Resolve({false, {}});
            box->Close();
          }
          return std::make_unique<MailboxStream>(box);
        });
  }

  // Writer -> one report a second at most -> the activity's mailbox (newest report only).
  progress::SinkerPtr Wrap(progress::SinkerPtr activity) const {
    return progress::TimeoutSinker(std::move(activity), 1s, {progress::WithClock(env_->clock)});
  }

  std::shared_ptr<const Env> env_;
  std::shared_ptr<HolderFuture> parent_;
  std::shared_ptr<ActivityWorkers> workers_;
};

class DefaultScalingActivityFactory final : public ScalingActivityFactory {
 public:
  DefaultScalingActivityFactory(std::shared_ptr<progress::Scaler> sc,
                                std::shared_ptr<ActivityFactory> af)
      : sc_(std::move(sc)), af_(std::move(af)) {}

  progress::SinkerPtr Create(const std::string& activity_type) override {
    return af_->Create(activity_type);
  }

  std::pair<progress::SinkerPtr, std::shared_ptr<ActivityFactory>> CreateWithChildren(
      const ActivityArgs& args) override {
    auto [sinker, child] = af_->CreateWithChildren(args);
    auto scaled = std::make_shared<ScalingAsPlain>(
        std::make_shared<DefaultScalingActivityFactory>(sc_, child));
    return {sinker, scaled};
  }

  progress::SinkerPtr CreateWithFactor(const std::string& activity_type, float factor) override {
    return progress::Tee(sc_->Scale(factor), af_->Create(activity_type));
  }

  progress::SinkerPtr Root() override { return progress::Discarder(); }

  void Wait() override { af_->Wait(); }

 private:
  // A scaling factory handed out where a plain one is expected.
  class ScalingAsPlain final : public ActivityFactory {
   public:
    explicit ScalingAsPlain(std::shared_ptr<DefaultScalingActivityFactory> f) : f_(std::move(f)) {}
    progress::SinkerPtr Create(const std::string& t) override { return f_->Create(t); }
    std::pair<progress::SinkerPtr, std::shared_ptr<ActivityFactory>> CreateWithChildren(
        const ActivityArgs& a) override {
      return f_->CreateWithChildren(a);
    }
    void Wait() override { f_->Wait(); }

   private:
    std::shared_ptr<DefaultScalingActivityFactory> f_;
  };

  std::shared_ptr<progress::Scaler> sc_;
  std::shared_ptr<ActivityFactory> af_;
};

}  // namespace

std::shared_ptr<ActivityFactory> NewActivityFactory(const core::Context& ctx, tmapi::Task task,
                                                    token::ImpersonateFunc impersonate,
                                                    clocking::Clock* clock) {
  const clocking::Duration call_limit = CallTimeLimit(HeartbeatInterval(task.data));
  auto env = std::make_shared<Env>(Env{ctx, std::move(task), std::move(impersonate),
                                       clock ? clock : clocking::Real(), call_limit});
  return std::make_shared<DefaultActivityFactory>(std::move(env), nullptr);
}

std::shared_ptr<ScalingActivityFactory> NewScalingActivityFactory(
    std::shared_ptr<progress::Scaler> scaler, std::shared_ptr<ActivityFactory> factory) {
  return std::make_shared<DefaultScalingActivityFactory>(std::move(scaler), std::move(factory));
}

}  // namespace tasker
