// The process-wide locks of the connector's footprint on the cluster. One bootstrap runs at a
// time (registration and single sign-on setup wait for each other), so two requests never
// create the same domain twice. The configuration row has one writer at a time: a writer reads
// what it needs, decides and writes the columns it owns while it holds the lock, so that a
// storage policy stored by the configuration route is never written back over by a bootstrap
// that read the row before.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/keyed_locks.h"

namespace controller {

// Waits for the bootstrap lock; the context's error when it ends first.
core::Result<syncx::KeyedLocks<std::string>::Held> LockBootstrap(const core::Context& ctx);
// Waits for the lock of the configuration row's writers; the context's error when it ends
// first.
core::Result<syncx::KeyedLocks<std::string>::Held> LockConfigRow(const core::Context& ctx);

}  // namespace controller
