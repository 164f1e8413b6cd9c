#include "connector/internal/database/repository/va_deployments.h"

#include <fmt/format.h>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/database/sqlb/builder.h"

namespace repository {

namespace {

using database::Param;
using database::VADeployment;

constexpr char kTable[] = "va_deployments";

// The columns written from a record: those that hold a value.
template <class Stmt>
void SetFields(Stmt& s, const VADeployment& d) {
  if (!d.tenant_uuid.IsNil()) s.Set("tenant_uuid", Param::Uuid(d.tenant_uuid));
  if (d.kpx_vm_id) s.Set("kpx_vm_id", Param::Text(*d.kpx_vm_id));
  if (d.va_build_version) s.Set("va_build_version", Param::Text(*d.va_build_version));
  if (d.kpx_image_id) s.Set("kpx_image_id", Param::Text(*d.kpx_image_id));
  if (!d.status.empty()) s.Set("status", Param::Text(d.status.str()));
  if (d.error_message) s.Set("error_message", Param::Text(*d.error_message));
  if (d.deployed_at) s.Set("deployed_at", Param::Time(*d.deployed_at));
}

core::Result<VADeployment> GetWhere(const core::Context& ctx, database::Executor& ex,
                                    const std::string& column, const uuidx::UUID& value,
                                    const std::string& build_msg, const std::string& get_msg) {
  auto q = sqlb::Select("*").From(kTable).Where(sqlb::Eq(column, Param::Uuid(value))).Build();
  if (!q.ok()) return core::Wrap(q.error(), build_msg);
  auto row = ex.QueryRow(ctx, q->sql, q->args);
  if (!row.ok()) {
    if (core::Is(row.error(), database::kNoRows)) return database::kVADeploymentNotFound;
    return core::Wrap(row.error(), get_msg);
  }
  auto d = database::ScanVADeployment(*row);
  if (!d.ok()) return core::Wrap(d.error(), get_msg);
  return d;
}

}  // namespace

core::Result<VADeployment> VADeployments::Create(const core::Context& ctx, database::Executor& ex,
                                                 VADeployment& d) {
  if (d.id.IsNil()) d.id = uuidx::UUID::NewV4();
  std::string outer =
      fmt::format("failed to create VA deployment for tenant {}", d.tenant_uuid.String());
  sqlb::Insert ins(kTable);
  ins.Set("id", Param::Uuid(d.id));
  SetFields(ins, d);
  auto q = ins.Returning("*").Build();
  if (!q.ok()) {
    return core::Wrap(core::Wrap(q.error(), "failed to build VA deployment create query"), outer);
  }
  auto row = ex.QueryRow(ctx, q->sql, q->args);
  if (!row.ok()) {
    return core::Wrap(core::Wrap(row.error(), "failed to insert VA deployment"), outer);
  }
  auto stored = database::ScanVADeployment(*row);
  if (!stored.ok()) {
    return core::Wrap(core::Wrap(stored.error(), "failed to insert VA deployment"), outer);
  }
  return stored;
}

core::Result<VADeployment> VADeployments::Get(const core::Context& ctx, database::Executor& ex,
                                              const uuidx::UUID& id) {
  return GetWhere(ctx, ex, "id", id, "failed to build VA deployment get query",
                  fmt::format("failed to get VA deployment by id {}", id.String()));
}

core::Result<VADeployment> VADeployments::GetByTenantUUID(const core::Context& ctx,
                                                          database::Executor& ex,
                                                          const uuidx::UUID& tenant_uuid) {
  return GetWhere(
      ctx, ex, "tenant_uuid", tenant_uuid, "failed to build VA deployment get by tenant query",
      fmt::format("failed to get VA deployment by tenant UUID {}", tenant_uuid.String()));
}

core::Result<VADeployment> VADeployments::Update(const core::Context& ctx, database::Executor& ex,
                                                 const uuidx::UUID& id,
                                                 const VADeployment& fields) {
  std::string outer = fmt::format("failed to update VA deployment {}", id.String());
  sqlb::Update u(kTable);
  SetFields(u, fields);
  u.Set("updated_at", sqlb::Raw("now()"));
  auto q = u.Where(sqlb::Eq("id", Param::Uuid(id))).Returning("*").Build();
  if (!q.ok()) {
    return core::Wrap(core::Wrap(q.error(), "failed to build VA deployment update query"), outer);
  }
  auto row = ex.QueryRow(ctx, q->sql, q->args);
  if (!row.ok()) {
    if (core::Is(row.error(), database::kNoRows)) {
      return core::Wrap(database::kVADeploymentNotFound, outer);
    }
    return core::Wrap(core::Wrap(row.error(), "failed to update VA deployment"), outer);
  }
  auto d = database::ScanVADeployment(*row);
  if (!d.ok()) return core::Wrap(core::Wrap(d.error(), "failed to update VA deployment"), outer);
  return d;
}

core::Error VADeployments::Delete(const core::Context& ctx, database::Executor& ex,
                                  const uuidx::UUID& id) {
  auto q = sqlb::Delete(kTable).Where(sqlb::Eq("id", Param::Uuid(id))).Build();
  if (!q.ok()) return core::Wrap(q.error(), "failed to build VA deployment delete query");
  auto r = ex.Exec(ctx, q->sql, q->args);
  if (!r.ok()) {
    return core::Wrap(r.error(), fmt::format("failed to delete VA deployment {}", id.String()));
  }
  if (*r == 0) return database::kVADeploymentNotFound;
  return {};
}

}  // namespace repository
