// Registry: the reconcilers in their fixed run order. It is filled once, while it is built
// (NewRegistry), and only read afterwards, so it needs no lock.
//
//   auto steps = registry->RunPending(ctx, *history);  // the boot run
//   auto steps = registry->RunAll(ctx);                // on demand: ignores the history
//   if (auto r = registry->Get("partner-access")) auto run = reconcile::RunOne(ctx, *r);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/reconcile/history.h"
#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/step_result.h"
#include "pkg/core/context.h"

namespace reconcile {

class Registry {
 public:
  // Adds `reconciler` at the end of the run order. Two reconcilers with one name are a
  // programming error that ends the start: std::logic_error "reconcile: duplicate reconciler
  // name "<name>"".
  void Register(std::shared_ptr<const Reconciler> reconciler);

  // A copy of the ordered list.
  std::vector<std::shared_ptr<const Reconciler>> All() const;
  // The reconciler of exactly this name, or nullptr.
  std::shared_ptr<const Reconciler> Get(std::string_view name) const;

  // Every reconciler once, in order, through RunOne; one step each. The history is neither
  // read nor written: an applied reconciler can always be run again by hand.
  std::vector<StepResult> RunAll(const core::Context& ctx) const;

  // The boot run: every reconciler not yet applied according to `history`, in order; one step
  // each ("skipped" with the reason "already applied" for those it leaves out). An "ok" step is
  // recorded with its result as the summary and whether it left work; a failed or skipped one
  // is not, so it runs again at the next boot. A broken history never keeps a reconciler from
  // running, nor a failing one the next. A run whose context ends starts no further reconciler:
  // the rest are "skipped" ("boot run stopped: <cause>"), quietly, and run at the next boot;
  // an "ok" step is still recorded, on the cleanup context. No error: the caller counts the
  // statuses.
  std::vector<StepResult> RunPending(const core::Context& ctx, HistoryRepo& history) const;

 private:
  std::vector<std::shared_ptr<const Reconciler>> reconcilers_;
  std::map<std::string, std::shared_ptr<const Reconciler>, std::less<>> by_name_;
};

}  // namespace reconcile
