// What the control-API unit receives from the root unit: the unit environment and the shared
// things of the process. Every operation answers the same value for the life of the process.
#pragma once

#include <memory>

#include "connector/internal/database/config_store.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/eventbus/bus.h"

namespace ctrlapiunit {

class Domain : public unitenv::Env {
 public:
  // The store of the single configuration row (stateless: every call names its executor).
  virtual database::ZarnVeltConfigStore& ConfigStore() const = 0;
  virtual std::shared_ptr<zarnvelt::Hub> ZarnVeltHub() const = 0;
  virtual std::shared_ptr<database::Database> Database() const = 0;
  virtual std::shared_ptr<eventbus::Bus> EventBus() const = 0;
  // A copy of the shared client builder.
  virtual httpcx::ClientBuilder HCB() const = 0;
  virtual std::shared_ptr<logic::Model> Model() const = 0;
};

}  // namespace ctrlapiunit
