// Domain: what every controller of the control API receives. A plain record, filled once by
// the control-API unit at its setup from the root unit's shared objects and its own (the
// application info, the job scheduler); the controllers keep it for as long as they live.
#pragma once

#include <memory>

#include "connector/internal/database/config_store.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/jobs/scheduler.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_metrics.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/app_info/app_info.h"
#include "pkg/clocking/clock.h"
#include "pkg/eventbus/bus.h"

namespace controller {

struct Domain {
  // The connector's name and parsed version.
  app_info::AppInfo app;
  // The unit environment: the configuration among others.
  std::shared_ptr<const unitenv::Env> env;
  // The shared client builder; every client is built from a copy.
  httpcx::ClientBuilder hcb{clocking::Real()};
  std::shared_ptr<eventbus::Bus> event_bus;
  std::shared_ptr<logic::Registrations> registrations;
  // The unit's scheduler of named jobs (the registration code flows).
  std::shared_ptr<jobs::Scheduler> scheduler;
  std::shared_ptr<database::ZarnVeltConfigStore> config_store;
  std::shared_ptr<database::Database> db;
  // The cluster hub.
  std::shared_ptr<zarnvelt::Hub> zv_hub;
  // The controllers' client metrics, which the clients of the registration code flow record.
  std::shared_ptr<const ClientMetrics> metrics;
};

}  // namespace controller
