#include "connector/internal/database/tenant.h"

#include "connector/internal/database/row_reader.h"

namespace database {

core::Result<Tenant> ScanTenant(const Row& row) {
  Tenant t;
  RowReader r(row, "database.Tenant");
  std::string kind, status;
  r.Uuid("uuid", t.UUID);
  r.OptUuid("parent_uuid", t.ParentUUID);
  r.Text("name", t.Name);
  r.Int64("registration_id", t.RegistrationID);
  r.Text("kind", kind);
  r.Text("status", status);
  r.Time("created_at", t.CreatedAt);
  r.Time("updated_at", t.UpdatedAt);
  r.OptTime("status_expires_at", t.StatusExpiresAt);
  r.OptText("kpx_project_id", t.KPXProjectID);
  r.OptText("kpx_project_name", t.KPXProjectName);
  r.OptText("kpx_va_user_id", t.KPXVAUserID);
  r.OptText("kpx_va_user_name", t.KPXVAUserName);
  r.Text("group_id", t.GroupID);
  r.Text("group_name", t.GroupName);
  r.Text("reader_group_id", t.ReaderGroupID);
  r.Text("reader_group_name", t.ReaderGroupName);
  r.Text("support_operator_group_id", t.SupportOperatorGroupID);
  r.Text("support_operator_group_name", t.SupportOperatorGroupName);
  r.Custom("access_grant_uuids",
           [&](std::optional<std::string_view> v) { return t.AccessGrantUUIDs.Scan(v); });
  if (core::Error e = r.Finish()) return e;
  t.Kind = TenantKind(std::move(kind));
  t.Status = TenantStatus(std::move(status));
  return t;
}

}  // namespace database
