// The root unit: the top job of the application. Its factory creates, once per process, what
// the rest of the connector shares (process metrics, the migrated database, the shared HTTP
// client builder, the event bus) and runs the children over them.
#pragma once

#include <memory>

#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/zvcapp/domain.h"
#include "pkg/eventbus/bus.h"

namespace rootunit {

// What the root unit shares with its children for the life of the process.
struct Shared {
  std::shared_ptr<database::Database> db;
  std::shared_ptr<logic::Model> model;
  httpcx::ClientBuilder hcb;
  std::shared_ptr<eventbus::Bus> bus;
};

// The user agent of every outbound client: "<name>/<version>+<build>".
std::string UserAgent(const exe::Info& info);

// `env` must outlive the factory and its job. Setup failures end the start and name the step
// ("failed to set up database: failed to initialize database: ...").
jobx::JobFactory NewFactory(const zvcapp::Domain& env);

}  // namespace rootunit
