// Service: the measurements the collector takes, one call of a cluster service each, and the
// implementation over the OpenStack services, the S3 usage provider and Prometheus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/block_storage_service.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "usage/internal/collector/server.h"
#include "usage/model/model.h"

namespace collector {

struct Hypervisor {
  std::string hostname{};
  int64_t sockets = 0;
  int64_t cores = 0;  // sockets x cores per socket
  friend bool operator==(const Hypervisor&, const Hypervisor&) = default;
};

// The failure of a servers list that holds a VM with a negative flavor: the project's VMs
// were counted (they are its own, never the partner's), their metrics cannot be measured.
class UnmeasuredServersError final : public core::ErrorNode {
 public:
  UnmeasuredServersError(std::string text, int64_t counted_vms)
      : text_(std::move(text)), counted_vms_(counted_vms) {}
  std::string Text() const override { return text_; }
  int64_t counted_vms() const { return counted_vms_; }

 private:
  std::string text_;
  int64_t counted_vms_;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual core::Result<int64_t> CountFloatingIPs(const core::Context& ctx,
                                                 const std::string& project_id) const = 0;
  virtual core::Result<int64_t> CountVPNConnections(const core::Context& ctx,
                                                    const std::string& project_id) const = 0;
  virtual core::Result<std::vector<Hypervisor>> ListHypervisors(const core::Context& ctx) const = 0;
  // The project's counted VMs (not shelved, offloaded or deleted). A VM with a negative flavor
  // fails the list with an UnmeasuredServersError.
  virtual core::Result<std::vector<Server>> ListServers(const core::Context& ctx,
                                                        const std::string& project_id) const = 0;
  virtual core::Result<uint64_t> QueryColdStorageCapacityBytes(const core::Context& ctx) const = 0;
  virtual core::Result<uint64_t> QueryHotStorageCapacityBytes(const core::Context& ctx) const = 0;
  virtual core::Result<int64_t> QueryTotalClusterVMs(const core::Context& ctx) const = 0;
  virtual core::Result<uint64_t> QueryUsableClusterStorageBytes(const core::Context& ctx) const = 0;
  virtual core::Result<int64_t> S3UsageBytes(const core::Context& ctx, const std::string& domain_id,
                                             const std::string& project_id) const = 0;
  virtual core::Result<int64_t> TotalVolumesBytes(const core::Context& ctx,
                                                  const std::string& project_id) const = 0;
};

// The only implementation of Service. Every list is read to its last page, and an item that a
// paging fault shows twice (the same id) is counted once. An empty project id is refused
// before anything is sent: the services read a missing filter as "every project", which
// would bill one tenant for the whole cluster.
class service final : public Service {
 public:
  service(sdi::ComputeService compute, sdi::BlockStorageService block_storage,
          sdi::NetworkService network, std::shared_ptr<const model::S3UsageProvider> s3,
          prometheus::API prometheus)
      : compute_(std::move(compute)),
        block_storage_(std::move(block_storage)),
        network_(std::move(network)),
        s3_(std::move(s3)),
        prometheus_(std::move(prometheus)) {}

  core::Result<int64_t> CountFloatingIPs(const core::Context& ctx,
                                         const std::string& project_id) const override;
  core::Result<int64_t> CountVPNConnections(const core::Context& ctx,
                                            const std::string& project_id) const override;
  core::Result<std::vector<Hypervisor>> ListHypervisors(const core::Context& ctx) const override;
  core::Result<std::vector<Server>> ListServers(const core::Context& ctx,
                                                const std::string& project_id) const override;
  core::Result<uint64_t> QueryColdStorageCapacityBytes(const core::Context& ctx) const override;
  core::Result<uint64_t> QueryHotStorageCapacityBytes(const core::Context& ctx) const override;
  core::Result<int64_t> QueryTotalClusterVMs(const core::Context& ctx) const override;
  core::Result<uint64_t> QueryUsableClusterStorageBytes(const core::Context& ctx) const override;
  core::Result<int64_t> S3UsageBytes(const core::Context& ctx, const std::string& domain_id,
                                     const std::string& project_id) const override;
  core::Result<int64_t> TotalVolumesBytes(const core::Context& ctx,
                                          const std::string& project_id) const override;

 private:
  sdi::ComputeService compute_;
  sdi::BlockStorageService block_storage_;
  sdi::NetworkService network_;
  std::shared_ptr<const model::S3UsageProvider> s3_;
  prometheus::API prometheus_;
};

}  // namespace collector
