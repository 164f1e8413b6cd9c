// Collector: one usage run's measurements. First the cluster (hypervisors, then four
// Prometheus queries, one after the other), then the projects, at most maxWorkers of them at
// a time, each project's five measurements one after the other. A measurement that fails is
// logged as a warning on the context's logger and left empty; a collection never fails as a
// whole.
//
//   collector::Collector c(service, 10, domain_id, projects);
//   model::CollectionResult r = c.Collect(ctx);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "usage/internal/collector/service.h"
#include "usage/model/model.h"

namespace collector {

class Collector {
 public:
  // A maxWorkers below 1 counts as 1.
  Collector(std::shared_ptr<const Service> service, int max_workers, std::string domain_id,
            std::vector<model::Project> projects)
      : service_(std::move(service)),
        maxWorkers_(max_workers < 1 ? 1 : max_workers),
        domainID_(std::move(domain_id)),
        projects_(std::move(projects)) {}

  // Always a result. The context goes to every call; when it ends, the calls left fail on
  // their own and are logged like any other failure.
  model::CollectionResult Collect(const core::Context& ctx) const;

 private:
  void collectSocketsAndCores(const core::Context& ctx, model::ClusterMetrics& m) const;
  void collectStorageMetrics(const core::Context& ctx, model::ClusterMetrics& m) const;
  void collectUsableClusterStorage(const core::Context& ctx, model::ClusterMetrics& m) const;
  std::optional<int64_t> collectTotalClusterVMs(const core::Context& ctx) const;
  std::vector<model::Usage> collectProjectUsages(const core::Context& ctx) const;
  model::Usage collectProjectUsage(const core::Context& ctx, const model::Project& p) const;
  // The project's server metrics and counted VMs into `u`; a failure leaves them unset (the
  // count is kept when only the metrics failed).
  void collectServerMetrics(const core::Context& ctx, const model::Project& p,
                            model::Usage& u) const;

  std::shared_ptr<const Service> service_;
  int maxWorkers_;
  std::string domainID_;
  std::vector<model::Project> projects_;
};

// The sum of the VMs' values, each GPU tier's VMs adding their GPU count (0 counts as 1).
model::ServerMetrics Aggregate(const std::vector<Server>& servers);

}  // namespace collector
