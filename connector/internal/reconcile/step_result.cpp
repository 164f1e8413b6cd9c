/*
 * Maps each StepStatus to its JSON text; a value outside the enum falls back to "failed".
 */
#include "connector/internal/reconcile/step_result.h"

namespace reconcile {

std::string_view String(StepStatus status) {
  switch (status) {
    case StepStatus::kOk:
      return "ok";
    case StepStatus::kSkipped:
      return "skipped";
    case StepStatus::kFailed:
      return "failed";
  }
  return "failed";
}

}  // namespace reconcile
