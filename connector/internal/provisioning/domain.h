// Domain: what the provisioning coordinator takes from its agent unit. A plain record that
// extends the appliance deployer's record, since the coordinator builds its deployer over the
// same value; the agent unit fills it once and the coordinator and its deployer hold it for as
// long as they live. The fields are in the order the unit creates what they hold, so they are
// released in the reverse order.
#pragma once

#include <memory>

#include "connector/internal/provisioning/va/domain.h"
#include "connector/internal/webcp/links.h"
#include "pkg/eventbus/bus.h"

namespace provisioning {

struct Domain : va::Domain {
  // The cluster's administration panel.
  webcp::API webcp_api;
  // The process's event bus; null: the coordinator publishes nothing and hears nothing.
  std::shared_ptr<eventbus::Bus> event_bus;
};

}  // namespace provisioning
