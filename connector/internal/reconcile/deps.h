// Deps: what every reconciler receives. A plain record, filled by the control-API unit from
// its own shared objects, which the reconcilers keep for as long as they live.
#pragma once

#include <memory>

#include "connector/internal/database/config_store.h"
#include "connector/internal/database/database.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/eventbus/bus.h"

namespace reconcile {

struct Deps {
  // The store of the single connector configuration row (stateless: every call names its
  // executor).
  std::shared_ptr<database::ZarnVeltConfigStore> config_store;
  // The cluster hub: OpenStack for all cluster work, the panel for identity providers.
  std::shared_ptr<zarnvelt::Hub> zv_hub;
  // The store, for transactions and the per-table repositories.
  std::shared_ptr<database::Database> db;
  // The registration use cases.
  std::shared_ptr<logic::Registrations> registrations;
  // The process's event bus, for a pass that changes what other units read of a registration
  // (its identity provider): they learn it through registration-changed. May be null.
  std::shared_ptr<eventbus::Bus> event_bus;
};

}  // namespace reconcile
