/*
 * Reports leftover work only for records that implement IncompleteResult; absent records and all
 * others count as complete.
 */
#include "connector/internal/reconcile/reconciler.h"

namespace reconcile {

bool ResultIsIncomplete(const std::shared_ptr<const Record>& result) {
  auto* incomplete = dynamic_cast<const IncompleteResult*>(result.get());
  return incomplete != nullptr && incomplete->Incomplete();
}

}  // namespace reconcile
