#include "testing/daemonenv/completion_outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace daemonenv {

std::string CompletionOutcome(const std::string& completion) {
  const nlohmann::json c = nlohmann::json::parse(completion, nullptr, false);
  if (!c.is_object()) return "not a completion: " + completion;
  const std::string code = c.value("code", "");
  if (code != "error") return code;
  const nlohmann::json e = c.value("error", nlohmann::json::object());
  return "error " + e.value("domain", "") + "/" + e.value("code", "");
}

std::string TaskOutcome(const cloudfake::TaskManager& tasks, int64_t id,
                        std::chrono::milliseconds timeout) {
  if (!tasks.WaitFor(
          id, [](const auto& rec) { return !rec.completions.empty(); }, timeout)) {
    return "no completion";
  }
  const auto rec = tasks.Task(id);
  EXPECT_EQ(rec.completions.size(), 1u) << "task " << id;
  return CompletionOutcome(rec.completions.front());
}

}  // namespace daemonenv
