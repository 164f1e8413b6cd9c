// The status lease of a tenant row as a running operation holds it: the claim names this
// process as its owner and runs for a short term that the operation renews while it lives, so
// that a task delivered again after this process died takes the tenant over within minutes,
// while one that meets a live owner waits for it. A lease's end is written and checked on the
// database's clock alone; this process's clock only paces the renewals and the waits.
//
//   core::Error err = ClaimWaiting(ctx, db, clock, tenant, poll, [&] { return claim(); });
//   LeaseKeeper keeper(db, clock, tenant, owner, term, log, [&] { cancel(kLeaseLost); });
//   ... the operation, its undo ...
//   keeper.Stop();   // before the write that ends the claim
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "connector/internal/database/database.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/logcore/logger.h"
#include "pkg/uuidx/uuid.h"

namespace provisioning {

// The term of a claim when the configuration sets none.
inline constexpr std::chrono::seconds kDefaultLeaseTerm{90};

// "tenant lease lost": another owner took the tenant over while this operation ran (its
// renewals could not reach the database for a whole term).
extern const core::Error kLeaseLost;

// The owner id of this process's claims: "<host>/<pid>/<random>", made once.
const std::string& ProcessOwner();

// Runs `claim` until it succeeds or fails with something other than a tenant conflict. While
// the row is held by a lease (in provisioning or deprovisioning, with a lease), the wait goes
// on within `ctx`, looking again every `poll`; a conflict of any other kind is returned at once,
// and so is a failure to read the row (a database that went down while the claim waited). A
// wait that `ctx` ends returns the conflict, wherever the end falls (a claim, a read, a pause).
core::Error ClaimWaiting(const core::Context& ctx, database::Database& db, clocking::Clock* clock,
                         const uuidx::UUID& tenant, clocking::Duration poll,
                         const std::function<core::Error()>& claim);

// Renews the claim of `owner` on `tenant` every third of `term`, on a thread of its own, until
// Stop. A renewal that cannot reach the database is logged and tried again at the next turn; a
// claim found in another owner's hands calls `lost` once and ends the renewals. A process at
// its thread limit cannot start the renewals: StartError says so, and the run must not go on
// with a claim that nobody renews.
class LeaseKeeper {
 public:
  LeaseKeeper(database::Database& db, clocking::Clock* clock, uuidx::UUID tenant, std::string owner,
              clocking::Duration term, logcore::Logger log, std::function<void()> lost);
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Ends the renewals and joins the thread; later calls do nothing.
  void Stop();
  // Why the renewals could not start (syncx::kThreadUnavailable); empty once they run.
  const core::Error& StartError() const { return start_error_; }

 private:
  void Run();

  database::Database& db_;
  clocking::Clock* clock_;
  uuidx::UUID tenant_;
  std::string owner_;
  clocking::Duration term_;
  logcore::Logger log_;
  std::function<void()> lost_;
  core::WithCancelResult stop_;
  core::Error start_error_;
  std::thread thread_;
};

}  // namespace provisioning
