/*
 * Stores and reads VA deployment rows in the va_deployments table through the SQL builder. Each
 * method builds one query, runs it with QueryOne or Exec, and passes a Steps list of messages:
 * first for a failed build, then for a failed run, and, for lookups, updates and deletes, the
 * not-found sentinel. Create and Update share SetFields, so both write only the fields a record
 * holds. Both use RETURNING *, so the caller gets the row as stored, with column defaults filled
 * in.
 */
#include "connector/internal/database/repository/va_deployments.h"

#include <fmt/format.h>

#include "connector/internal/database/repository/statement.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/database/sqlb/builder.h"

namespace repository {

namespace {

using database::Param;
using database::VADeployment;

// The table name used by every query in this file.
constexpr char kDeploymentsTable[] = "va_deployments";

// The columns written from a record: those that hold a value.
template <class Stmt>
void SetFields(Stmt& s, const VADeployment& d) {
  // A nil tenant UUID, an empty status and each unset optional are left out. An insert therefore
  // gets column defaults (the tests see status kDeploying), an update leaves those columns as they
  // were, and no column can be set to NULL here.
  if (!d.tenant_uuid.IsNil()) s.Set("tenant_uuid", Param::Uuid(d.tenant_uuid));
  if (d.kpx_vm_id) s.Set("kpx_vm_id", Param::Text(*d.kpx_vm_id));
  if (d.va_build_version) s.Set("va_build_version", Param::Text(*d.va_build_version));
  if (d.kpx_image_id) s.Set("kpx_image_id", Param::Text(*d.kpx_image_id));
  if (!d.status.empty()) s.Set("status", Param::Text(d.status.str()));
  if (d.error_message) s.Set("error_message", Param::Text(*d.error_message));
  if (d.deployed_at) s.Set("deployed_at", Param::Time(*d.deployed_at));
}

// Builds SELECT * with one equality filter. Callers pass a literal column name. The Result of
// Build goes to QueryOne unchecked, along with its build-failure message.
core::Result<sqlb::Query> SelectWhere(const char* column, const uuidx::UUID& value) {
  return sqlb::Select("*")
      .From(kDeploymentsTable)
      .Where(sqlb::Eq(column, Param::Uuid(value)))
      .Build();
}

}  // namespace

// The record is taken by non-const reference because a nil id is replaced in the caller's own
// record before the insert. The caller keeps that id even when the insert fails.
core::Result<VADeployment> VADeployments::Create(const core::Context& ctx, database::Executor& ex,
                                                 VADeployment& d) {
  if (d.id.IsNil()) d.id = uuidx::UUID::NewV4();
  sqlb::Insert ins(kDeploymentsTable);
  // The id is always written explicitly, so the database never picks the key.
  ins.Set("id", Param::Uuid(d.id));
  SetFields(ins, d);
  auto stored = QueryOne(
      ctx, ex, ins.Returning("*").Build(),
      Steps{"failed to build VA deployment create query", "failed to insert VA deployment"},
      database::ScanVADeployment);
  // Prefixes the tenant. A duplicate reads "failed to create VA deployment for tenant <uuid>:
  // failed to insert VA deployment: ERROR: duplicate key ...".
  if (!stored.ok()) {
    return core::Wrap(stored.error(), fmt::format("failed to create VA deployment for tenant {}",
                                                  d.tenant_uuid.String()));
  }
  return stored;
}

// Looks up by primary key. With no match, the tests see exactly kVADeploymentNotFound.
core::Result<VADeployment> VADeployments::Get(const core::Context& ctx, database::Executor& ex,
                                              const uuidx::UUID& id) {
  return QueryOne(
      ctx, ex, SelectWhere("id", id),
      Steps{"failed to build VA deployment get query",
            Format("failed to get VA deployment by id {}", id), database::kVADeploymentNotFound},
      database::ScanVADeployment);
}

// Uses the same lookup, keyed by tenant. The unique constraint on tenant_uuid allows at most one
// matching row.
core::Result<VADeployment> VADeployments::GetByTenantUUID(const core::Context& ctx,
                                                          database::Executor& ex,
                                                          const uuidx::UUID& tenant_uuid) {
  return QueryOne(ctx, ex, SelectWhere("tenant_uuid", tenant_uuid),
                  Steps{"failed to build VA deployment get by tenant query",
                        Format("failed to get VA deployment by tenant UUID {}", tenant_uuid),
                        database::kVADeploymentNotFound},
                  database::ScanVADeployment);
}

// A partial update: only set fields change. The id inside `fields` is never read, because
// SetFields skips it and the row is chosen by `id`.
core::Result<VADeployment> VADeployments::Update(const core::Context& ctx, database::Executor& ex,
                                                 const uuidx::UUID& id,
                                                 const VADeployment& fields) {
  sqlb::Update u(kDeploymentsTable);
  SetFields(u, fields);
  // The server clock stamps every update. This also means the SET list is never empty, even for a
  // record with no fields set.
  u.Set("updated_at", sqlb::Raw("now()"));
  auto d = QueryOne(ctx, ex, u.Where(sqlb::Eq("id", Param::Uuid(id))).Returning("*").Build(),
                    Steps{"failed to build VA deployment update query",
                          "failed to update VA deployment", database::kVADeploymentNotFound},
                    database::ScanVADeployment);
  // Every failure, the missing row included, names the deployment.
  if (!d.ok()) {
    // The sentinel survives wrapping. The tests match core::Is against kVADeploymentNotFound and
    // the text "failed to update VA deployment <id>: VA deployment not found".
    return core::Wrap(d.error(), fmt::format("failed to update VA deployment {}", id.String()));
  }
  return d;
}

// Success returns an empty error. Deleting a missing row, including a second delete, returns
// kVADeploymentNotFound.
core::Error VADeployments::Delete(const core::Context& ctx, database::Executor& ex,
                                  const uuidx::UUID& id) {
  auto q = sqlb::Delete(kDeploymentsTable).Where(sqlb::Eq("id", Param::Uuid(id))).Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build VA deployment delete query",
                    Format("failed to delete VA deployment {}", id),
                    database::kVADeploymentNotFound})
      .error();
}

}  // namespace repository
