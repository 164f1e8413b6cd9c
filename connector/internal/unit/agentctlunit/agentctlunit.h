// Agent control: keeps one agent unit running for every registration of the cluster that is
// ready to take work from the cloud. A keyed reconcile set over the registrations table (key:
// the registration's client id), reconciled at start, on every registration-changed event,
// and when a unit that failed or ended by itself has waited out its restart back-off.
//
//   jobx::JobFactory ctl = agentctlunit::NewFactory(domain);  // the root unit's top child
#pragma once

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/agentctlunit/agent_unit_factory.h"
#include "connector/internal/unit/agentctlunit/domain.h"

namespace agentctlunit {

// Registers the cloud clients' collector "http-client-cloud" and subscribes to
// registration-changed; the closer ends the subscription, unregisters the collector and stops
// the restart waits. The job runs the units until its context ends and every unit has ended;
// no unit's error reaches it. A second collector of that name is a programming fault.
jobx::JobFactory NewFactory(Domain domain);

// NewFactory with another maker of the agent units (tests).
jobx::JobFactory newFactory(Domain domain, UnitFactoryFunc new_unit);

}  // namespace agentctlunit
