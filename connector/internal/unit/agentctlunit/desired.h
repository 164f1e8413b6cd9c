// The desired agent units: one per registration that is registered (with or without single
// sign-on) and complete, keyed by its client id, in the order the model lists them (newest
// first).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connector/internal/jobx/reconcile.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/unit/agentctlunit/agent_unit_factory.h"
#include "connector/internal/unit/agentctlunit/restart_backoff.h"

namespace agentctlunit {

// Why `reg` cannot have an agent unit, checked in this order: "empty client id", "empty client
// secret", "empty datacenter url", "empty partner id", "empty rmx registration uuid"; nullopt
// when it is complete.
std::optional<std::string> incompleteReason(const logic::Registration& reg);

// The desired set of the reconcile loop. A failed listing is logged at level warn as "failed
// to list registrations for desired agent units" and changes nothing; an incomplete
// registration is logged at level warn as "skipping incomplete registration" with "infra-id"
// and "reason" at every reconcile. Of registrations that share a client id only the first
// counts. A unit that waits for its restart (`backoff`) is left out until its wait is over.
jobx::DesiredFunc desiredAgentUnits(std::shared_ptr<const Domain> domain, cloudMetrics metrics,
                                    std::shared_ptr<restartBackoff> backoff,
                                    UnitFactoryFunc new_unit);

}  // namespace agentctlunit
