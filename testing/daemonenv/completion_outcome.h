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

#include "testing/cloudfake/task_manager.h"

namespace daemonenv {

std::string CompletionOutcome(const std::string& completion);

// Waits for the completion of task `id` and says what it says ("no completion" when none came
// within `timeout`). A task completed more than once is a test failure.
std::string TaskOutcome(const cloudfake::TaskManager& tasks, int64_t id,
                        std::chrono::milliseconds timeout);

}  // namespace daemonenv
