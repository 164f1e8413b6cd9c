#include "connector/internal/database/repository/tenants.h"

#include <fmt/format.h>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/repository/statement.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/database/sqlb/builder.h"

namespace repository {

namespace {

using database::Param;
using database::Tenant;

constexpr char kTenantsTable[] = "tenants";

// The end of a lease of `term`, on the database's clock (the one its checks read); NULL
// without a term. The term is a bound parameter.
sqlb::Value LeaseEnd(const std::optional<std::chrono::microseconds>& term) {
  if (!term) return Param::Null();
  return sqlb::Raw("now() + ?::bigint * interval '1 microsecond'", {Param::Int(term->count())});
}

// The columns that an update writes: those whose field holds a value.
sqlb::Update UpdateSet(const Tenant& t) {
  sqlb::Update u(kTenantsTable);
  if (t.parent_uuid) u.Set("parent_uuid", Param::Uuid(*t.parent_uuid));
  if (!t.name.empty()) u.Set("name", Param::Text(t.name));
  if (t.registration_id != 0) u.Set("registration_id", Param::Int(t.registration_id));
  if (!t.kind.empty()) u.Set("kind", Param::Text(t.kind.str()));
  if (!t.status.empty()) u.Set("status", Param::Text(t.status.str()));
  if (t.kpx_project_id) u.Set("kpx_project_id", Param::Text(*t.kpx_project_id));
  if (t.kpx_project_name) u.Set("kpx_project_name", Param::Text(*t.kpx_project_name));
  if (t.kpx_va_user_id) u.Set("kpx_va_user_id", Param::Text(*t.kpx_va_user_id));
  if (t.kpx_va_user_name) u.Set("kpx_va_user_name", Param::Text(*t.kpx_va_user_name));
  if (!t.group_id.empty()) u.Set("group_id", Param::Text(t.group_id));
  if (!t.group_name.empty()) u.Set("group_name", Param::Text(t.group_name));
  if (!t.reader_group_id.empty()) u.Set("reader_group_id", Param::Text(t.reader_group_id));
  if (!t.reader_group_name.empty()) u.Set("reader_group_name", Param::Text(t.reader_group_name));
  if (!t.support_operator_group_id.empty()) {
    u.Set("support_operator_group_id", Param::Text(t.support_operator_group_id));
  }
  if (!t.support_operator_group_name.empty()) {
    u.Set("support_operator_group_name", Param::Text(t.support_operator_group_name));
  }
  // The pairs of what no longer exists; a pair this write sets is not emptied.
  const database::TenantClear& c = t.clear;
  if (c.project && !t.kpx_project_id && !t.kpx_project_name) {
    u.Set("kpx_project_id", Param::Null());
    u.Set("kpx_project_name", Param::Null());
  }
  if (c.va_user && !t.kpx_va_user_id && !t.kpx_va_user_name) {
    u.Set("kpx_va_user_id", Param::Null());
    u.Set("kpx_va_user_name", Param::Null());
  }
  auto clear_pair = [&](bool on, const std::string& id, const std::string& name,
                        const char* id_column, const char* name_column) {
    if (!on || !id.empty() || !name.empty()) return;
    u.Set(id_column, Param::Text(""));
    u.Set(name_column, Param::Text(""));
  };
  clear_pair(c.group, t.group_id, t.group_name, "group_id", "group_name");
  clear_pair(c.reader_group, t.reader_group_id, t.reader_group_name, "reader_group_id",
             "reader_group_name");
  clear_pair(c.support_operator_group, t.support_operator_group_id, t.support_operator_group_name,
             "support_operator_group_id", "support_operator_group_name");
  u.Set("updated_at", sqlb::Raw("now()"));
  // A new status always sets (or, when absent, ends) the lease and names its owner.
  if (!t.status.empty()) {
    u.Set("status_expires_at", LeaseEnd(t.status_lease_term));
    u.Set("status_owner", Param::OptText(t.status_owner));
  }
  return u;
}

// Writes `fields` to the row of `uuid` when `guard` holds for it; no such row is a conflict.
core::Result<Tenant> UpdateWhere(const core::Context& ctx, database::Executor& ex,
                                 const uuidx::UUID& uuid, const Tenant& fields, sqlb::Expr guard) {
  auto q = UpdateSet(fields)
               .Where(sqlb::And({sqlb::Eq("uuid", Param::Uuid(uuid)), std::move(guard)}))
               .Returning("*")
               .Build();
  return QueryOne(
      ctx, ex, q,
      Steps{"failed to build tenant update query",
            Format("failed to update tenant status by uuid {}", uuid), database::kTenantConflict},
      database::ScanTenant);
}

}  // namespace

core::Result<Tenant> Tenants::Create(const core::Context& ctx, database::Executor& ex,
                                     const Tenant& t) {
  auto outer = Format("failed to create tenant with uuid {}", t.uuid);
  sqlb::Insert ins(kTenantsTable);
  ins.Set("uuid", Param::Uuid(t.uuid));
  if (t.parent_uuid) ins.Set("parent_uuid", Param::Uuid(*t.parent_uuid));
  if (!t.name.empty()) ins.Set("name", Param::Text(t.name));
  // A tenant is written only for a registration that is not being deleted: its row is read
  // under a share lock, which waits for a deletion that holds it and then sees the status the
  // deletion left; an unregistered (or missing) registration gives the id -1, which no row has,
  // and the foreign key refuses the tenant as it refuses one of a registration that is gone.
  // The lock lasts as long as the tenant's transaction: a deletion begun meanwhile waits for it
  // and then sees the tenant.
  if (t.registration_id != 0) {
    ins.Set("registration_id",
            sqlb::Raw("COALESCE((SELECT id FROM registrations WHERE id = ? AND status <> "
                      "'unregistered' FOR SHARE), -1)",
                      {Param::Int(t.registration_id)}));
  }
  if (!t.kind.empty()) ins.Set("kind", Param::Text(t.kind.str()));
  if (!t.status.empty()) ins.Set("status", Param::Text(t.status.str()));
  ins.Set("status_expires_at", LeaseEnd(t.status_lease_term));
  ins.Set("status_owner", Param::OptText(t.status_owner));
  if (t.kpx_project_id) ins.Set("kpx_project_id", Param::Text(*t.kpx_project_id));
  if (t.kpx_project_name) ins.Set("kpx_project_name", Param::Text(*t.kpx_project_name));
  if (t.kpx_va_user_id) ins.Set("kpx_va_user_id", Param::Text(*t.kpx_va_user_id));
  if (t.kpx_va_user_name) ins.Set("kpx_va_user_name", Param::Text(*t.kpx_va_user_name));
  ins.Set("group_id", Param::Text(t.group_id));
  ins.Set("group_name", Param::Text(t.group_name));
  ins.Set("reader_group_id", Param::Text(t.reader_group_id));
  ins.Set("reader_group_name", Param::Text(t.reader_group_name));
  ins.Set("support_operator_group_id", Param::Text(t.support_operator_group_id));
  ins.Set("support_operator_group_name", Param::Text(t.support_operator_group_name));
  // A stored row is taken over only when it is in error, provisioned, or provisioning with a
  // lease that has run out (a NULL lease never has) or that the same owner holds: an owner runs
  // one operation per tenant at a time, so its own claim on a provisioning row is one that a
  // run of its own left behind.
  ins.OnConflictDoUpdate(
      "uuid",
      {{"parent_uuid", sqlb::Raw("EXCLUDED.parent_uuid")},
       {"name", sqlb::Raw("EXCLUDED.name")},
       {"registration_id", sqlb::Raw("EXCLUDED.registration_id")},
       {"kind", sqlb::Raw("EXCLUDED.kind")},
       {"status", sqlb::Raw("EXCLUDED.status")},
       {"status_expires_at", sqlb::Raw("EXCLUDED.status_expires_at")},
       {"status_owner", sqlb::Raw("EXCLUDED.status_owner")},
       {"kpx_project_id", sqlb::Raw("EXCLUDED.kpx_project_id")},
       {"updated_at", sqlb::Raw("now()")}},
      sqlb::Raw("tenants.status = 'error' OR tenants.status = 'provisioned' OR "
                "(tenants.status = 'provisioning' AND (tenants.status_expires_at <= now() OR "
                "tenants.status_owner = EXCLUDED.status_owner))"));
  ins.Returning("*");
  // One row either way: the written row, or the stored row when the guard refused.
  auto build = [&]() -> core::Result<sqlb::Query> {
    auto upsert = ins.ToExpr();
    if (!upsert.ok()) return upsert.error();
    sqlb::Expr stmt{"WITH upsert AS (" + upsert->sql +
                        ") SELECT * FROM upsert UNION ALL SELECT * FROM tenants WHERE uuid = ? "
                        "AND NOT EXISTS (SELECT 1 FROM upsert)",
                    upsert->args};
    stmt.args.push_back(Param::Uuid(t.uuid));
    return sqlb::Build(stmt);
  };
  auto stored = QueryOne(ctx, ex, build(),
                         Steps{"failed to build tenant create query", "failed to insert tenant"},
                         database::ScanTenant);
  if (!stored.ok()) {
    // The refusal above, in the words of the registration's state: the server's text names SQL.
    // The server's error stays the cause, for its SQLSTATE.
    const auto* pg = core::As<database::PgError>(stored.error());
    if (pg != nullptr && database::HasSQLState(stored.error(), "23503") &&
        pg->Constraint() == "fk_tenants_registration_id") {
      return core::WithCause(
          outer() + ": its registration is being deleted (status unregistered) or gone",
          stored.error());
    }
    return core::Wrap(stored.error(), outer());
  }
  if (stored->status == t.status || stored->status == database::TenantStatus::kError) {
    return stored;
  }
  return core::Wrap(database::kTenantConflict, outer());
}

core::Result<Tenant> Tenants::Get(const core::Context& ctx, database::Executor& ex,
                                  const uuidx::UUID& uuid) {
  auto q = sqlb::Select("*").From(kTenantsTable).Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Build();
  return QueryOne(ctx, ex, q,
                  Steps{"failed to build tenant get query",
                        Format("failed to get tenant by uuid {}", uuid), database::kTenantNotFound},
                  database::ScanTenant);
}

core::Error Tenants::Delete(const core::Context& ctx, database::Executor& ex,
                            const uuidx::UUID& uuid) {
  auto q =
      sqlb::Delete(kTenantsTable).Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Returning("*").Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build tenant delete query",
                    Format("failed to delete tenant by uuid {}", uuid), database::kTenantNotFound})
      .error();
}

core::Result<Tenant> Tenants::Update(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid, const Tenant& fields,
                                     const std::vector<database::TenantCondition>& conditions) {
  database::Params allowed;
  for (const auto& c : conditions) {
    for (const auto& s : c.status) allowed.push_back(Param::Text(s.str()));
  }
  allowed.push_back(Param::Text(database::TenantStatus::kError.str()));
  return UpdateWhere(
      ctx, ex, uuid, fields,
      sqlb::Or({sqlb::In("status", allowed), sqlb::Raw("status_expires_at <= now()")}));
}

core::Result<Tenant> Tenants::UpdateClaimed(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid, const std::string& owner,
                                            const Tenant& fields) {
  return UpdateWhere(ctx, ex, uuid, fields, sqlb::Eq("status_owner", Param::Text(owner)));
}

core::Error Tenants::RenewLease(const core::Context& ctx, database::Executor& ex,
                                const uuidx::UUID& uuid, const std::string& owner,
                                std::chrono::microseconds term) {
  auto q = sqlb::Update(kTenantsTable)
               .Set("status_expires_at", LeaseEnd(term))
               .Where(sqlb::And({sqlb::Eq("uuid", Param::Uuid(uuid)),
                                 sqlb::Eq("status_owner", Param::Text(owner))}))
               .Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build tenant lease query",
                    Format("failed to renew the lease of tenant {}", uuid),
                    database::kTenantConflict})
      .error();
}

core::Error Tenants::UpdateGroupAssignment(const core::Context& ctx, database::Executor& ex,
                                           const uuidx::UUID& uuid,
                                           const database::GroupAssignment& a) {
  struct Pair {
    const char* id_column;
    const char* name_column;
    const std::string& id;
    const std::string& name;
  };
  const Pair pairs[] = {
      {"group_id", "group_name", a.group_id, a.group_name},
      {"reader_group_id", "reader_group_name", a.reader_group_id, a.reader_group_name},
      {"support_operator_group_id", "support_operator_group_name", a.support_operator_group_id,
       a.support_operator_group_name},
  };
  for (const Pair& p : pairs) {
    if (p.id.empty() != p.name.empty()) return database::kInvalidGroupAssignment;
  }
  sqlb::Update u(kTenantsTable);
  u.Set("updated_at", sqlb::Raw("now()"));
  bool any = false;
  for (const Pair& p : pairs) {
    if (p.id.empty()) continue;
    u.Set(p.id_column, Param::Text(p.id));
    u.Set(p.name_column, Param::Text(p.name));
    any = true;
  }
  if (!any) return {};
  auto q = u.Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build tenant group-assignment query",
                    Format("failed to update tenant group assignment for uuid {}", uuid)})
      .error();
}

core::Error Tenants::UpdateAccessGrantUUIDs(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const std::vector<std::string>& uuids) {
  auto build = [&]() -> core::Result<sqlb::Query> {
    auto text = database::StringsJSON{uuids}.ToParam();
    if (!text.ok()) return text.error();
    return sqlb::Update(kTenantsTable)
        .Set("access_grant_uuids", *text)
        .Set("updated_at", sqlb::Raw("now()"))
        .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
        .Build();
  };
  return Exec(ctx, ex, build(),
              Steps{"failed to build access-grant-uuids query",
                    Format("failed to update access_grant_uuids for uuid {}", uuid)})
      .error();
}

void Tenants::ListByRegistrationID(const core::Context& ctx, database::Executor& ex,
                                   int64_t registration_id, const database::TenantVisitor& visit) {
  listByRegistrationID(ctx, ex, registration_id, false, visit);
}

void Tenants::LockByRegistrationID(const core::Context& ctx, database::Executor& ex,
                                   int64_t registration_id, const database::TenantVisitor& visit) {
  listByRegistrationID(ctx, ex, registration_id, true, visit);
}

void Tenants::listByRegistrationID(const core::Context& ctx, database::Executor& ex,
                                   int64_t registration_id, bool lock,
                                   const database::TenantVisitor& visit) {
  sqlb::Select select("*");
  select.From(kTenantsTable)
      .Where(sqlb::Eq("registration_id", Param::Int(registration_id)))
      .OrderBy("created_at DESC");
  if (lock) select.ForUpdate();
  auto q = select.Build();
  core::Error err =
      ForEachRow(ctx, ex, q,
                 Steps{"failed to build list tenants query",
                       Format("failed to list tenants by registration id {}", registration_id)},
                 "failed to scan tenant row", database::ScanTenant,
                 [&](const Tenant& t) { return visit(t, core::Error()); });
  if (err) visit(Tenant{}, err);
}

}  // namespace repository
