// StepResult: the outcome of one reconciler in one run, and AggregateResult, the steps of a run
// of all of them; both are answered as JSON by the control API.
//
//   {"name": "global-idp", "status": "ok", "result": {...}}
//   {"name": "partner-access", "status": "skipped",
//    "reason": "zarn velt domain has not been provisioned yet"}
//   {"name": "image-upload", "status": "failed", "error": "failed to list registrations: ..."}
//
// "reason", "error" and "result" are left out when empty. Encode with jsonrec::Encode (in a .cpp
// that includes pkg/jsonrec/record.h); these records are only ever written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/reconcile/reconciler.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

enum class StepStatus { kOk, kSkipped, kFailed };

// "ok", "skipped", "failed".
std::string_view String(StepStatus status);

struct StepResult {
  std::string name;
  StepStatus status = StepStatus::kOk;
  // Why the step was skipped.
  std::string reason;
  // The error text of a failed step.
  std::string error;
  // The record the pass returned, also when it failed with one.
  std::shared_ptr<const Record> result;
};

struct AggregateResult {
  std::vector<StepResult> steps;
};

// Writes a status as its text.
struct StepStatusText {
  template <class J>
  void Encode(J& j, StepStatus status) const {
    j = std::string(String(status));
  }
};

// Writes a result record as the JSON it gives. The record's type is a template parameter so
// that its Json() (a JSON value, declared here only) is looked at where the full JSON library
// is included, when jsonrec::Encode instantiates this.
struct RecordJson {
  template <class J, class R>
  void Encode(J& j, const std::shared_ptr<const R>& record) const {
    j = record->Json();
  }
};

constexpr auto JsonFields(jsonrec::Tag<StepResult>) {
  return jsonrec::Fields(jsonrec::Required("name", &StepResult::name),
                         jsonrec::Required("status", &StepResult::status).With(StepStatusText{}),
                         jsonrec::OmitEmpty("reason", &StepResult::reason),
                         jsonrec::OmitEmpty("error", &StepResult::error),
                         jsonrec::OmitEmpty("result", &StepResult::result).With(RecordJson{}));
}

constexpr auto JsonFields(jsonrec::Tag<AggregateResult>) {
  return jsonrec::Fields(jsonrec::Required("steps", &AggregateResult::steps));
}

}  // namespace reconcile
