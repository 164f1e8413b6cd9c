#include "pkg/tasker/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "pkg/chanx/chan.h"
#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"
#include "pkg/strx/strx.h"
#include "pkg/syncx/thread.h"

namespace tasker {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

std::shared_ptr<scribe::ReasonCounter> NewUnreadableTasks() {
  return std::make_shared<scribe::ReasonCounter>(
      "task_manager_unreadable_tasks_total",
      "Tasks handed out by the task manager that could not be read well enough to be completed.",
      std::vector<std::string>{"no_id", "unreadable_answer", "too_many"});
}

BackoffSequence DefaultBackoff() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto base = std::make_shared<Duration>(1s);
  return [rng, base]() -> Duration {
    std::uniform_real_distribution<double> r(-1.0, 1.0);
    const Duration d(
        static_cast<int64_t>(static_cast<double>(base->count()) * (1 + 0.3 * r(*rng))));
    *base = std::min<Duration>(*base * 2, 60s);
    return d;
  };
}

namespace {

using Reply = chanx::Chan<std::optional<tmapi::Task>>;

// An open request of a server for one task. Its reply queue gets a task, nothing (ask again)
// or is closed (the attempt failed). The request is withdrawn when `poll` ends (the requester
// left, or the pacing holds requests back); a task received all the same is still handed over
// while `ctx`, the requester's, lives.
struct Waiter {
  std::string queue;
  core::Context ctx;
  core::Context poll;
  std::shared_ptr<Reply> reply;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Threads that end by themselves, joined once finished or at the end.
class Workers {
 public:
  ~Workers() { JoinAll(); }
  // Starts `f` on a thread of its own; the error when the system refuses one.
  core::Error Start(std::function<void()> f) {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = syncx::StartThread([f = std::move(f), done] {
      f();
      *done = true;
    });
    if (!t.ok()) return t.error();
    list_.push_back({std::move(*t), done});
    return {};
  }
  void Reap() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (*it->done) {
        it->t.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void JoinAll() {
    for (auto& w : list_) w.t.join();
    list_.clear();
  }

 private:
  struct W {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<W> list_;
};

// Runs `f`; a fault it raises is logged and passed to the context's observers.
void Recovered(const core::Context& ctx, const logcore::Logger& log,
               const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    std::exception_ptr p = std::current_exception();
    const std::string stack = recovery::StackOf(p);
    recovery::LogPanic(log, p, stack);
    recoveryctx::Notify(ctx, {p, stack});
  }
}

enum class Outcome { kFailed, kEmpty, kDelivered };

class ListenerImpl;

class ServerImpl final : public Server {
 public:
  ServerImpl(std::shared_ptr<ListenerImpl> listener, std::string queue,
             std::shared_ptr<ConsumerPool> pool)
      : listener_(std::move(listener)), queue_(std::move(queue)), pool_(std::move(pool)) {}
  core::Error Serve(const core::Context& ctx) override;

 private:
  std::shared_ptr<ListenerImpl> listener_;
  const std::string queue_;
  std::shared_ptr<ConsumerPool> pool_;
};

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<const tmapi::ConsumerCollectionLink> link, ListenerOptions o)
      : link_(std::move(link)), o_(std::move(o)) {
    if (o_.synchronization_timeout <= Duration::zero()) o_.synchronization_timeout = 1s;
    if (o_.max_long_poll_timeout <= Duration::zero()) o_.max_long_poll_timeout = 30s;
    if (!o_.backoff) o_.backoff = DefaultBackoff;
    if (o_.logger_name.empty()) o_.logger_name = "tasker";
    if (o_.clock == nullptr) o_.clock = clocking::Real();
    pacing_ = std::make_shared<Pacing>(o_.clock, o_.backoff);
  }

  std::shared_ptr<Server> NewServer(const std::string& queue,
                                    std::shared_ptr<ConsumerPool> pool) override {
    return std::make_shared<ServerImpl>(shared_from_this(), queue, std::move(pool));
  }

  logcore::Logger Log(const core::Context& ctx) const {
    return logcore::FromContext(ctx).Named(o_.logger_name);
  }

  void Run(const core::Context& ctx) override {
    const logcore::Logger log = Log(ctx);
    {
      std::lock_guard lock(mu_);
      initialized_ = false;
    }
    std::unique_ptr<clocking::Timer> init = o_.clock->AfterFunc(o_.synchronization_timeout, [this] {
      std::lock_guard lock(mu_);
      initialized_ = true;
      cv_.notify_all();
    });
    auto wake = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    log.Info("task listener started");
    Workers stages;
    const core::Context stage_parent = logcore::WithLogger(ctx, log);
    for (;;) {
      std::map<std::string, WaiterPtr> stage;
      if (!Collect(ctx, stage)) {
        for (auto& [q, w] : stage) w->reply->Close();
        break;
      }
      {
        std::lock_guard lock(mu_);
        ++running_;
      }
      auto shared_stage = std::make_shared<std::map<std::string, WaiterPtr>>(std::move(stage));
      core::Error err =
          stages.Start([this, self = shared_from_this(), stage_parent, log, shared_stage] {
            Outcome outcome = Outcome::kFailed;
            std::string received;
            Recovered(stage_parent, log,
                      [&] { outcome = RunStage(stage_parent, log, *shared_stage, received); });
            CloseStage(*shared_stage, outcome, received);
            StageEnded();
          });
      if (err) {
        // The process is out of threads: the stage fails, and its requesters ask again after
        // their back-off.
        log.Warn("failed to start stage worker", {logcore::Err(err)});
        CloseStage(*shared_stage, Outcome::kFailed, "");
        StageEnded();
      }
    }
    stages.JoinAll();
    log.Info("task listener stopped");
  }

  // Registers the server of a queue; the function returned removes it.
  core::Result<std::function<void()>> Register(const core::Context& ctx, const std::string& queue,
                                               const void* server) {
    if (core::Error e = ctx.Err()) return e;
    const logcore::Logger log = Log(ctx);
    std::lock_guard lock(mu_);
    if (registered_.count(queue) != 0) {
      return core::New(
          fmt::format("tasker: server for queue {} is already registered", strx::Quote(queue)));
    }
    registered_[queue] = server;
    cv_.notify_all();
    log.Debug("server registered", {logcore::Str("queue", queue)});
    return std::function<void()>([self = shared_from_this(), queue, server, log] {
      std::lock_guard lock(self->mu_);
      auto it = self->registered_.find(queue);
      if (it == self->registered_.end()) {
        throw std::logic_error(
            fmt::format("tasker: server for queue {} is not registered", strx::Quote(queue)));
      }
      if (it->second != server) {
        throw std::logic_error(
            fmt::format("tasker: server mismatch for queue {}", strx::Quote(queue)));
      }
      self->registered_.erase(it);
      self->cv_.notify_all();
      log.Debug("server unregistered", {logcore::Str("queue", queue)});
    });
  }

  // One task for the queue, asked for again after empty stages and, with a growing delay,
  // after failed ones; none once the context ends.
  std::optional<tmapi::Task> Pop(const core::Context& in, const std::string& queue,
                                 const logcore::Logger& log) {
    core::WithCancelResult derived = core::WithCancel(in);
    const core::Context& ctx = derived.ctx;
    BackoffSequence backoff = o_.backoff();
    std::optional<tmapi::Task> out;
    for (;;) {
      if (std::optional<tmapi::Task> refused = TakeRefused()) {
        out = std::move(refused);
        break;
      }
      // After a task given up for a passing cause, nothing is asked for until its delay passed.
      if (pacing_->Wait(ctx)) break;
      core::WithCancelResult attempt = core::WithCancel(ctx);
      std::unique_ptr<Pacing::Watch> watch = pacing_->OnDelay(attempt.cancel);
      auto waiter =
          std::make_shared<Waiter>(Waiter{queue, ctx, attempt.ctx, std::make_shared<Reply>(0)});
      // A request withdrawn before its stage ran is dropped (and answered) by the collection.
      auto wake = attempt.ctx.Done().OnFire([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      {
        std::lock_guard lock(mu_);
        incoming_.push_back(waiter);
        cv_.notify_all();
      }
      core::Result<std::optional<tmapi::Task>> r = waiter->reply->Pop(ctx);
      Withdraw(waiter);
      const bool withdrawn = attempt.ctx.Err() && !ctx.Err();
      watch.reset();
      attempt.cancel();
      if (r.ok()) {
        if (r->has_value()) {
          // Received as the request was withdrawn: it waits for the delay like any other.
          if (withdrawn && pacing_->Wait(ctx)) break;
          out = std::move(*r);
          break;
        }
        continue;
      }
      if (ctx.Err()) break;
      // Withdrawn for a delay of the pacing: that delay is the wait, not the poll's back-off.
      if (withdrawn) continue;
      const Duration delay = backoff();
      log.Warn("using additional delay due to encountered failures",
               {logcore::Str("queue", queue), logcore::Dur("delay", delay)});
      if (o_.clock->Sleep(ctx, delay)) break;
    }
    derived.cancel();
    return out;
  }

 private:
  std::optional<tmapi::Task> TakeRefused() {
    std::lock_guard lock(mu_);
    if (refused_.empty()) return std::nullopt;
    tmapi::Task t = std::move(refused_.front());
    refused_.pop_front();
    return t;
  }

  // Hands `task` out to be completed as failed because of `why`; a task without a readable id
  // cannot be, and is only counted.
  void Refuse(const logcore::Logger& log, tmapi::Task task, const core::Error& why) {
    if (!task.self) {
      log.Error("task record cannot be decoded and has no readable id",
                {logcore::Err(task.decode_error ? task.decode_error : why)});
      Count("no_id");
      return;
    }
    if (!task.decode_error) task.decode_error = why;
    std::unique_lock lock(mu_);
    if (refused_.size() >= kMaxRefused) {
      lock.unlock();
      // An answer with thousands of tasks (one was asked for) is not answered with as many
      // completions at once: the rest are left to the task manager.
      log.Warn("too many tasks to refuse, task left to the task manager",
               {logcore::Str("task-id", task.data.id_string.String())});
      Count("too_many");
      return;
    }
    refused_.push_back(std::move(task));
  }

  void Count(std::string_view reason) const {
    if (o_.unreadable) o_.unreadable->Add(reason);
  }

  void StageEnded() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) deadline_.reset();
  }

  void Withdraw(const WaiterPtr& w) {
    std::lock_guard lock(mu_);
    auto it = std::find(incoming_.begin(), incoming_.end(), w);
    if (it != incoming_.end()) incoming_.erase(it);
  }

  // Gathers the requests of one stage: complete when every registered server asked, or
  // synchronization_timeout after its first request. False when the context ended.
  bool Collect(const core::Context& ctx, std::map<std::string, WaiterPtr>& stage) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<clocking::Timer> timer;
    std::unique_lock lock(mu_);
    for (;;) {
      if (ctx.Done().Fired()) return false;
      if (initialized_) {
        while (!incoming_.empty()) {
          WaiterPtr w = std::move(incoming_.front());
          incoming_.pop_front();
          if (w->poll.Err()) {
            w->reply->Close();
            continue;
          }
          if (stage.count(w->queue) != 0) {
            w->reply->Close();  // one request per queue and stage; it asks again
            continue;
          }
          const bool first = stage.empty();
          stage[w->queue] = std::move(w);
          if (first && stage.size() < registered_.size()) {
            timer = o_.clock->AfterFunc(o_.synchronization_timeout, [this, fired] {
              std::lock_guard l(mu_);
              *fired = true;
              cv_.notify_all();
            });
          }
        }
        // A stage whose requesters all left is dropped.
        for (auto it = stage.begin(); it != stage.end();) {
          if (it->second->poll.Err()) {
            it->second->reply->Close();
            it = stage.erase(it);
          } else {
            it = std::next(it);
          }
        }
        if (!stage.empty() && (stage.size() >= registered_.size() || *fired)) {
          if (timer) timer->Stop();
          return true;
        }
      }
      cv_.wait(lock);
    }
  }

  Duration Timeout() {
    std::lock_guard lock(mu_);
    const core::TimePoint now = o_.clock->Now();
    if (deadline_ && *deadline_ > now) return *deadline_ - now;
    deadline_ = now + o_.max_long_poll_timeout;
    return o_.max_long_poll_timeout;
  }

  Outcome RunStage(const core::Context& parent, const logcore::Logger& log,
                   const std::map<std::string, WaiterPtr>& stage, std::string& received) {
    core::WithCancelResult sctx = core::WithCancel(parent);
    std::vector<core::Signal::Registration> watchers;
    std::vector<std::string> queues;
    for (const auto& [q, w] : stage) {
      watchers.push_back(w->poll.Done().OnFire(sctx.cancel));
      queues.push_back(q);
    }
    const Duration timeout = Timeout();
    log.Info("pop task", {logcore::Strs("queues", queues), logcore::Dur("timeout", timeout)});
    const core::TimePoint start = o_.clock->Now();
    tmapi::ConsumerPostArgs args{queues, timeout, 1};
    core::Result<std::vector<tmapi::Task>> r = link_->Post(sctx.ctx, args);
    Outcome outcome = Finish(sctx.ctx, log, stage, queues, timeout, start, std::move(r), received);
    sctx.cancel();
    watchers.clear();
    return outcome;
  }

  Outcome Finish(const core::Context& sctx, const logcore::Logger& log,
                 const std::map<std::string, WaiterPtr>& stage,
                 const std::vector<std::string>& queues, Duration timeout, core::TimePoint start,
                 core::Result<std::vector<tmapi::Task>> r, std::string& received) {
    core::Error err;
    if (!r.ok()) {
      err = r.error();
    } else if (r->empty()) {
      log.Info("no tasks", {logcore::Strs("queues", queues)});
      const Duration took = o_.clock->Now() - start;
      if (took < timeout) {
        log.Warn("early return from long poll",
                 {logcore::Strs("queues", queues), logcore::Dur("timeout", timeout),
                  logcore::Dur("duration", took)});
        return Outcome::kFailed;
      }
      return Outcome::kEmpty;
    } else if (r->size() > 1) {
      err = core::New(fmt::format("expected 1 task, got {}", r->size()));
    }
    if (err) {
      if (sctx.Err()) {
        log.Info("pop task canceled", {logcore::Strs("queues", queues)});
      } else {
        log.Warn("failed to pop task", {logcore::Strs("queues", queues), logcore::Err(err)});
      }
      if (core::As<tmapi::UnreadableAnswerError>(err)) Count("unreadable_answer");
      // None of the tasks of an answer with several runs: each is completed as failed.
      if (r.ok()) {
        for (tmapi::Task& t : *r) Refuse(log, std::move(t), err);
      }
      return Outcome::kFailed;
    }
    tmapi::Task& task = r->front();
    if (!task.self) {
      Refuse(log, std::move(task), core::Error());
      return Outcome::kFailed;
    }
    auto it = stage.find(task.data.queue);
    if (it == stage.end() && task.decode_error) {
      // Its queue could not be read; any requester can report the task as failed.
      it = stage.begin();
    }
    if (it == stage.end()) {
      log.Warn("received task from unexpected queue", {logcore::Str("queue", task.data.queue)});
      core::Error why = core::New("task from unexpected queue " + strx::Quote(task.data.queue));
      Refuse(log, std::move(task), why);
      return Outcome::kFailed;
    }
    const std::string id = task.data.id_string.String();
    if (it->second->reply->Push(it->second->ctx, std::optional<tmapi::Task>(std::move(task)))) {
      log.Warn("task dropped since its requestor is already gone", {logcore::Str("task-id", id)});
      return Outcome::kFailed;
    }
    received = it->first;
    return Outcome::kDelivered;
  }

  static void CloseStage(const std::map<std::string, WaiterPtr>& stage, Outcome outcome,
                         const std::string& received) {
    for (const auto& [q, w] : stage) {
      if (q != received && outcome != Outcome::kFailed) {
        ignoring::Drop(w->reply->Push(w->ctx, std::nullopt), "a requester that left takes nothing");
      }
      w->reply->Close();
    }
  }

  const std::shared_ptr<const tmapi::ConsumerCollectionLink> link_;
  ListenerOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, const void*> registered_;
  std::deque<WaiterPtr> incoming_;
  // Tasks to be completed as failed, taken by the next server that asks for a task.
  static constexpr size_t kMaxRefused = 64;
  std::deque<tmapi::Task> refused_;
  bool initialized_ = false;
  std::optional<core::TimePoint> deadline_;
  int running_ = 0;
  // Holds every server's requests back after tasks given up for a passing cause.
  std::shared_ptr<Pacing> pacing_;

  friend class ServerImpl;
};

core::Error ServerImpl::Serve(const core::Context& in) {
  const logcore::Logger log = listener_->Log(in).With({logcore::Str("queue", queue_)});
  const core::Context ctx = logcore::WithLogger(in, log);
  // The consumers report there the tasks they give up for a passing cause.
  const core::Context task_ctx = WithPacing(ctx, listener_->pacing_);
  log.Info("started serving tasks");
  auto unregister = listener_->Register(ctx, queue_, this);
  if (!unregister.ok()) {
    log.Info("stopped serving tasks");
    return unregister.error();
  }
  auto dispenser = std::make_shared<ConsumerDispenser>(pool_, 1);
  auto count = std::make_shared<std::atomic<int64_t>>(0);
  Workers workers;
  for (;;) {
    Acquired a = dispenser->Acquire(ctx);
    if (!a.acquired) break;
    log.Debug("task consumer acquired", {logcore::Int("count", ++*count)});
    // The wait for a task runs on this thread (the dispenser lets one wait through at a time);
    // only a task handed out gets a thread, so that an idle queue holds no thread but this one.
    std::optional<tmapi::Task> task;
    Recovered(ctx, log, [&] { task = listener_->Pop(ctx, queue_, log); });
    dispenser->AddOne();
    if (!task) {
      log.Debug("task consumer released", {logcore::Int("count", --*count)});
      a.release();
      continue;
    }
    const std::vector<logcore::Field> fields = {
        logcore::Str("task-id", task->data.id_string.String()),
        logcore::Str("task-type", task->data.type), logcore::Str("queue", task->data.queue)};
    auto release = a.release;
    core::Error err =
        workers.Start([task_ctx, log, count, fields, a = std::move(a), task = std::move(*task)] {
          Recovered(task_ctx, log, [&] {
            log.Info("started processing task", fields);
            ignoring::Drop(a.consumer(task_ctx, task), "the outcome is the consumer's to log");
            log.Info("stopped processing task", fields);
          });
          log.Debug("task consumer released", {logcore::Int("count", --*count)});
          a.release();
        });
    if (err) {
      // Out of threads: this task alone fails. It was not claimed, so the task manager hands
      // it out again; the queue goes on.
      std::vector<logcore::Field> f = fields;
      f.push_back(logcore::Err(err));
      log.Error("failed to start task worker; the task is left to be handed out again", f);
      log.Debug("task consumer released", {logcore::Int("count", --*count)});
      release();
      listener_->pacing_->GaveUp(log, err);
    }
  }
  workers.JoinAll();
  (*unregister)();
  log.Info("stopped serving tasks");
  return {};
}

}  // namespace

std::shared_ptr<Listener> NewListener(std::shared_ptr<const tmapi::ConsumerCollectionLink> link,
                                      ListenerOptions options) {
  return std::make_shared<ListenerImpl>(std::move(link), std::move(options));
}

}  // namespace tasker
