// Domain: what the provisioning coordinator needs of its agent unit. It is also the appliance
// deployer's domain, which the coordinator builds over the same value.
#pragma once

#include <memory>

#include "connector/internal/provisioning/va/domain.h"
#include "connector/internal/webcp/links.h"
#include "pkg/eventbus/bus.h"

namespace provisioning {

class Domain : public va::Domain {
 public:
  // The process's event bus; null: the coordinator publishes nothing and hears nothing.
  virtual std::shared_ptr<eventbus::Bus> EventBus() const = 0;
  // The cluster's administration panel.
  virtual webcp::API WebCP() const = 0;
};

}  // namespace provisioning
