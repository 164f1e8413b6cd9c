/*
 * Builds a VADeployment from one va_deployments row. A RowReader reads each column, Finish reports
 * any failure, and the status text becomes VADeploymentStatus only after the whole row has read
 * cleanly.
 */
#include "connector/internal/database/va_deployment.h"

#include "connector/internal/database/row_reader.h"

namespace database {

core::Result<VADeployment> ScanVADeployment(const Row& row) {
  VADeployment d;
  RowReader r(row, "database.VADeployment");
  std::string status;
  r.Uuid("id", d.id);
  r.Uuid("tenant_uuid", d.tenant_uuid);
  r.OptText("kpx_vm_id", d.kpx_vm_id);
  r.OptText("va_build_version", d.va_build_version);
  r.OptText("kpx_image_id", d.kpx_image_id);
  r.Text("status", status);
  r.OptText("error_message", d.error_message);
  r.Time("created_at", d.created_at);
  r.Time("updated_at", d.updated_at);
  r.OptTime("deployed_at", d.deployed_at);
  if (core::Error e = r.Finish()) return e;
  d.status = VADeploymentStatus(std::move(status));
  return d;
}

}  // namespace database
