// The keyed reconcile set: keeps one job running per desired key, starting the jobs of new
// keys and stopping those whose keys are no longer desired, at start and on every trigger.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/jobx/settings.h"
#include "pkg/chanx/chan.h"

namespace jobx {

// A payload-free signal queue; the owner decides its room and its producers.
using TriggerQueue = chanx::Chan<std::monostate>;

struct KeyedFactory {
  std::string key;
  JobFactory factory;
};

// The desired set in its order, or nullopt when it cannot be known now (then nothing is
// started or stopped).
using DesiredFunc = std::function<std::optional<std::vector<KeyedFactory>>(const core::Context&)>;

class ReconcileBuilder : public SettingsBuilder<ReconcileBuilder> {
 public:
  ReconcileBuilder();

  ReconcileBuilder WithTrigger(std::shared_ptr<TriggerQueue> trigger) const;

  // The loop's job. It reconciles once at start and once per trigger signal taken while its
  // context runs. A key is started only when absent; a job that ends by itself is removed
  // (cancelled, closed, its result collected) and started again only by a later reconcile.
  // Factories, cancels and closers run in the loop's thread. After the context ends the loop
  // waits for every running job to end and returns the aggregate of the collected results.
  Job For(DesiredFunc desired) const;

 private:
  std::shared_ptr<TriggerQueue> trigger_;
};

// No trigger, job and factory recovery, no other middlewares, every job error ignored.
ReconcileBuilder Reconcile();

}  // namespace jobx
