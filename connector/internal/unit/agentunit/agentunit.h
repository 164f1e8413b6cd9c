// The agent unit: the work of one registration. It takes the registration's tenant tasks from
// the cloud's task manager and carries them out on the cluster, and reports the usage of the
// registration's tenants, as a stack of three layers: the task listener at the bottom, the
// task unit in the middle, the usage job on top. Before the listener starts, the coordinator
// writes the identity-provider rules of tenants that no longer name the registration's
// providers (a refresh that an earlier process left unfinished).
//
//   jobx::JobFactory unit = agentunit::NewFactory(domain);  // agent control's setup
//   ... the unit's job runs until its context ends or a layer ends ...
#pragma once

#include <functional>
#include <memory>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/unit/agentunit/domain.h"

namespace agentunit {

// Makes the task listener, the provisioning coordinator (which subscribes to
// registration-changed at once) and the three layers' factories; starts no worker and sends
// nothing. The returned factory creates the layers' jobs bottom first. Its closer closes the
// layers in creation order and then ends the coordinator's subscription; the subscription also
// ends when the creation fails, and when the factory is dropped without having been called.
jobx::JobFactory NewFactory(Domain domain);

// The registration's provisioning coordinator over the unit's services, subscribed to
// registration-changed. Cannot fail.
std::shared_ptr<provisioning::coordinator> newProvisioningCoordinator(const Domain& domain);

// The three layers' factories, bottom first.
struct Layers {
  jobx::JobFactory listener;
  jobx::JobFactory tasks;
  jobx::JobFactory usage;
};

// The unit's factory over its layers: their stack, with `end_subscription` run once when the
// unit is closed, when its creation fails, or when the factory goes without having made a
// unit, whichever comes first.
jobx::JobFactory composeUnit(Layers layers, std::function<void()> end_subscription);

}  // namespace agentunit
