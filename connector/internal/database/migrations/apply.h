// Brings the schema up to date with the built-in migrations.
#pragma once

#include <memory>
#include <vector>

#include "connector/internal/database/migration.h"
#include "connector/internal/database/pool.h"
#include "pkg/core/context.h"

namespace migrations {

enum class Direction { kUp, kDown };

// The runner's bookkeeping table: one row per applied migration id.
inline constexpr char kBookkeepingTable[] = "schema_migrations";

// Applies every pending built-in migration (kUp), or undoes the applied ones newest first
// (kDown). A database that records a migration id this program does not know is refused
// before anything is applied. The run holds a PostgreSQL advisory lock on the one connection
// it runs on, so runners started together take turns and each migration runs once.
// Failures: "failed to apply migrations: <cause>".
core::Error ApplyMigrations(const core::Context& ctx, const std::shared_ptr<database::Pool>& pool,
                            Direction direction);

// The same over a given list (in application order); for tests of the runner itself.
core::Error ApplyMigrationList(const core::Context& ctx,
                               const std::shared_ptr<database::Pool>& pool,
                               const std::vector<std::shared_ptr<const database::Migration>>& list,
                               Direction direction);

}  // namespace migrations
