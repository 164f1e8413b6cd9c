#include "connector/internal/database/zv_configuration.h"

#include "connector/internal/database/row_reader.h"

namespace database {

core::Result<ZarnVeltConfiguration> ScanZarnVeltConfiguration(const Row& row) {
  ZarnVeltConfiguration c;
  RowReader r(row, "database.ZarnVeltConfiguration");
  r.Text("domain_id", c.DomainID);
  r.Text("domain_name", c.DomainName);
  r.Text("default_storage_policy_id", c.DefaultStoragePolicyID);
  r.Text("default_storage_policy_name", c.DefaultStoragePolicyName);
  r.Text("va_project_id", c.VAProjectID);
  r.Text("va_project_name", c.VAProjectName);
  r.Text("domain_admin_group_id", c.DomainAdminGroupID);
  r.Custom("partner_group_ids",
           [&](std::optional<std::string_view> v) { return c.PartnerGroupIDs.Scan(v); });
  r.Text("va_flavor_id", c.VAFlavorID);
  r.Custom("va_network_ids",
           [&](std::optional<std::string_view> v) { return c.VANetworkIDs.Scan(v); });
  r.Time("created_at", c.CreatedAt);
  r.Time("updated_at", c.UpdatedAt);
  if (core::Error e = r.Finish()) return e;
  return c;
}

}  // namespace database
