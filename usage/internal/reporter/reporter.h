// The usage report: a collection result turned into the usage items of the management
// service, sent in one bulk request. The six partner items always come first, then twelve
// items per project in the order of the result. A value that was not measured is sent as 0:
// the service takes a number for every item, and the collector has logged the failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connector/service/client/records.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/uuidx/uuid.h"
#include "usage/model/model.h"

namespace reporter {

// Sends the items of `result` for the registration `infra_id` (its infrastructure id at the
// service, sent in every item as given) and its partner. Errors: "invalid infra_id <quoted>:
// <cause>" (nothing sent), "failed to report usage snapshot bulk: <cause>".
core::Error Report(const core::Context& ctx, const client::ZarnVeltServiceUsageReporting& api,
                   const std::string& infra_id, const std::string& partner_id, bool is_primary,
                   const model::CollectionResult& result);

// The twelve items of one project.
std::vector<client::UsagesUpdateRequestItem> makeTenantItems(const std::string& infra_id,
                                                             const std::string& tenant_id,
                                                             const model::Usage& u);
// The six partner items.
std::vector<client::UsagesUpdateRequestItem> makePartnerItems(const std::string& infra_id,
                                                              const std::string& partner_id,
                                                              const model::ClusterMetrics& p);
// The partner's share of the cluster: nothing for a secondary registration; otherwise the
// cluster's capacities less what the tenants use (never below 0), and its sockets and cores
// only when some VM runs or hot storage is allocated.
model::ClusterMetrics partnerClusterMetrics(const model::ClusterMetrics& cluster,
                                            const model::Summary& summary,
                                            const std::vector<model::Usage>& projects,
                                            bool is_primary);

// An infrastructure id as a UUID: the canonical form, in braces, after "urn:uuid:", or 32
// hexadecimal digits; either case.
core::Result<uuidx::UUID> parseInfraID(const std::string& text);

}  // namespace reporter
