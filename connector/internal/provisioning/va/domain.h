// Domain: what the per-tenant appliance deployer takes from its agent unit. A plain record:
// the unit fills it once and the deployer keeps it for as long as it lives, so everything it
// points at is held, not borrowed. The fields are in the order the unit creates what they
// hold, so they are released in the reverse order.
#pragma once

#include <memory>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/openstack/hub.h"
#include "connector/internal/unitenv/env.h"
#include "pkg/clocking/clock.h"

namespace va {

struct Domain {
  // The unit environment: configuration, error domain, build identity, metrics registrar.
  std::shared_ptr<const unitenv::Env> env;
  std::shared_ptr<database::Database> db;
  // The registration's infrastructure record.
  logic::InfraInfo infra_info;
  // The unit's client builder; its clock also paces the agent wait.
  httpcx::ClientBuilder hcb{clocking::Real()};
  // The registration's cloud hub; null: no agent manager can be reached.
  std::shared_ptr<cloud::Hub> cloud_hub;
  // The OpenStack hub of the connector's domain.
  std::shared_ptr<openstack::Hub> openstack;
};

}  // namespace va
