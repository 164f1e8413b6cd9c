// WithDomainScope: cluster work of a repair pass runs with a login scoped to the connector's
// own domain, as the agent units' work does, never with the token the daemon logged in with
// at the top (whose domain is the administrator's): a group or role made with that token would
// land in the wrong domain.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/reconcile/deps.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace reconcile {

using DomainWork =
    std::function<core::Error(const core::Context&, const std::shared_ptr<openstack::Hub>&)>;

// Logs in for `domain_id` (never empty here: LoadConfiguration refuses such a row) and runs
// `work` with that hub; the login is closed afterwards. A failed login: "failed to scope the
// cluster client to domain <id>: <cause>", and work is not called.
core::Error WithDomainScope(const core::Context& ctx, const Deps& deps,
                            const std::string& domain_id, const DomainWork& work);

}  // namespace reconcile
