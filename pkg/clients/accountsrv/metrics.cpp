/*
 * Builds endpoint metrics for module "account-server" and applies each option in order, so an
 * option may change the module.
 */
#include "pkg/clients/accountsrv/metrics.h"

namespace accountsrv {

endpointmetrics::Metrics NewMetrics(const std::vector<MetricsOption>& options) {
  endpointmetrics::Options o;
  o.module = "account-server";
  for (const auto& opt : options) opt(o);
  return endpointmetrics::New(o);
}

}  // namespace accountsrv
