// ConfigRowLock: one writer at a time of the connector's configuration row in this process.
// A writer reads what it needs, decides and writes the columns it owns while it holds the
// lock, so that a change another writer made meanwhile (a storage policy stored by the
// configuration route, a domain admin group id stored by a bootstrap or a repair pass) is
// never written back over with what was read before. The writers of the columns that others
// write too hold it: the control API's bootstrap and configuration routes and the
// domain-admin-group repair pass.
//
//   auto held = database::LockConfigRow(ctx);
//   if (!held.ok()) return held.error();
//   ... read the row, decide, write the columns ...
#pragma once

#include <cstddef>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/keyed_locks.h"

namespace database {

// Releases the lock when destroyed.
using ConfigRowHeld = syncx::KeyedLocks<int>::Held;

// Waits for the lock of the configuration row's writers; the context's error when it ends
// first.
core::Result<ConfigRowHeld> LockConfigRow(const core::Context& ctx);
// How many LockConfigRow calls wait now (what a test waits for before it lets a writer go).
std::size_t ConfigRowLockWaiting();

}  // namespace database
