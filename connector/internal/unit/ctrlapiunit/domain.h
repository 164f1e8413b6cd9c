// Domain: what the control-API unit takes from the root unit. A plain record: the root unit
// fills it once, in its setup, and the control-API unit keeps it for as long as it lives, so
// everything it points at is held, not borrowed. The fields are in the order the root creates
// what they hold, so they are released in the reverse order.
#pragma once

#include <memory>

#include "connector/internal/database/config_store.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/clocking/clock.h"
#include "pkg/eventbus/bus.h"

namespace ctrlapiunit {

struct Domain {
  // The unit environment: configuration, error domain, build identity, metrics registrar.
  std::shared_ptr<const unitenv::Env> env;
  // The shared client builder; the unit builds its clients from a copy.
  httpcx::ClientBuilder hcb{clocking::Real()};
  std::shared_ptr<eventbus::Bus> event_bus;
  // The registration model.
  std::shared_ptr<logic::Model> model;
  // The store of the single configuration row; it lives in the database and keeps it alive
  // (stateless: every call names its executor).
  std::shared_ptr<database::ZarnVeltConfigStore> config_store;
  std::shared_ptr<database::Database> db;
  // The cluster hub.
  std::shared_ptr<zarnvelt::Hub> zv_hub;
};

}  // namespace ctrlapiunit
