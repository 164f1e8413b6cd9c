// "image-upload": the admin group of every live tenant holds image_upload on the tenant's
// project exactly when the account server reports the tenant's pricing mode "production".
// The pricing mode is read with the registration's own client credentials.
//
// Only an explicit pricing mode other than "production" takes the role away: an answer
// without a pricing mode changes nothing for that tenant and leaves the result incomplete, so
// that a record missing a field never revokes the role from every tenant. Tenants are taken
// under their tenant lock (a busy one is skipped with "tenant busy") and read again under it;
// a role already as wanted is only checked, never written again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/registration_reconcile.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

// The skip and failure entries name the tenant (in "registration_uuid"), not its registration.
struct ImageUploadResult {
  int granted = 0;
  int revoked = 0;
  std::vector<RegistrationReconcileSkip> skipped;
  std::vector<RegistrationReconcileFailure> failures;
  bool Incomplete() const { return !skipped.empty() || !failures.empty(); }
};

constexpr auto JsonFields(jsonrec::Tag<ImageUploadResult>) {
  return jsonrec::Fields(jsonrec::Required("granted", &ImageUploadResult::granted),
                         jsonrec::Required("revoked", &ImageUploadResult::revoked),
                         jsonrec::OmitEmpty("skipped", &ImageUploadResult::skipped),
                         jsonrec::OmitEmpty("failures", &ImageUploadResult::failures));
}

inline constexpr char kNoPricingModeReason[] =
    "account server reported no pricing mode; image_upload role left unchanged";

std::shared_ptr<const Reconciler> NewImageUpload(Deps deps, AccountServerFactory account_server);

}  // namespace reconcile
