// The task consumer: carries one task from its start to its completion. It claims the task,
// keeps it alive with heartbeats while the operation runs, gives the operation its activity
// factories, and completes the task with the operation's result code. Every call about the
// task carries a token of the task's tenant.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "pkg/clients/taskmanager/tmapi/links.h"
#include "pkg/clocking/clock.h"
#include "pkg/model/errorm/record.h"
#include "pkg/tasker/activity_factory.h"
#include "pkg/tasker/time_limits.h"
#include "pkg/token/getter.h"

namespace tasker {

// An operation's result: any JSON value, none for null.
using Result = std::shared_ptr<const nlohmann::json>;

struct OperationResult {
  Result result;
  core::Error err;
};

using Operation =
    std::function<OperationResult(const core::Context& ctx, const tmapi::Task& task,
                                  const std::shared_ptr<ScalingActivityFactory>& activities)>;

// Runs one task; true when the task was completed.
using Consumer = std::function<bool(const core::Context& ctx, const tmapi::Task& task)>;
using ConsumerFactory = std::function<Consumer()>;

struct ConsumerOptions {
  // The clock of the heartbeats, the completion retries and the activities; nullptr: the real
  // clock.
  clocking::Clock* clock = nullptr;
  // The error domain of the tasks the consumer refuses (kInvalidTaskRecord); empty: "General".
  errorm::Domain domain{};
};

// The code with which a task is completed when the consumer cannot take it: its record does
// not decode (an argument over its cap included), it names no tenant, it comes from a queue
// nobody asked, or it came with others in one answer. The message says which.
inline constexpr char kInvalidTaskRecord[] = "InvalidTaskRecord";

// How long a task keeps beating, and may still be completed, after its context ended (a
// shutdown) while its operation has not returned: the operation stack's cleanup grace, in which
// an operation undoes its work. The completion then has the task's heartbeat interval H more.
inline constexpr std::chrono::minutes kShutdownGrace{15};

// The consumers of one operation; `getter` gives the tokens of each task's tenant.
ConsumerFactory DefaultFactory(token::ScopingGetter getter, Operation op,
                               ConsumerOptions options = {});

}  // namespace tasker
