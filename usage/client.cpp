/*
 * Wires the usage client: New splits a Config into a collector service built from the five data
 * sources plus the reporting client, and each call hands one run either to a fresh Collector or to
 * reporter::Report.
 */
#include "usage/client.h"

#include "usage/internal/collector/collector.h"
#include "usage/internal/reporter/reporter.h"

namespace usage {

model::CollectionResult client::Collect(const core::Context& ctx, const CollectInput& in) const {
  // A new Collector per call takes the domain and projects from this input; partner_id is not
  // passed on.
  return collector::Collector(service_, kMaxWorkers, in.domain_id, in.projects).Collect(ctx);
}

core::Error client::Report(const core::Context& ctx, const std::string& infra_id,
                           const std::string& partner_id, bool is_primary,
                           const model::CollectionResult& result) const {
  return reporter::Report(ctx, *reporting_, infra_id, partner_id, is_primary, result);
}

std::shared_ptr<const client> New(Config cfg) {
  auto service = std::make_shared<collector::service>(
      std::move(cfg.compute), std::move(cfg.block_storage), std::move(cfg.network),
      std::move(cfg.s3), std::move(cfg.prometheus));
  return std::make_shared<client>(std::move(cfg.reporting), std::move(service));
}

}  // namespace usage
