// StopHold: time granted to a job of a Scheduler for work that must not be cut once begun, such
// as a create sent to a peer, whose answer must then be recorded or what it made undone.
//
//   jobs::StopHold hold(ctx, budget);   // `ctx`: the job's context (or one derived from it)
//   auto made = peer.Create(hold.ctx(), ...);
//   ... record it on hold.ctx() ...
//
// While a hold lives, a stop of the job's scheduler counts its wait for the job (the stop wait,
// after which it cuts the job) from the hold's end, or from the time it was let go, rather than
// from the stop; the scheduler's other jobs keep the usual wait.
// The hold's context has the values of the job's context but not its end: neither the job's
// cancellation (a stop, a Cancel by name) nor the end of its cleanup context ends it, only the
// hold's own end (`budget` after it was taken, kMaxStopHold at most), or the scheduler cutting
// the job: a hold taken once the job was cut ends at once. A hold lives within the job's run,
// on its thread. Outside a scheduler's job it is a context with that deadline and nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace jobs {

// The longest a hold keeps a stop waiting: the stop of the whole daemon stays well within the
// time its service manager grants it.
inline constexpr std::chrono::minutes kMaxStopHold{15};

class StopHold {
 public:
  // Measured on `clock` (nullptr: the real clock); the scheduler's wait runs on the real clock.
  StopHold(const core::Context& job, core::Duration budget, clocking::Clock* clock = nullptr);
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;

  const core::Context& ctx() const { return ctx_; }

 private:
  struct Taken;
  std::unique_ptr<Taken> taken_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

// The holds of one running job, kept by its scheduler (scheduler.cpp); not for other users.
class HoldBoard {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // `changed` runs (without the board's lock) when a hold ends early.
  explicit HoldBoard(std::function<void()> changed);

  // `job` carrying this board, for the holds taken under it.
  static core::Context Attach(const core::Context& job, std::shared_ptr<HoldBoard> board);
  static std::shared_ptr<HoldBoard> Of(const core::Context& ctx);

  // A hold until `until`; false once the job was cut.
  bool Take(SteadyTime until);
  void Release(SteadyTime until);
  // The end of the job's holds: the latest end of those that live, or when the last one was let
  // go (no later than its end); none before the first.
  std::optional<SteadyTime> HoldEnd() const;
  // The scheduler gives up on the job: the contexts of its holds end, later holds are refused.
  void Cut();
  // Ends once the job was cut.
  const core::Context& CutContext() const { return cut_.ctx; }

 private:
  std::function<void()> changed_;
  core::WithCancelResult cut_;
  mutable std::mutex mu_;
  bool was_cut_ = false;
  std::multiset<SteadyTime> holds_;
  std::optional<SteadyTime> let_go_;
};

}  // namespace jobs
