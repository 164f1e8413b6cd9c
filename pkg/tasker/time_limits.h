// The time limits of one task, all set by its heartbeat interval H: the heartbeat period, the
// limit of every call made about the task, the time left to its activities once the operation
// has returned, and the budget of the completion. A task manager that is slow, or that never
// answers, so holds the task for a known time after its operation, and never the operation.
#pragma once

#include <chrono>

#include "pkg/clients/taskmanager/tmapi/records.h"

namespace tasker {

// The heartbeat interval used when the task gives none, or one that is zero or negative.
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{60};
// The shortest heartbeat interval honoured: its third, the heartbeat period, is one second.
inline constexpr std::chrono::seconds kMinHeartbeatInterval{3};

// The heartbeat interval H of a task: its own, kDefaultHeartbeatInterval when it has none (or
// one that is not positive), and never less than kMinHeartbeatInterval.
std::chrono::nanoseconds HeartbeatInterval(const tmapi::TaskData& task);
// The heartbeat period for H: min(H/3, 30 s).
std::chrono::nanoseconds HeartbeatPeriod(std::chrono::nanoseconds h);
// The limit of one call about the task (start, heartbeat, progress, activity, completion
// attempt): H/4, so that a call that never returns still lets the heartbeats go on in time.
std::chrono::nanoseconds CallTimeLimit(std::chrono::nanoseconds h);
// How long the activities may go on sending what is left of them (last update, completion)
// once the operation has returned: H/4, one call's limit; what is not sent by then is dropped.
std::chrono::nanoseconds ActivityDrainLimit(std::chrono::nanoseconds h);
// The most the task takes after its operation has returned: the activities' drain, then the
// completion, whose attempts stop once H has passed since the first, the last one cut at its
// call limit.
std::chrono::nanoseconds AfterOperationLimit(std::chrono::nanoseconds h);

}  // namespace tasker
