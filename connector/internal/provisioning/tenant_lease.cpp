#include "connector/internal/provisioning/tenant_lease.h"

#include <unistd.h>

#include <array>

#include "connector/internal/database/sentinels.h"
#include "pkg/clocking/deadline.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/thread.h"

namespace provisioning {

const core::Error kLeaseLost = core::New("tenant lease lost");

const std::string& ProcessOwner() {
  static const std::string owner = [] {
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    return std::string(host.data()) + "/" + std::to_string(::getpid()) + "/" +
           uuidx::UUID::NewV4().String();
  }();
  return owner;
}

namespace {

// Held by a running operation's claim: what waiting may end.
bool HeldByLease(const database::Tenant& row) {
  return (row.status == database::TenantStatus::kProvisioning ||
          row.status == database::TenantStatus::kDeprovisioning) &&
         row.status_expires_at.has_value();
}

}  // namespace

core::Error ClaimWaiting(const core::Context& ctx, database::Database& db, clocking::Clock* clock,
                         const uuidx::UUID& tenant, clocking::Duration poll,
                         const std::function<core::Error()>& claim) {
  bool told = false;
  core::Error conflict;  // the last claim's, once one found the tenant held
  for (;;) {
    core::Error err = claim();
    // A wait whose context ends during a claim (a statement cut short) leaves the conflict as it
    // stood, as an end during the read or the pause does: where the end falls is chance.
    if (err && conflict && ctx.Err() && !core::Is(err, database::kTenantConflict)) {
      return conflict;
    }
    if (!core::Is(err, database::kTenantConflict)) return err;
    conflict = err;
    database::Tenant row;
    core::Error read = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
      auto got = db.Tenants().Get(ctx, ex, tenant);
      if (!got.ok()) return got.error();
      row = std::move(*got);
      return core::Error();
    });
    if (read) {
      // A row gone under the claim, or a wait whose context ended, leaves the conflict as it
      // stands; any other failure is the database's own (an outage is no conflict of the task).
      if (core::Is(read, database::kTenantNotFound) || ctx.Err()) return err;
      return core::Wrap(read, "failed to read the claimed tenant");
    }
    if (!HeldByLease(row)) return err;
    if (!told) {
      logcore::FromContext(ctx).Info(
          "tenant is held by another operation; waiting for it to end",
          {{"tenant-status", row.status.str()}, {"lease-owner", row.status_owner.value_or("")}});
      told = true;
    }
    if (clock->Sleep(ctx, poll)) return err;
  }
}

LeaseKeeper::LeaseKeeper(database::Database& db, clocking::Clock* clock, uuidx::UUID tenant,
                         std::string owner, clocking::Duration term, logcore::Logger log,
                         std::function<void()> lost)
    : db_(db),
      clock_(clock),
      tenant_(tenant),
      owner_(std::move(owner)),
      term_(term),
      log_(std::move(log)),
      lost_(std::move(lost)),
      stop_(core::WithCancel(core::Context::Background())) {
  auto started = syncx::StartThread([this] { Run(); });
  if (started.ok()) {
    thread_ = std::move(*started);
  } else {
    start_error_ = core::Wrap(started.error(), "failed to start the tenant lease renewals");
  }
}

LeaseKeeper::~LeaseKeeper() { Stop(); }

void LeaseKeeper::Stop() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void LeaseKeeper::Run() {
  const clocking::Duration every = term_ / 3;
  // This process's clock only paces the renewals: the lease's end is the database's.
  const auto term = std::chrono::ceil<std::chrono::microseconds>(term_);
  while (!clock_->Sleep(stop_.ctx, every)) {
    // A renewal may take no longer than its turn: a stalled one is left for the next.
    core::WithCancelResult call = clocking::WithTimeout(stop_.ctx, every, clock_);
    core::Error err = db_.WithTx(call.ctx, [&](const core::Context& ctx, database::Executor& ex) {
      return db_.Tenants().RenewLease(ctx, ex, tenant_, owner_, term);
    });
    call.cancel();
    if (!err) continue;
    if (stop_.ctx.Err()) return;
    if (core::Is(err, database::kTenantConflict)) {
      log_.Error("tenant lease lost to another owner; stopping the operation",
                 {logcore::NamedErr("error", err)});
      lost_();
      return;
    }
    log_.Warn("failed to renew tenant lease", {logcore::NamedErr("error", err)});
  }
}

}  // namespace provisioning
