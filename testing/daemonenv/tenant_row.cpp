/*
 * Reads a tenant row inside a transaction on the daemon's store, reporting a failed transaction
 * through EXPECT_OK.
 */
#include "testing/daemonenv/tenant_row.h"

#include "testing/error_matchers.h"

namespace daemonenv {

std::optional<database::Tenant> TenantRow(database::Database& db, const uuidx::UUID& tenant) {
  std::optional<database::Tenant> row;
  EXPECT_OK(
      db.WithTx(core::Context::Background(), [&](const core::Context& ctx, database::Executor& ex) {
        auto got = db.Tenants().Get(ctx, ex, tenant);
        // Any error of Get leaves the row empty, while the callback still returns no error.
        if (got.ok()) row = *got;
        return core::Error();
      }));
  return row;
}

}  // namespace daemonenv
