/*
 * Gives a job's work a context that outlives the job's cancellation but still ends at a clamped
 * budget or when the scheduler cuts the job, and records that hold on the job's HoldBoard so a
 * stop can count its wait from the hold's end. StopHold looks up the board in the job's context,
 * takes a hold at construction and releases it in its destructor. HoldBoard keeps, under one
 * mutex, the ends of the live holds and the latest time a hold was let go; HoldEnd reports the
 * later of the two. Cut refuses later holds and ends the cut context, from which every hold's
 * context is derived.
 */
#include "connector/internal/jobs/stop_hold.h"

#include <algorithm>
#include <utility>

#include "pkg/clocking/deadline.h"
#include "pkg/context/joinctx/joinctx.h"

namespace jobs {

namespace {
// Key under which Attach stores a job's board and Of finds it again.
const core::ContextKey<std::shared_ptr<HoldBoard>> kBoardKey{};
}  // namespace

// Present only when Take succeeded; it keeps the exact `until` so Release erases the matching
// entry.
struct StopHold::Taken {
  std::shared_ptr<HoldBoard> board;
  HoldBoard::SteadyTime until;
};

StopHold::StopHold(const core::Context& job, core::Duration budget, clocking::Clock* clock) {
  // A negative budget becomes zero, and 20 minutes becomes kMaxStopHold (15).
  budget = std::clamp<core::Duration>(budget, core::Duration::zero(), kMaxStopHold);
  const HoldBoard::SteadyTime until = std::chrono::steady_clock::now() + budget;
  std::shared_ptr<HoldBoard> board = HoldBoard::Of(job);
  // A job already cut gets a hold that has ended: it must not start what it cannot finish.
  core::Context base = board ? board->CutContext() : core::Context::Background();
  // On a cut board Take fails, so nothing is released later; base has already ended, so the hold's
  // context ends at once.
  if (board && board->Take(until)) taken_ = std::make_unique<Taken>(Taken{board, until});
  auto [ctx, cancel] = clocking::WithTimeout(base, budget, clock);
  // The job's values replace the values of the timeout context, while its end still comes from
  // base and the budget, never from the job.
  ctx_ = joinctx::ValuesReplacing(ctx, job);
  cancel_ = std::move(cancel);
}

StopHold::~StopHold() {
  // Without a board, or when the board was already cut, taken_ is empty and only the timeout is
  // cancelled.
  cancel_();
  if (taken_) taken_->board->Release(taken_->until);
}

HoldBoard::HoldBoard(std::function<void()> changed)
    : changed_(std::move(changed)), cut_(core::WithCancel(core::Context::Background())) {}

core::Context HoldBoard::Attach(const core::Context& job, std::shared_ptr<HoldBoard> board) {
  return core::WithValue(job, kBoardKey, std::move(board));
}

std::shared_ptr<HoldBoard> HoldBoard::Of(const core::Context& ctx) {
  const std::shared_ptr<HoldBoard>* board = ctx.Value(kBoardKey);
  return board ? *board : nullptr;
}

bool HoldBoard::Take(SteadyTime until) {
  std::lock_guard lock(mu_);
  // Once cut, a new hold must not push back the end a stop waits for.
  if (was_cut_) return false;
  holds_.insert(until);
  return true;
}

void HoldBoard::Release(SteadyTime until) {
  {
    std::lock_guard lock(mu_);
    // find/erase removes one entry only, so a second hold with the same `until` still counts.
    auto it = holds_.find(until);
    if (it != holds_.end()) holds_.erase(it);
    // Example: with until = t+5s released at t+2s, end is t+2s; released at t+7s it is t+5s, so a
    // late release never lengthens the wait.
    const SteadyTime end = std::min(until, std::chrono::steady_clock::now());
    // let_go_ only moves forward.
    if (!let_go_ || *let_go_ < end) let_go_ = end;
  }
  // A stop waiting for the hold's end may cut the job sooner now.
  if (changed_) changed_();
}

std::optional<HoldBoard::SteadyTime> HoldBoard::HoldEnd() const {
  std::lock_guard lock(mu_);
  std::optional<SteadyTime> end = let_go_;
  // The multiset is ordered, so rbegin is the latest live end.
  if (!holds_.empty() && (!end || *end < *holds_.rbegin())) end = *holds_.rbegin();
  return end;
}

void HoldBoard::Cut() {
  {
    std::lock_guard lock(mu_);
    was_cut_ = true;
  }
  // The flag is set first under the lock, so a Take racing with Cut either lands before it or is
  // refused.
  cut_.cancel();
}

}  // namespace jobs
