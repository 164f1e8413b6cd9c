// The root unit's OpenStack step: one login to the cluster's identity service with the
// configured cluster user, scoped to its domain, and the OpenStack hub over that client.
#pragma once

#include <memory>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/unitenv/env.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace rootunit {

struct OpenstackSetup {
  std::shared_ptr<openstack::Hub> hub;
  // Closes the client (its token-reset worker); at the end of the process.
  sdi::CloseFunc close;
};

// The client goes through `hcb` without its retrying layer (operations are retried by the
// client itself, within 900 s of failures) and is measured in `metrics`; its clock is the
// builder's. Failures: "failed to parse openstack auth url %q: <cause>", "failed to
// authenticate with zarn velt cluster: <cause>".
core::Result<OpenstackSetup> setupOpenstack(const core::Context& ctx, const unitenv::Env& env,
                                            const std::shared_ptr<sdi::Metrics>& metrics,
                                            const httpcx::ClientBuilder& hcb);

}  // namespace rootunit
