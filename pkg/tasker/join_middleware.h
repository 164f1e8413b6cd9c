// The join layer of a queue's operation: a task that the task manager gives out again while
// this process still runs it (its heartbeats came late, or were lost) is not started over. The
// new delivery joins the running operation and ends with its result, while the operation goes
// on undisturbed by the older delivery's end.
//
// The operation runs on a context of its own (with the first delivery's values), which ends
// only when no delivery waits for it any more: at once with the cause of the last delivery's
// end, or, when that end was the task manager's conflict answer (the task was given to a new
// delivery that has not joined yet), after a grace in which the new delivery may still join.
#pragma once

#include <memory>

#include "pkg/clocking/clock.h"
#include "pkg/tasker/middleware.h"

namespace tasker {

// How long an operation whose deliveries all ended with a conflict waits for the new one.
inline constexpr std::chrono::seconds kJoinGrace{30};

// One registry of running operations per stack: the deliveries of a task id meet there.
// `clock` (nullptr: the real one) measures the grace.
MidOperation JoinMiddleware(clocking::Clock* clock = nullptr,
                            clocking::Duration grace = kJoinGrace);

}  // namespace tasker
