// The factories of outbound clients that reconcilers working with the cloud or the panel's
// identity providers receive. The registration controller supplies them; a reconciler calls
// one for each registration (or run) it works on, and the client lives only for that work.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/internal/idp-manager/kpx_cluster.h"
#include "connector/internal/logic/registration.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/clients/accountsrv/api.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace reconcile {

// The account-server client of a registration, authenticated with its client credentials.
using AccountServerFactory =
    std::function<core::Result<accountsrv::API>(const logic::Registration&)>;

// The ZVMS client of a registration.
using ZarnVeltServiceFactory =
    std::function<core::Result<client::ZarnVeltServicePtr>(const logic::Registration&)>;

// The identity providers of the cluster's panel, as the global-idp reconciler and the single
// sign-on setup use them (idpmanager::KPXCluster, whose operations these are). The finders
// answer idpmanager::kIdpNotFound when nothing matches.
class KPXCluster {
 public:
  virtual ~KPXCluster() = default;
  virtual core::Error AddTenantToGroup(const core::Context& ctx, const std::string& domain_name,
                                       const std::string& idp_id, const uuidx::UUID& tenant_id,
                                       const std::string& group_name) const = 0;
  virtual core::Error AddOwnerRule(const core::Context& ctx, const std::string& domain_name,
                                   const std::string& idp_id,
                                   const uuidx::UUID& owner_tenant_id) const = 0;
  virtual core::Result<std::string> CreateIdp(const core::Context& ctx,
                                              const idpmanager::IdpConfig& config) const = 0;
  virtual core::Result<idpmanager::IdpDetails> FindIdp(const core::Context& ctx,
                                                       const std::string& domain_name,
                                                       const std::string& name) const = 0;
  virtual core::Result<idpmanager::IdpDetails> FindIdpByID(const core::Context& ctx,
                                                           const std::string& domain_name,
                                                           const std::string& id) const = 0;
  virtual core::Result<idpmanager::IdpDetails> FindIdpByIssuer(const core::Context& ctx,
                                                               const std::string& domain_name,
                                                               const std::string& issuer) const = 0;
  virtual core::Error UpdateIdpClient(const core::Context& ctx, const std::string& domain_name,
                                      const std::string& idp_id, const std::string& client_id,
                                      const core::Secret& client_secret) const = 0;
  // The panel's 404 (gone already) is recognisable with httperr::IsNotFound.
  virtual core::Error DeleteIdp(const core::Context& ctx, const std::string& domain_name,
                                const std::string& idp_id) const = 0;
};

// A panel identity-provider client, logged in anew for each call (the login is the network call
// that takes `ctx`).
using KPXClusterFactory =
    std::function<core::Result<std::shared_ptr<const KPXCluster>>(const core::Context&)>;

// The three factories, as the registry builder takes them.
struct Factories {
  AccountServerFactory account_server;
  ZarnVeltServiceFactory zarnvelt_service;
  KPXClusterFactory kpx_cluster;
};

}  // namespace reconcile
