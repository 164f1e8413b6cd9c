// The pace at which a registration takes tasks after tasks it gave up for a passing cause.
//
// A task given up because the database cannot be reached, a thread could not be started or the
// task manager could not be kept informed is completed "abandoned" (or left unclaimed), and the
// task manager hands it out again at once. Taken again at once, it fails again at once: the
// daemon would hammer the task manager, and its log, for as long as the cause lasts. So each
// such task makes the registration's listener wait before it asks for the next task, for the
// next delay of a back-off sequence (growing, with jitter, capped), and withdraws the request
// it has open. A task that is completed "ok" ends the wait and starts the sequence again, so a
// task is taken at the latest one delay after its cause has passed; a task that fails for a
// reason of its own ("error", "cancelled") shows nothing of the cause and leaves the sequence
// where it is.
//
//   pacing->GaveUp(log, err);      // the consumer, after an "abandoned" completion
//   if (pacing->Wait(ctx)) return; // the queue server, before it asks for a task
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/logcore/logger.h"

namespace tasker {

// A sequence of delays: each call returns the next one.
using BackoffSequence = std::function<std::chrono::nanoseconds()>;

class Pacing {
 public:
  // `backoff` starts a new sequence (after a task was completed, for instance).
  Pacing(clocking::Clock* clock, std::function<BackoffSequence()> backoff);

  // A task was given up for the passing cause `why`: no task is asked for before the next delay
  // of the sequence has passed from now, and the requests that are open are withdrawn. Logs
  // Warn "waiting before taking more tasks" with "delay", "count" (the tasks given up in a row
  // with this same error) and "error": one line per delay, however often the error repeats.
  void GaveUp(const logcore::Logger& log, const core::Error& why);

  // A task was completed "ok": the wait ends at once and the next failure starts a new sequence.
  void Completed();

  // Waits until no delay holds requests for tasks back; true when the context ended first.
  bool Wait(const core::Context& ctx);

  // Calls `withdraw` each time a delay starts, for as long as the handle lives.
  class Watch {
   public:
    Watch(Pacing* p, uint64_t id) : p_(p), id_(id) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    Pacing* p_;
    uint64_t id_;
  };
  std::unique_ptr<Watch> OnDelay(std::function<void()> withdraw);

  // The tasks given up in a row with the same error (0 after a completed one).
  int64_t Repeats() const;

 private:
  clocking::Clock* const clock_;
  const std::function<BackoffSequence()> backoff_;
  mutable std::mutex mu_;
  BackoffSequence sequence_;
  std::optional<core::TimePoint> until_;
  std::string last_error_;
  int64_t repeats_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> withdraw_;  // the requests open now
  std::map<uint64_t, core::CancelFunc> waits_;          // the waits in progress
};

// The pacing the queue server gives its consumers in their context; nullptr where there is
// none (a consumer run on its own).
Pacing* PacingOf(const core::Context& ctx);
core::Context WithPacing(const core::Context& ctx, std::shared_ptr<Pacing> pacing);

}  // namespace tasker
