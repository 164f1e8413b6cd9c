// Domain: what an agent unit takes from agent control. A plain record that agent control
// fills when it sets the unit up; the unit and the domains it hands down hold what it points
// at for as long as they live.
#pragma once

#include <memory>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/clocking/clock.h"
#include "pkg/eventbus/bus.h"
#include "pkg/scribe/reason_counter.h"

namespace agentunit {

struct Domain {
  // The unit environment: configuration, error domain, build identity, metrics registrar.
  std::shared_ptr<const unitenv::Env> env;
  // The registration model; the unit itself does not use it.
  std::shared_ptr<logic::Model> model;
  // The shared client builder.
  httpcx::ClientBuilder hcb{clocking::Real()};
  // The registration's infrastructure record, a snapshot taken when the unit was set up.
  logic::InfraInfo infra_info;
  // The registration's cloud hub: task manager, credential store, tokens.
  std::shared_ptr<cloud::Hub> cloud_hub;
  // The cluster hub whose OpenStack hub is scoped to the connector's domain.
  std::shared_ptr<zarnvelt::Hub> zv_hub;
  std::shared_ptr<database::Database> db;
  // The event bus; the provisioning coordinator subscribes to registration-changed on it.
  std::shared_ptr<eventbus::Bus> event_bus;
  // The clock of the unit's waits (task consumers, listener, coordinator deadlines); nullptr:
  // the real clock.
  clocking::Clock* clock = nullptr;
  // Counts the tasks handed out that cannot be completed; nullptr: not counted.
  std::shared_ptr<scribe::ReasonCounter> unreadable_tasks{};
  // Counts the usage runs that sent no report; nullptr: not counted.
  std::shared_ptr<scribe::ReasonCounter> skipped_usage_reports{};
};

}  // namespace agentunit
