/*
 * Builds a Tenant from one result row of the tenants table. A RowReader labelled with the record's
 * name reads each column into its field, and a single Finish call then reports any column that
 * failed. Only stored columns are read, so status_lease_term and clear keep their defaults.
 */
#include "connector/internal/database/tenant.h"

#include "connector/internal/database/row_reader.h"

namespace database {

core::Result<Tenant> ScanTenant(const Row& row) {
  Tenant t;
  RowReader r(row, "database.Tenant");
  // kind and status are read as plain text and become TenantKind and TenantStatus only after
  // Finish has passed, so a failed row never builds either.
  std::string kind, status;
  r.Uuid("uuid", t.uuid);
  r.OptUuid("parent_uuid", t.parent_uuid);
  r.Text("name", t.name);
  r.Int64("registration_id", t.registration_id);
  r.Text("kind", kind);
  r.Text("status", status);
  r.Time("created_at", t.created_at);
  r.Time("updated_at", t.updated_at);
  r.OptTime("status_expires_at", t.status_expires_at);
  r.OptText("status_owner", t.status_owner);
  r.OptText("kpx_project_id", t.kpx_project_id);
  r.OptText("kpx_project_name", t.kpx_project_name);
  r.OptText("kpx_va_user_id", t.kpx_va_user_id);
  r.OptText("kpx_va_user_name", t.kpx_va_user_name);
  r.Text("group_id", t.group_id);
  r.Text("group_name", t.group_name);
  r.Text("reader_group_id", t.reader_group_id);
  r.Text("reader_group_name", t.reader_group_name);
  r.Text("support_operator_group_id", t.support_operator_group_id);
  r.Text("support_operator_group_name", t.support_operator_group_name);
  // The callback captures t by reference, so the JSON value is scanned straight into the record
  // being built.
  r.Custom("access_grant_uuids",
           [&](std::optional<std::string_view> v) { return t.access_grant_uuids.Scan(v); });
  if (core::Error e = r.Finish()) return e;
  t.kind = TenantKind(std::move(kind));
  t.status = TenantStatus(std::move(status));
  return t;
}

}  // namespace database
