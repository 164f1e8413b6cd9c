// One usage run of a registration: its metered projects, the collection over the cluster
// (inside a login scoped to the registration's appliance project) and the report.
#pragma once

#include <memory>
#include <vector>

#include "connector/internal/database/database.h"
#include "connector/internal/openstack/hub.h"
#include "connector/internal/unit/usageunit/domain.h"
#include "connector/internal/webcp/links.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/core/context.h"
#include "usage/client.h"
#include "usage/model/model.h"

namespace usageunit {

// Errors: "failed to retrieve projects: ...", the scoping error, "failed to report usage:
// ...".
core::Error collectAndReportUsage(const core::Context& ctx, const Domain& d);

// The tenants of the registration that have a cluster project, newest first. Error: "failed
// to list tenants by registration ID: <cause>".
core::Result<std::vector<model::Project>> registrationProjects(const core::Context& ctx,
                                                               database::Database& db,
                                                               int64_t registration_id);

// The configuration of one run over the scoped hub's services.
usage::Config newCollectorConfig(
    std::shared_ptr<const client::ZarnVeltServiceUsageReporting> reporting,
    const openstack::Hub& scoped, const prometheus::API& prometheus, const webcp::API& panel);

}  // namespace usageunit
