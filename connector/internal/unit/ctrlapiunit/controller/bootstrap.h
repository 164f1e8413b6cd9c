// The cluster bootstrap: brings the cluster to what a registration needs (the connector's
// domain, the cluster user's roles, the domain-admin group, the VA project, the storage policy
// and its quotas, S3) and records what it found or made in the configuration row. Every step
// finds before it creates, so a repeated call only re-asserts what an earlier one made.
// Registration and the single sign-on setup call it first; one bootstrap runs at a time in the
// process.
#pragma once

#include <functional>

#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace controller {

using Bootstrap = std::function<core::Error(const core::Context&)>;

// The bootstrap over the domain's configuration, stores and cluster hub.
Bootstrap NewBootstrap(Domain domain);

}  // namespace controller
