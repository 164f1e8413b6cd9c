/*
 * Turns a task's completion bodies into short outcome strings and waits for a task to finish.
 * `TaskOutcome` waits until the task record says "completed", maps every completion through
 * `CompletionOutcome` using `Outcomes`, and returns the last outcome.
 */
#include "testing/daemonenv/completion_outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace daemonenv {

std::string CompletionOutcome(const std::string& completion) {
  // The non-throwing parse yields a discarded value for bad JSON, which fails `is_object` just as
  // a JSON array or number does.
  const nlohmann::json c = nlohmann::json::parse(completion, nullptr, false);
  if (!c.is_object()) return "not a completion: " + completion;
  const std::string code = c.value("code", "");
  // Any code other than "error" is returned as it stands, including "" when the key is absent.
  if (code != "error") return code;
  const nlohmann::json e = c.value("error", nlohmann::json::object());
  return "error " + e.value("domain", "") + "/" + e.value("code", "");
}

std::string TaskOutcome(const cloudfake::TaskManager& tasks, int64_t id,
                        std::chrono::milliseconds timeout) {
  if (!tasks.WaitFor(
          id, [](const auto& rec) { return rec.state == "completed"; }, timeout)) {
    return "no completion";
  }
  const std::vector<std::string> outcomes = Outcomes(tasks.Task(id));
  // Checks every outcome except the last one. For example, with outcomes {"abandoned", "ok"} only
  // index 0 is checked.
  for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
    // EXPECT rather than ASSERT, so the final outcome is still returned after a failure is
    // recorded.
    EXPECT_EQ(outcomes[i], "abandoned") << "task " << id << ", completion " << i + 1;
  }
  return outcomes.back();
}

std::vector<std::string> Outcomes(const cloudfake::TaskManager::TaskRecord& rec) {
  std::vector<std::string> out;
  for (const std::string& c : rec.completions) out.push_back(CompletionOutcome(c));
  return out;
}

}  // namespace daemonenv
