#include "connector/internal/unit/agentctlunit/restart_backoff.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "connector/internal/unit/agentctlunit/agent_unit_factory.h"
#include "connector/internal/unit/agentctlunit/unit_id.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"

namespace agentctlunit {

restartBackoff::restartBackoff(clocking::Clock* clock, std::shared_ptr<jobx::TriggerQueue> trigger)
    : clock_(clock != nullptr ? clock : clocking::Real()), trigger_(std::move(trigger)) {}

bool restartBackoff::Ready(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() || !it->second.waiting;
}

void restartBackoff::Started(const std::string& key) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  e.waiting = false;
  e.started_at = clock_->Now();
}

void restartBackoff::Failed(const core::Context& ctx, const std::string& key) {
  clocking::Duration wait;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    Entry& e = entries_[key];
    // A unit that ran for a good while was healthy: its failure is a new story.
    if (e.started_at && clock_->Since(*e.started_at) >= kMaxDelay) e.next = kFirstDelay;
    e.started_at.reset();
    wait = e.next;
    e.next = std::min<clocking::Duration>(e.next * 2, kMaxDelay);
    e.waiting = true;
    const uint64_t wait_id = ++e.wait_id;
    // Replaces (and so stops) an earlier wait; a timer is destroyed here or in Retain and Stop,
    // never in its own callback. Stopping a timer does not wait for a callback that runs.
    std::weak_ptr<restartBackoff> weak = weak_from_this();
    e.timer = clock_->AfterFunc(wait, [weak, key, wait_id] {
      if (auto self = weak.lock()) self->waitOver(key, wait_id);
    });
  }
  logcore::FromContext(unitContext(ctx, UnitID(key)))
      .Info("restart scheduled", {logcore::Dur("delay", wait)});
}

void restartBackoff::waitOver(const std::string& key, uint64_t wait_id) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.waiting || it->second.wait_id != wait_id) return;
    it->second.waiting = false;
  }
  // Without waiting: when a signal is queued already, the reconcile it brings comes after
  // this point and starts the key.
  ignoring::Drop(trigger_->TryPush({}),
                 "a signal queued already brings the reconcile that starts the key");
}

void restartBackoff::ReleaseAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) e.waiting = false;
}

void restartBackoff::Retain(const std::set<std::string>& keys) {
  std::vector<std::unique_ptr<clocking::Timer>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keys.count(it->first) != 0) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.timer));
      it = entries_.erase(it);
    }
  }
  // Stopped outside the lock: a callback that runs now waits for the lock.
  dropped.clear();
}

void restartBackoff::Stop() {
  std::vector<std::unique_ptr<clocking::Timer>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [key, e] : entries_) dropped.push_back(std::move(e.timer));
    entries_.clear();
  }
  dropped.clear();
}

jobx::JobFactory withRestartBackoff(std::shared_ptr<restartBackoff> backoff, std::string key,
                                    jobx::JobFactory factory) {
  factory = jobx::DefaultFactoryRecovery()(std::move(factory));
  return jobx::JobFactory(
      [backoff = std::move(backoff), key = std::move(key),
       factory = std::move(factory)](const core::Context& ctx) -> core::Result<jobx::Created> {
        core::Result<jobx::Created> created = factory(ctx);
        if (!created.ok()) {
          backoff->Failed(ctx, key);
          return created.error();
        }
        backoff->Started(key);
        auto by_itself = std::make_shared<std::atomic<bool>>(false);
        jobx::Job job = [job = std::move(created->job), by_itself](const core::Context& job_ctx) {
          // Also when the job raises a fault, which the loop's recovery turns into its error.
          struct Mark {
            const core::Context& ctx;
            std::atomic<bool>& by_itself;
            ~Mark() { by_itself = !ctx.Done().Fired(); }
          } mark{job_ctx, *by_itself};
          return job(job_ctx);
        };
        // The loop runs the closer in its own thread, after the job ended and before it reads the
        // next trigger, so the restart's trigger always finds the key gone.
        iox::CloseFunc closer = [closer = std::move(created->closer), backoff, key, ctx,
                                 by_itself]() -> core::Error {
          core::Error err = closer();
          if (by_itself->load()) backoff->Failed(ctx, key);
          return err;
        };
        return jobx::Created{std::move(job), std::move(closer)};
      });
}

}  // namespace agentctlunit
