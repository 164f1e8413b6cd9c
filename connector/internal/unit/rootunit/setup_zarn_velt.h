// The root unit's cluster step: the cluster hub over the OpenStack hub (logged in now) and the
// constructors of the Prometheus and panel clients (made on first use).
#pragma once

#include <memory>

#include "connector/internal/httpcl/metrics.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace rootunit {

struct ZarnVeltSetup {
  std::shared_ptr<zarnvelt::Hub> hub;
  // Closes the OpenStack client.
  sdi::CloseFunc close;
};

// Failures, each ending the start: "failed to parse prometheus address %q: <cause>", "failed
// to parse webcp address %q: <cause>", and those of setupOpenstack. A panel or Prometheus that
// cannot be reached is not one of them: nothing is sent to either here.
//
// The panel client: a login client from `hcb` without retries, the session source over it,
// and an API client from `hcb` with the session middleware whose retrying layer never repeats
// a login the panel refused with a 4xx (webcp::NeedToRepeat).
core::Result<ZarnVeltSetup> setupZarnVelt(const core::Context& ctx, const unitenv::Env& env,
                                          const std::shared_ptr<httpcl::Metrics>& metrics,
                                          const httpcx::ClientBuilder& hcb);

}  // namespace rootunit
