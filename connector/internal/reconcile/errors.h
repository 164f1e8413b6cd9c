// The fixed errors of the reconcile engine, compared by identity with core::Is.
#pragma once

#include "pkg/core/error.h"

namespace reconcile {

// "zarn velt domain has not been provisioned yet": the connector's configuration row does not
// exist yet (no registration has created the connector's domain). A pass that returns it is
// "skipped", not "failed", and the boot run tries it again at the next start.
extern const core::Error kDomainNotProvisioned;

}  // namespace reconcile
