// The usage metering of one run: collection over the cluster's services and the report to
// the management service.
//
//   auto c = usage::New({.reporting = zvms, .compute = hub->Nova(), ...});
//   model::CollectionResult r = c->Collect(ctx, {.partner_id = p, .domain_id = d, .projects = ps});
//   if (core::Error err = c->Report(ctx, infra_id, p, is_primary, r)) ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/block_storage_service.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/core/context.h"
#include "usage/internal/collector/service.h"
#include "usage/model/model.h"

namespace usage {

// At most this many projects are measured at once.
inline constexpr int kMaxWorkers = 10;

// What one run works with.
struct Config {
  std::shared_ptr<const ::client::ZarnVeltServiceUsageReporting> reporting;
  sdi::ComputeService compute;
  sdi::BlockStorageService block_storage;
  sdi::NetworkService network;
  std::shared_ptr<const model::S3UsageProvider> s3;
  prometheus::API prometheus;
};

struct CollectInput {
  std::string partner_id;  // for the report; not used by the collection
  std::string domain_id;
  std::vector<model::Project> projects;
};

class client {
 public:
  client(std::shared_ptr<const ::client::ZarnVeltServiceUsageReporting> reporting,
         std::shared_ptr<const collector::Service> service)
      : reporting_(std::move(reporting)), service_(std::move(service)) {}

  // The collection of kMaxWorkers projects at a time; always a result.
  model::CollectionResult Collect(const core::Context& ctx, const CollectInput& in) const;
  // reporter::Report over the run's reporting client.
  core::Error Report(const core::Context& ctx, const std::string& infra_id,
                     const std::string& partner_id, bool is_primary,
                     const model::CollectionResult& result) const;

 private:
  std::shared_ptr<const ::client::ZarnVeltServiceUsageReporting> reporting_;
  std::shared_ptr<const collector::Service> service_;
};

std::shared_ptr<const client> New(Config cfg);

}  // namespace usage
