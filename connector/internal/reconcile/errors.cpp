/*
 * Defines the reconcile engine's fixed error value once, as a namespace-scope constant.
 */
#include "connector/internal/reconcile/errors.h"

namespace reconcile {

const core::Error kDomainNotProvisioned =
    core::New("zarn velt domain has not been provisioned yet");

}  // namespace reconcile
