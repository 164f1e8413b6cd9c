// The storage side of the bootstrap, on the cluster's administration panel: the default storage
// policy, its propagation into the quotas of the connector's domain and VA project, and S3 for
// the domain.
#pragma once

#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/webcp/links.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace controller {

// Whether the panel advertises compute under this status, so the storage policy and quotas the
// tenants need must be in place: "active" and "warning" (a degraded but working cluster), as
// the status stands.
bool ComputeAdvertised(const std::string& status);

struct StoragePolicyChoice {
  std::string id;
  std::string name;
  bool found_or_created = false;  // the panel was asked: the row must learn id and name
};

// The default storage policy: `stored_id` when set (the panel is not asked); otherwise the
// panel's policy named by the configuration, created when there is none.
core::Result<StoragePolicyChoice> ensureZarnVeltDefaultStoragePolicy(
    const core::Context& ctx, const webcp::API& panel, const config::RegistrationConfig& cfg,
    const std::string& stored_id);

// The default policy (by `policy_id`, else by the configured name) gets its limit in the
// domain's quota (unlimited when the quota names it not) and every other policy 0; the VA
// project's quota gets the same storage-policy limits. The domain's quota is written only when
// it differs.
core::Error ensureStoragePolicies(const core::Context& ctx, const webcp::API& panel,
                                  const config::RegistrationConfig& cfg,
                                  const std::string& policy_id, const std::string& domain_id,
                                  const std::string& project_id);

// S3 for the domain when any cluster of the panel reports its S3 service enabled.
core::Error ensureS3Enabled(const core::Context& ctx, const webcp::API& panel,
                            const std::string& domain_id);

}  // namespace controller
