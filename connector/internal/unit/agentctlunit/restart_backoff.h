// The restart back-off of agent units. A desired unit that failed to start or ended by itself
// is started again after a wait (1 s, doubled at each further failure, at most 5 min) that
// ends with a reconcile trigger, so one transient failure at boot does not leave a
// registration without task processing until the next registration-changed event. Until its
// wait is over the unit is held back from the desired set; a registration-changed event lets
// every held unit start at once, as before. A unit that ran for at least the longest wait
// before it ended starts over from the shortest.
//
//   auto backoff = std::make_shared<restartBackoff>(clock, trigger);
//   if (backoff->Ready(key)) ... start it; backoff->Started(key) ...
//   ... it failed or ended by itself: backoff->Failed(ctx, key) ...
//   backoff->Stop();  // agent control closes
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/jobx/reconcile.h"
#include "pkg/clocking/clock.h"

namespace agentctlunit {

class restartBackoff : public std::enable_shared_from_this<restartBackoff> {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::minutes kMaxDelay{5};

  // `clock` must outlive the back-off; the trigger is signalled when a wait is over.
  restartBackoff(clocking::Clock* clock, std::shared_ptr<jobx::TriggerQueue> trigger);

  // False while the key waits for its restart.
  bool Ready(const std::string& key) const;
  // The key's unit was created.
  void Started(const std::string& key);
  // The key's unit failed to start or ended by itself: it waits, and a trigger follows the
  // wait. Logged with the logger of `ctx`.
  void Failed(const core::Context& ctx, const std::string& key);
  // A registration changed: every waiting key may start at once (its next wait stays as long
  // as it would have been).
  void ReleaseAll();
  // Forgets the keys that are not desired any more.
  void Retain(const std::set<std::string>& keys);
  // Stops every wait; no trigger follows any more.
  void Stop();

 private:
  struct Entry {
    clocking::Duration next{kFirstDelay};
    bool waiting = false;
    // Counts the waits, so that a timer that fired just as it was replaced ends nothing.
    uint64_t wait_id = 0;
    std::optional<clocking::Time> started_at;
    std::unique_ptr<clocking::Timer> timer;
  };

  void waitOver(const std::string& key, uint64_t wait_id);

  clocking::Clock* const clock_;
  const std::shared_ptr<jobx::TriggerQueue> trigger_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, Entry> entries_;
};

// `factory` whose failed creation, and whose job's end by itself (its context still running),
// count as a failure of `key` in `backoff`, and whose successful creation as its start. A
// fault raised by the factory counts as a failed creation.
jobx::JobFactory withRestartBackoff(std::shared_ptr<restartBackoff> backoff, std::string key,
                                    jobx::JobFactory factory);

}  // namespace agentctlunit
