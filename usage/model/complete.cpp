#include "usage/model/complete.h"

#include <string>
#include <vector>

namespace model {

core::Error CheckComplete(const CollectionResult& result) {
  std::vector<std::string> missing;
  auto need = [&missing](bool present, std::string what) {
    if (!present) missing.push_back(std::move(what));
  };
  const ClusterMetrics& c = result.cluster;
  need(c.sockets.has_value(), "cluster sockets");
  need(c.cpu_cores.has_value(), "cluster cores");
  need(c.cold_storage_capacity_bytes.has_value(), "cluster cold storage");
  need(c.hot_storage_capacity_bytes.has_value(), "cluster hot storage");
  need(c.usable_cluster_storage_bytes.has_value(), "cluster usable storage");
  need(c.partner_vms.has_value(), "cluster VMs");
  for (const Usage& u : result.projects) {
    const std::string p = "project " + u.project_id + " ";
    need(u.server_metrics.has_value(), p + "servers");
    need(u.hot_storage_bytes.has_value(), p + "volumes");
    need(u.cold_storage_bytes.has_value(), p + "S3 usage");
    need(u.floating_ips.has_value(), p + "floating IPs");
    need(u.vpn_connections.has_value(), p + "VPN connections");
  }
  if (missing.empty()) return {};
  // The first few name the failure; a cluster that fails for every tenant is not listed whole.
  constexpr size_t kListed = 10;
  std::string text = "usage measurements failed: ";
  for (size_t i = 0; i < missing.size() && i < kListed; ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  if (missing.size() > kListed)
    text += " and " + std::to_string(missing.size() - kListed) + " more";
  return core::New(std::move(text));
}

}  // namespace model
