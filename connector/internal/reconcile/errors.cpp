#include "connector/internal/reconcile/errors.h"

namespace reconcile {

const core::Error kDomainNotProvisioned =
    core::New("zarn velt domain has not been provisioned yet");
const core::Error kNotAvailableYet = core::New("not available yet");

}  // namespace reconcile
