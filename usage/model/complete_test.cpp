#include "usage/model/complete.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/error_matchers.h"

namespace model {
namespace {

CollectionResult Complete() {
  CollectionResult r;
  r.cluster = {.sockets = 0,
               .cpu_cores = 0,
               .cold_storage_capacity_bytes = 0,
               .hot_storage_capacity_bytes = 0,
               .usable_cluster_storage_bytes = 0,
               .partner_vms = 0};
  r.projects.push_back({.project_id = "p-1",
                        .tenant_id = "t-1",
                        .server_metrics = ServerMetrics{},
                        .hot_storage_bytes = 0,
                        .cold_storage_bytes = 0,
                        .floating_ips = 0,
                        .vpn_connections = 0});
  return r;
}

// Every measurement counts, a zero one included; each failed one is named.
TEST(CheckCompleteTest, NamesEachFailedMeasurement) {
  EXPECT_OK(CheckComplete(Complete()));
  CollectionResult no_projects = Complete();
  no_projects.projects.clear();
  EXPECT_OK(CheckComplete(no_projects));
  struct Case {
    std::function<void(CollectionResult&)> fail;
    std::string want;
  };
  const Case cases[] = {
      {[](auto& r) { r.cluster.sockets.reset(); }, "cluster sockets"},
      {[](auto& r) { r.cluster.cpu_cores.reset(); }, "cluster cores"},
      {[](auto& r) { r.cluster.cold_storage_capacity_bytes.reset(); }, "cluster cold storage"},
      {[](auto& r) { r.cluster.hot_storage_capacity_bytes.reset(); }, "cluster hot storage"},
      {[](auto& r) { r.cluster.usable_cluster_storage_bytes.reset(); }, "cluster usable storage"},
      {[](auto& r) { r.cluster.partner_vms.reset(); }, "cluster VMs"},
      {[](auto& r) { r.projects[0].server_metrics.reset(); }, "project p-1 servers"},
      {[](auto& r) { r.projects[0].hot_storage_bytes.reset(); }, "project p-1 volumes"},
      {[](auto& r) { r.projects[0].cold_storage_bytes.reset(); }, "project p-1 S3 usage"},
      {[](auto& r) { r.projects[0].floating_ips.reset(); }, "project p-1 floating IPs"},
      {[](auto& r) { r.projects[0].vpn_connections.reset(); }, "project p-1 VPN connections"},
  };
  for (const Case& c : cases) {
    CollectionResult r = Complete();
    c.fail(r);
    EXPECT_THAT(CheckComplete(r), tmtest::ErrorTextIs("usage measurements failed: " + c.want));
  }
  // A cluster that fails for every tenant is not listed whole.
  CollectionResult all;
  for (int i = 0; i < 20; ++i) all.projects.push_back({.project_id = "p"});
  EXPECT_THAT(CheckComplete(all),
              tmtest::ErrorTextIs("usage measurements failed: cluster sockets, cluster cores, "
                                  "cluster cold storage, cluster hot storage, cluster usable "
                                  "storage, cluster VMs, project p servers, project p volumes, "
                                  "project p S3 usage, project p floating IPs and 96 more"));
}

}  // namespace
}  // namespace model
