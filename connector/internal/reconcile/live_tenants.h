// The tenants a repair pass looks at: the rows of one registration, read in a transaction of
// their own, and which of them are live (being provisioned or provisioned).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/tenant.h"
#include "connector/internal/database/zv_configuration.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/provisioning/tenant_locks.h"
#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace reconcile {

// Provisioned or being provisioned, of any kind.
bool IsLive(const database::Tenant& tenant);

// The rows of the registration, newest first; the first error of the listing is returned.
core::Result<std::vector<database::Tenant>> ListTenants(const core::Context& ctx, const Deps& deps,
                                                        int64_t registration_id);

// The tenant's row as it is now (read again after its lock was taken); none when it is gone.
core::Result<std::optional<database::Tenant>> ReadTenant(const core::Context& ctx, const Deps& deps,
                                                         const uuidx::UUID& tenant);

// A tenant taken for repair: held under its tenant lock and read again under it, so that what
// a task finished before is seen as the task left it.
struct TakenTenant {
  enum class State {
    kBusy,    // a task (or another pass) holds it: skipped with kTenantBusy
    kGone,    // deleted, or no longer live: nothing to do
    kFailed,  // the row could not be read again: `error`
    kTaken,   // `row` is current while `guard` lives
  };
  State state = State::kBusy;
  std::optional<provisioning::TenantLocks::Guard> guard;
  database::Tenant row;
  core::Error error;
};
TakenTenant TakeTenant(const core::Context& ctx, const Deps& deps, const uuidx::UUID& tenant);

// True when the tenant was taken; otherwise records why not in a result with `skipped` {uuid,
// reason} and `failures` {uuid, error} entries (a tenant gone meanwhile is not recorded).
template <class Result>
bool RecordUnlessTaken(const TakenTenant& taken, const std::string& uuid, Result& result) {
  switch (taken.state) {
    case TakenTenant::State::kTaken:
      return true;
    case TakenTenant::State::kBusy:
      result.skipped.push_back({uuid, std::string(kTenantBusy)});
      return false;
    case TakenTenant::State::kFailed:
      result.failures.push_back({uuid, "read tenant: " + taken.error.text()});
      return false;
    case TakenTenant::State::kGone:
      return false;
  }
  return false;
}

// What a pass over the registrations starts from: the configuration (kDomainNotProvisioned
// when there is none) and every registration but those being deleted (IsBeingDeleted), whatever
// its status ("failed to list registrations: <cause>"). Logs `message` at info with domain_id
// and the number of registrations.
struct RegistrationPass {
  database::ZarnVeltConfiguration cfg;
  std::vector<logic::Registration> regs;
};
core::Result<RegistrationPass> StartRegistrationPass(const core::Context& ctx, const Deps& deps,
                                                     const std::string& message);

// Status unregistered: its deletion has begun, and nothing but the deletion acts on it.
inline bool IsBeingDeleted(const logic::Registration& reg) {
  return reg.status == logic::RegistrationStatus::kUnregistered;
}

// The text of an optional column, empty when NULL.
inline std::string Text(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace reconcile
