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
};

// The consumers of one operation; `getter` gives the tokens of each task's tenant.
ConsumerFactory DefaultFactory(token::ScopingGetter getter, Operation op,
                               ConsumerOptions options = {});

}  // namespace tasker
