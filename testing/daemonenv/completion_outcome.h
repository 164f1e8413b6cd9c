// What a task's completion, as the task manager's fake received it, says: "ok", "cancelled",
// "abandoned", or "error <domain>/<code>"; for a body that is not a JSON object, "not a
// completion: <body>".
//
//   EXPECT_EQ(daemonenv::CompletionOutcome(cloud.tasks.Task(1).completions[0]), "abandoned");
//   ASSERT_EQ(daemonenv::TaskOutcome(cloud.tasks, 1, 180s), "ok");
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/cloudfake/task_manager.h"

namespace daemonenv {

std::string CompletionOutcome(const std::string& completion);

// Waits for the final completion of task `id` (one other than "abandoned", which the task
// manager answers by giving the task out again) and says what it says ("no completion" when
// none came within `timeout`). Earlier completions that are not "abandoned" are a test failure.
std::string TaskOutcome(const cloudfake::TaskManager& tasks, int64_t id,
                        std::chrono::milliseconds timeout);

// What the completions of a task record say, in order.
std::vector<std::string> Outcomes(const cloudfake::TaskManager::TaskRecord& rec);

}  // namespace daemonenv
