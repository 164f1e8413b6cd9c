#include "connector/internal/jobx/reconcile.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace jobx {

ReconcileBuilder::ReconcileBuilder() : SettingsBuilder(Settings::Defaults(errh::IgnoreAll())) {}

ReconcileBuilder ReconcileBuilder::WithTrigger(std::shared_ptr<TriggerQueue> trigger) const {
  ReconcileBuilder b = *this;
  b.trigger_ = std::move(trigger);
  return b;
}

ReconcileBuilder Reconcile() { return ReconcileBuilder(); }

namespace {

// One run of the loop. Everything but the inbox is touched by the loop's thread only.
class Loop {
 public:
  Loop(const core::Context& ctx, const Settings& s, std::shared_ptr<TriggerQueue> trigger,
       DesiredFunc desired)
      : ctx_(ctx),
        job_chain_(s.JobChain()),
        factory_chain_(s.FactoryChain()),
        aggregator_(s.aggregator),
        trigger_(std::move(trigger)),
        desired_(std::move(desired)) {}

  // On a normal return the table is already empty. When a fault (from the desired function)
  // ends the loop early, the running jobs are stopped and their exits taken here, so that no
  // worker is left waiting.
  ~Loop() {
    for (auto& [key, state] : table_) state.cancel();
    while (!table_.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !exits_.empty(); });
      Exit* exit = exits_.front();
      exits_.pop_front();
      const std::string key = exit->key;
      exit->taken = true;
      cv_.notify_all();
      lock.unlock();
      auto it = table_.find(key);
      if (it == table_.end()) continue;
      it->second.closer.Cleanup();
      Join(it->second.worker);
      table_.erase(it);
    }
  }

  core::Error Run() {
    ReconcileOnce();
    errh::Collection collection = aggregator_();

    core::Signal::Registration on_done = ctx_.Done().OnFire([this] {
      core::CancelFunc wake;
      {
        std::lock_guard lock(mu_);
        ctx_ended_ = true;
        wake = wake_;
        cv_.notify_all();
      }
      if (wake) wake();
    });

    bool watch_ctx = true;
    bool watch_trigger = trigger_ != nullptr;
    for (;;) {
      std::unique_lock lock(mu_);
      if (!exits_.empty()) {
        Exit* exit = exits_.front();
        exits_.pop_front();
        const std::string key = exit->key;
        const core::Error err = exit->err;
        exit->taken = true;
        cv_.notify_all();
        lock.unlock();
        HandleExit(key, err, collection);
        if (ctx_.Done().Fired() && table_.empty()) return collection.result();
        continue;
      }
      if (watch_ctx && ctx_ended_) {
        watch_ctx = false;
        if (table_.empty()) return collection.result();
        continue;
      }
      if (!watch_trigger) {
        cv_.wait(lock, [&] { return !exits_.empty() || (watch_ctx && ctx_ended_); });
        continue;
      }
      // Wait for a trigger signal; an exit or the end of the context interrupts the wait.
      core::WithCancelResult wait = core::WithCancel(core::Context::Background());
      wake_ = wait.cancel;
      lock.unlock();
      core::Result<std::monostate> signal = trigger_->Pop(wait.ctx);
      lock.lock();
      wake_ = nullptr;
      lock.unlock();
      wait.cancel();
      if (signal.ok()) {
        if (!ctx_.Done().Fired()) ReconcileOnce();
      } else if (core::Is(signal.error(), chanx::kClosed)) {
        watch_trigger = false;
      }
    }
  }

 private:
  struct State {
    core::CancelFunc cancel;
    iox::CloseFunc closer;
    bool stopping = false;
    bool want = false;
    std::thread::id worker;
  };

  struct Exit {
    std::string key;
    core::Error err;
    bool taken = false;
  };

  void ReconcileOnce() {
    std::optional<std::vector<KeyedFactory>> desired = desired_(ctx_);
    if (!desired) return;
    for (auto& [key, state] : table_) state.want = false;
    for (const KeyedFactory& kf : *desired) {
      auto it = table_.find(kf.key);
      if (it != table_.end()) {
        it->second.want = true;
      } else {
        Start(kf.key, kf.factory);
      }
    }
    for (auto& [key, state] : table_) {
      if (!state.want && !state.stopping) {
        state.stopping = true;
        state.cancel();
      }
    }
  }

  void Start(const std::string& key, const JobFactory& factory) {
    core::Result<Created> created = factory_chain_(factory)(ctx_);
    if (!created.ok()) return;  // a factory middleware logs it; the next reconcile retries
    core::WithCancelResult job_ctx = core::WithCancel(ctx_);
    Job job = job_chain_(std::move(created->job));
    std::thread worker([this, key, job = std::move(job), job_ctx = job_ctx.ctx] {
      Exit exit{key, job(job_ctx)};
      std::unique_lock lock(mu_);
      exits_.push_back(&exit);
      core::CancelFunc wake = wake_;
      cv_.notify_all();
      if (wake) {
        lock.unlock();
        wake();
        lock.lock();
      }
      cv_.wait(lock, [&] { return exit.taken; });
    });
    const std::thread::id id = worker.get_id();
    threads_.emplace(id, std::move(worker));
    table_.emplace(key, State{job_ctx.cancel, std::move(created->closer), false, true, id});
  }

  void HandleExit(const std::string& key, const core::Error& err, errh::Collection& collection) {
    auto it = table_.find(key);
    if (it != table_.end()) {
      it->second.cancel();
      it->second.closer.Cleanup();
      Join(it->second.worker);
      table_.erase(it);
    }
    collection.collect(err);
  }

  void Join(std::thread::id id) {
    auto t = threads_.find(id);
    if (t == threads_.end()) return;
    t->second.join();
    threads_.erase(t);
  }

  const core::Context ctx_;
  const jobutil::Middleware job_chain_;
  const FactoryMiddleware factory_chain_;
  const errh::Aggregator aggregator_;
  const std::shared_ptr<TriggerQueue> trigger_;
  const DesiredFunc desired_;

  std::map<std::string, State> table_;
  std::map<std::thread::id, std::thread> threads_;

  std::mutex mu_;  // guards the inbox below
  std::condition_variable cv_;
  std::deque<Exit*> exits_;
  bool ctx_ended_ = false;
  core::CancelFunc wake_;
};

}  // namespace

Job ReconcileBuilder::For(DesiredFunc desired) const {
  return [s = s_, trigger = trigger_, desired = std::move(desired)](const core::Context& ctx) {
    Loop loop(ctx, s, trigger, desired);
    return loop.Run();
  };
}

}  // namespace jobx
