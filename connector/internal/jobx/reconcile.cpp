#include "connector/internal/jobx/reconcile.h"

#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/thread.h"

namespace jobx {

ReconcileBuilder::ReconcileBuilder() : SettingsBuilder(Settings::Defaults(errh::IgnoreAll())) {}

ReconcileBuilder ReconcileBuilder::WithTrigger(std::shared_ptr<TriggerQueue> trigger) const {
  ReconcileBuilder b = *this;
  b.trigger_ = std::move(trigger);
  return b;
}

ReconcileBuilder Reconcile() { return ReconcileBuilder(); }

namespace {

// One run of the loop. The table and the threads are touched by the loop's thread only; the
// workers reach the loop through the exit queue alone.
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
      core::Result<ExitEvent> exit = exits_.Pop(core::Context::Background());
      if (!exit.ok()) break;  // not reached: the queue is closed only below
      auto it = table_.find(exit->key);
      if (it == table_.end()) continue;
      it->second.closer.Cleanup();
      Join(it->second.worker);
      table_.erase(it);
    }
    exits_.Close();
  }

  core::Error Run() {
    ReconcileOnce();
    errh::Collection collection = aggregator_();

    bool watch_ctx = true;
    bool watch_trigger = trigger_ != nullptr;
    for (;;) {
      chanx::Watch exit_ready = exits_.Ready();
      chanx::Watch trigger_ready = watch_trigger ? trigger_->Ready() : chanx::Watch();
      // When several are ready, an exit goes first, then the end of the context.
      const int which = core::WaitAny(
          {exit_ready.signal(), watch_ctx ? &ctx_.Done() : nullptr, trigger_ready.signal()});
      if (which == 0) {
        std::optional<core::Result<ExitEvent>> exit = exits_.Poll();
        if (!exit || !exit->ok()) continue;  // nothing to take after all
        HandleExit((*exit)->key, (*exit)->err, collection);
        if (ctx_.Done().Fired() && table_.empty()) return collection.result();
      } else if (which == 1) {
        watch_ctx = false;
        if (table_.empty()) return collection.result();
      } else {
        std::optional<core::Result<std::monostate>> signal = trigger_->Poll();
        if (!signal) continue;  // another reader took it
        if (signal->ok()) {
          if (!ctx_.Done().Fired()) ReconcileOnce();
        } else if (core::Is(signal->error(), chanx::kClosed)) {
          watch_trigger = false;
        }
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

  struct ExitEvent {
    std::string key;
    core::Error err;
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
    auto started = syncx::StartThread([this, key, job = std::move(job), job_ctx = job_ctx.ctx] {
      // A hand-over: returns once the loop has taken the exit. The queue is closed only after
      // every exit was taken, so the push cannot fail.
      ignoring::Drop(exits_.Push(core::Context::Background(), ExitEvent{key, job(job_ctx)}),
                     "the queue is closed only after every exit was taken");
    });
    if (!started.ok()) {
      // Out of threads: this key's job does not run; the next reconcile tries again, as after
      // a failed factory, and the other keys' jobs go on.
      logcore::FromContext(ctx_).Error("failed to start job worker",
                                       {logcore::Str("key", key), logcore::Err(started.error())});
      job_ctx.cancel();
      created->closer.Cleanup();
      return;
    }
    std::thread worker = std::move(*started);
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
  chanx::Chan<ExitEvent> exits_{0};  // no room: a worker waits until its exit is taken
};

}  // namespace

Job ReconcileBuilder::For(DesiredFunc desired) const {
  return [s = s_, trigger = trigger_, desired = std::move(desired)](const core::Context& ctx) {
    Loop loop(ctx, s, trigger, desired);
    return loop.Run();
  };
}

}  // namespace jobx
