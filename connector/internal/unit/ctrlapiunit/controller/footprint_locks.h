// The process-wide lock of the connector's footprint on the cluster. One bootstrap runs at a
// time (registration and single sign-on setup wait for each other), so two requests never
// create the same domain twice. The configuration row's writers share another lock
// (database::LockConfigRow), which the repair passes take too.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/keyed_locks.h"

namespace controller {

// Waits for the bootstrap lock; the context's error when it ends first.
core::Result<syncx::KeyedLocks<std::string>::Held> LockBootstrap(const core::Context& ctx);

}  // namespace controller
