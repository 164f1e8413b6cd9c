// The root unit's database step: open and ping the pool, migrate the schema, and build the
// store and the registration model over it for the life of the process.
#pragma once

#include <functional>
#include <memory>

#include "connector/internal/config/config.h"
#include "connector/internal/database/database.h"
#include "connector/internal/logic/model.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace rootunit {

struct DatabaseSetup {
  std::shared_ptr<database::Database> db;
  std::shared_ptr<logic::Model> model;
  // Closes the pool; a failure is logged ("failed to close database connection"), not returned.
  std::function<core::Error()> closer;
};

// Failures: "failed to initialize database: <cause>" (the pool is closed again).
core::Result<DatabaseSetup> SetupDatabase(const core::Context& ctx, const config::Config& cfg);

}  // namespace rootunit
