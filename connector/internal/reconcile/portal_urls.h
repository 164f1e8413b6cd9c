// "self-service-portal-url" and "admin-panel-url": tell ZVMS, for each registration, the URLs
// by which the cluster is reached. The first sends the self-service portal URL with the single
// sign-on login URL of the registration's identity provider; the second sends the address of
// the cluster's administration panel (port 8888 of the self-service portal's host, or of the
// identity service's public endpoint when the registration has no portal URL). Only ZVMS is
// written; the connector's rows stay as they are.
//
// A push that fails makes the result incomplete, so that the boot run sends it again at the
// next start instead of recording the pass as applied. An update of the panel URL carries
// that URL alone: the cluster's capabilities are left as ZVMS has them.
#pragma once

#include <memory>
#include <vector>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/registration_reconcile.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

// The result of either pass.
struct PortalURLResult {
  int reconciled = 0;
  std::vector<RegistrationReconcileSkip> skipped;
  std::vector<RegistrationReconcileFailure> failures;
  // Skipped registrations lack what the URL is made of; a failed one is sent again later.
  bool Incomplete() const { return !failures.empty(); }
};

struct SelfServicePortalURLResult : PortalURLResult {};
struct AdminPanelURLResult : PortalURLResult {};

// The table of either result (the members are the base's, read through the record's type).
template <class R>
constexpr auto PortalURLFields() {
  using Skips = std::vector<RegistrationReconcileSkip>;
  using Failures = std::vector<RegistrationReconcileFailure>;
  return jsonrec::Fields(jsonrec::Required<R, int>("reconciled", &R::reconciled),
                         jsonrec::OmitEmpty<R, Skips>("skipped", &R::skipped),
                         jsonrec::OmitEmpty<R, Failures>("failures", &R::failures));
}
constexpr auto JsonFields(jsonrec::Tag<SelfServicePortalURLResult>) {
  return PortalURLFields<SelfServicePortalURLResult>();
}
constexpr auto JsonFields(jsonrec::Tag<AdminPanelURLResult>) {
  return PortalURLFields<AdminPanelURLResult>();
}

std::shared_ptr<const Reconciler> NewSelfServicePortalURL(Deps deps,
                                                          ZarnVeltServiceFactory zarnvelt_service);
std::shared_ptr<const Reconciler> NewAdminPanelURL(Deps deps,
                                                   ZarnVeltServiceFactory zarnvelt_service);

}  // namespace reconcile
