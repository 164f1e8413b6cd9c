#include "connector/internal/database/va_deployment.h"

#include "connector/internal/database/row_reader.h"

namespace database {

core::Result<VADeployment> ScanVADeployment(const Row& row) {
  VADeployment d;
  RowReader r(row, "database.VADeployment");
  std::string status;
  r.Uuid("id", d.ID);
  r.Uuid("tenant_uuid", d.TenantUUID);
  r.OptText("kpx_vm_id", d.KPXVMID);
  r.OptText("va_build_version", d.VABuildVersion);
  r.OptText("kpx_image_id", d.KPXImageID);
  r.Text("status", status);
  r.OptText("error_message", d.ErrorMessage);
  r.Time("created_at", d.CreatedAt);
  r.Time("updated_at", d.UpdatedAt);
  r.OptTime("deployed_at", d.DeployedAt);
  if (core::Error e = r.Finish()) return e;
  d.Status = VADeploymentStatus(std::move(status));
  return d;
}

}  // namespace database
