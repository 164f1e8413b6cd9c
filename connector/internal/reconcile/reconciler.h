// Reconciler: a one-shot, idempotent repair pass that brings a cluster registered by an older
// connector version up to date. Running one again on a healed cluster finds everything in
// place and changes nothing, so any pass may be repeated at will.
//
// A pass hands back a result record (what it found and did, sent as JSON by the control API and
// kept as the history's summary) and an error, both at once: a pass that fails part-way still
// tells what it did before. The record is type-erased so that the engine can encode it and ask
// whether work was left without knowing its type (see record.h for MakeResult):
//
//   reconcile::Outcome Run(const core::Context& ctx) const override {
//     auto cfg = reconcile::LoadConfiguration(ctx, deps_);
//     if (!cfg.ok()) return {nullptr, cfg.error()};
//     MyResult r;
//     ...
//     return {reconcile::MakeResult(std::move(r)), {}};
//   }
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace reconcile {

// A reconciler's result record.
class Record {
 public:
  virtual ~Record() = default;
  // The record as the JSON object its reconciler defines (keys in table order).
  virtual nlohmann::ordered_json Json() const = 0;
};

// Implemented by the records of reconcilers that can end cleanly yet leave work for a later
// pass (a tenant or registration skipped or failed). A record that does not implement it, and
// an absent one, count as complete.
class IncompleteResult {
 public:
  virtual ~IncompleteResult() = default;
  virtual bool Incomplete() const = 0;
};

// What one pass returns: its record (absent when it has none) and its error (empty when it
// succeeded). The record is kept also when an error comes with it.
struct [[nodiscard]] Outcome {
  std::shared_ptr<const Record> result;
  core::Error error;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // One line for people; nothing in the daemon reads it.
  virtual std::string Description() const = 0;
  // Unique and stable, in kebab case: the key of the history row, the name in step results and
  // log lines, and the last segment of the control-API route.
  virtual std::string Name() const = 0;
  // One pass. Cancellation and deadline come from `ctx`, whose logger it writes to.
  virtual Outcome Run(const core::Context& ctx) const = 0;
};

// True when `result` implements IncompleteResult and reports leftover work.
bool ResultIsIncomplete(const std::shared_ptr<const Record>& result);

}  // namespace reconcile
