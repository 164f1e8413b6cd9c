// Domain: what the task unit of a registration takes from its agent unit. A plain record: the
// agent unit fills it once and the task unit keeps its own copy for as long as it lives, so
// everything it points at is held, not borrowed.
#pragma once

#include <memory>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/provisioning/coordinator.h"
#include "connector/internal/unitenv/env.h"
#include "pkg/clocking/clock.h"
#include "pkg/tasker/listener.h"

namespace taskunit {

struct Domain {
  // The unit environment: configuration, error domain, build identity, metrics registrar.
  std::shared_ptr<const unitenv::Env> env;
  // The registration's cloud hub: the token source of the task consumers.
  std::shared_ptr<cloud::Hub> cloud_hub;
  // The registration's provisioning coordinator, shared by every task of the unit.
  std::shared_ptr<provisioning::Coordinator> coordinator;
  // The registration's task listener, which hands out one server per queue.
  std::shared_ptr<tasker::ServerFactory> server_factory;
  // The clock of the consumers (heartbeats, completion retries, activities); nullptr: the
  // real clock.
  clocking::Clock* clock = nullptr;
};

}  // namespace taskunit
