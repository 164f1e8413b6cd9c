// Domain: what agent control takes from the root unit. A plain record: the root unit fills it
// once, in its setup, and agent control keeps it for as long as it lives, so everything it
// points at is held, not borrowed. The fields are in the order the root creates what they
// hold, so they are released in the reverse order.
#pragma once

#include <memory>

#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/openstack/hub.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/clocking/clock.h"
#include "pkg/eventbus/bus.h"

namespace agentctlunit {

struct Domain {
  // The unit environment: configuration, error domain, build identity, metrics registrar.
  std::shared_ptr<const unitenv::Env> env;
  // The shared client builder; every agent unit builds its clients from a copy.
  httpcx::ClientBuilder hcb{clocking::Real()};
  // The cluster hub, whose OpenStack hub each agent unit scopes to the connector's domain.
  std::shared_ptr<zarnvelt::Hub> zv_hub;
  // The process's event bus: registration-changed starts and stops agent units.
  std::shared_ptr<eventbus::Bus> event_bus;
  // The registration model, from which the desired agent units are read.
  std::shared_ptr<logic::Model> model;
  std::shared_ptr<database::Database> db;
  // The cluster hub's OpenStack hub, taken once.
  std::shared_ptr<openstack::Hub> openstack;
  // Paces the restart of agent units that failed or ended by themselves, and is handed to
  // every agent unit; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
};

}  // namespace agentctlunit
