/*
 * Tests the completeness checks on a result whose measurements are all taken as 0, failing them
 * one at a time. CheckComplete must name exactly that failure. LeaveOutIncomplete must move a
 * failing project out only when the primary partner share and the cluster items stay computable.
 */
#include "usage/model/complete.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/error_matchers.h"

namespace model {
namespace {

// A complete result in which every measurement is 0, because a zero value counts as measured.
// counted_vms is left empty here.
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
  // An empty project list is complete too.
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
    // Each case starts from a fresh complete result, so only its one failure shows.
    CollectionResult r = Complete();
    c.fail(r);
    EXPECT_THAT(CheckComplete(r), tmtest::ErrorTextIs("usage measurements failed: " + c.want));
  }
  // A cluster that fails for every tenant is not listed whole.
  CollectionResult all;
  // A default result has no cluster value, and each of its 20 projects lacks all five
  // measurements: 6 + 100 = 106 names, of which ten are listed and 96 counted.
  for (int i = 0; i < 20; ++i) all.projects.push_back({.project_id = "p"});
  EXPECT_THAT(CheckComplete(all),
              tmtest::ErrorTextIs("usage measurements failed: cluster sockets, cluster cores, "
                                  "cluster cold storage, cluster hot storage, cluster usable "
                                  "storage, cluster VMs, project p servers, project p volumes, "
                                  "project p S3 usage, project p floating IPs and 96 more"));
}

// A tenant whose measurement failed is left out and the others stay, unless the report would
// then need an invented value: a cluster measurement, or (for a primary registration, whose
// partner share subtracts every tenant's use) the failed tenant's VMs, volumes or S3 usage.
TEST(LeaveOutIncompleteTest, LeavesOutOnlyWhatTheReportCanDoWithout) {
  struct Case {
    const char* name;
    std::function<void(CollectionResult&)> fail;
    bool primary;
    bool left_out;
  };
  // The servers were listed but not measured. counted_vms is kept, which is all that a primary
  // registration needs of this project's VMs.
  auto unmeasured_servers = [](CollectionResult& r) {
    r.projects[1].server_metrics.reset();
    r.projects[1].counted_vms = 2;  // listed, not measured
  };
  // Floating IPs and VPN connections do not enter the partner's share, so their failure leaves the
  // project out even for a primary registration. A failed cluster measurement keeps every project,
  // even for a secondary one.
  const Case cases[] = {
      {"servers counted, not measured", unmeasured_servers, true, true},
      {"servers not listed, secondary", [](auto& r) { r.projects[1].server_metrics.reset(); },
       false, true},
      {"servers not listed, primary",
       [](auto& r) {
         r.projects[1].server_metrics.reset();
         r.projects[1].counted_vms.reset();
       },
       true, false},
      {"volumes, primary", [](auto& r) { r.projects[1].hot_storage_bytes.reset(); }, true, false},
      {"S3 usage, primary", [](auto& r) { r.projects[1].cold_storage_bytes.reset(); }, true, false},
      {"S3 usage, secondary", [](auto& r) { r.projects[1].cold_storage_bytes.reset(); }, false,
       true},
      {"floating IPs, primary", [](auto& r) { r.projects[1].floating_ips.reset(); }, true, true},
      {"VPN connections, primary", [](auto& r) { r.projects[1].vpn_connections.reset(); }, true,
       true},
      {"cluster, secondary",
       [&](auto& r) {
         unmeasured_servers(r);
         r.cluster.sockets.reset();
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionResult r = Complete();
    // counted_vms is set before copying, so all three projects start with it. p-2 is the project
    // that each case breaks.
    r.projects[0].counted_vms = 0;
    r.projects.push_back(r.projects[0]);
    r.projects[1].project_id = "p-2";
    r.projects.push_back(r.projects[0]);
    r.projects[2].project_id = "p-3";
    c.fail(r);
    // The ASSERT stops the case on a wrong return value before the lists are compared.
    ASSERT_EQ(LeaveOutIncomplete(r, c.primary), c.left_out);
    std::vector<std::string> kept, out;
    for (const Usage& u : r.projects) kept.push_back(u.project_id);
    for (const Usage& u : r.left_out) out.push_back(u.project_id);
    // When p-2 is left out, the order of the remaining projects is kept, and the result then
    // passes CheckComplete.
    if (c.left_out) {
      EXPECT_EQ(kept, (std::vector<std::string>{"p-1", "p-3"}));
      EXPECT_EQ(out, std::vector<std::string>{"p-2"});
      EXPECT_OK(CheckComplete(r));
    } else {
      // On false nothing moved, so left_out stays empty.
      EXPECT_EQ(kept, (std::vector<std::string>{"p-1", "p-2", "p-3"}));
      EXPECT_TRUE(out.empty());
    }
  }
  // An empty Usage fails all five measurements, named in field order.
  EXPECT_EQ(FailedMeasurements(Usage{}),
            (std::vector<std::string>{"servers", "volumes", "S3 usage", "floating IPs",
                                      "VPN connections"}));
}

}  // namespace
}  // namespace model
