// KPXCluster: the OpenID Connect identity providers of the cluster's administration panel,
// managed through the panel's identity-provider client. It creates or updates the IdP of a
// panel domain with the rule that makes the owner tenant's administrators domain
// administrators, finds IdPs by name, id or issuer, changes an IdP's client credentials and
// adds tenant mapping rules.
//
//   auto cluster = idpmanager::NewKPXCluster(ctx, address, user, password, app, {.tls = tls});
//   auto id = cluster->CreateIdp(ctx, {.domain_name = "partner", .issuer = ..., ...});
//
// Every operation names the panel domain by its exact name and looks its id up again. It keeps
// no state but the panel session of its client, which it never renews. A mapping change reads
// the IdP and writes its whole rule list back, holding the provider's rule lock
// (kpx_client::LockIDPMapping) from the read to the write, as every other writer of the rules in
// the process does.
#pragma once

#include <functional>
#include <string>

#include "connector/internal/idp-manager/mapping.h"
#include "pkg/app_info/app_info.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/kpx/kpx_client/storage_client.h"
#include "pkg/uuidx/uuid.h"

namespace idpmanager {

// "IDP not found": no IdP of the domain matches. The find operations return it unwrapped;
// callers compare with core::Is.
extern const core::Error kIdpNotFound;

struct IdpConfig {
  std::string domain_name;  // the panel domain that receives the IdP
  std::string issuer;
  std::string client_id;
  core::Secret client_secret;
  std::string name;                   // empty: a generated one
  uuidx::UUID owner_tenant_id;        // its administrators become domain administrators
  std::string claims_transformation;  // empty: the default
  bool allow_token_api_access = false;
};

struct IdpDetails {
  std::string domain_id;
  std::string name;
  std::string id;
  std::string issuer;
  friend bool operator==(const IdpDetails&, const IdpDetails&) = default;
};

class KPXCluster {
 public:
  // Use NewKPXCluster: `client` must be logged in.
  KPXCluster(kpx_client::KPXStorageClient client, app_info::AppInfo app_info)
      : client_(std::move(client)), appInfo_(std::move(app_info)) {}

  // Creates the IdP, or updates the one with the same name and issuer, so that it holds the
  // given credentials, the metadata address below the issuer, the scope, the claims
  // transformation and the domain-admin rule of the owner tenant. A new IdP has that rule
  // alone; an existing one keeps its rules (tenants' rules among them) and gets the
  // domain-admin rule only when it lacks it. Returns its id.
  core::Result<std::string> CreateIdp(const core::Context& ctx, const IdpConfig& config) const;

  // The first IdP of the domain, in the panel's order, with that name, id or issuer; kIdpNotFound
  // when none.
  core::Result<IdpDetails> FindIdp(const core::Context& ctx, const std::string& domain_name,
                                   const std::string& name) const;
  core::Result<IdpDetails> FindIdpByID(const core::Context& ctx, const std::string& domain_name,
                                       const std::string& id) const;
  core::Result<IdpDetails> FindIdpByIssuer(const core::Context& ctx, const std::string& domain_name,
                                           const std::string& issuer) const;

  // Sets the IdP's client id and secret; nothing else changes.
  core::Error UpdateIdpClient(const core::Context& ctx, const std::string& domain_name,
                              const std::string& idp_id, const std::string& client_id,
                              const core::Secret& client_secret) const;

  // Removes the IdP from the domain. The panel's 404 (the IdP is gone already) stays
  // recognisable with httperr::IsNotFound.
  core::Error DeleteIdp(const core::Context& ctx, const std::string& domain_name,
                        const std::string& idp_id) const;

  // Points the tenant's rule of the IdP at `group_name`, adding the rule when the IdP has none
  // (see Mapping::AddTenantToGroup).
  core::Error AddTenantToGroup(const core::Context& ctx, const std::string& domain_name,
                               const std::string& idp_id, const uuidx::UUID& tenant_id,
                               const std::string& group_name) const;

  // Gives the IdP the domain-admin rule of `owner_tenant_id` (its root and partner_admin users
  // become domain administrators, as on a new IdP) unless it has one; its other rules stay.
  // Nothing is written when the rule is there. Error: kTenantAndGroupRequired for the nil UUID.
  core::Error AddOwnerRule(const core::Context& ctx, const std::string& domain_name,
                           const std::string& idp_id, const uuidx::UUID& owner_tenant_id) const;

 private:
  using Predicate = std::function<bool(const kpx_client::KPXIDPResponse&)>;

  core::Result<kpx_client::KPXDomainResponse> findDomainByName(const core::Context& ctx,
                                                               const std::string& name) const;
  core::Result<kpx_client::KPXIDPResponse> findIdpByPredicate(const core::Context& ctx,
                                                              const std::string& domain_id,
                                                              const Predicate& test) const;
  core::Result<IdpDetails> findIdpInDomain(const core::Context& ctx, const std::string& domain_name,
                                           const Predicate& test) const;
  // Creates the IdP of `params`, or updates the one of its name and issuer keeping its rules
  // (the owner's domain-admin rule added when missing).
  core::Result<std::string> ensureIdp(const core::Context& ctx, const std::string& domain_id,
                                      kpx_client::IDPParams params,
                                      const std::string& owner_tenant_id) const;
  // Under the IdP's rule lock: reads its rules, applies `change` and writes the whole list
  // back when it changed.
  core::Error withMappingMutation(const core::Context& ctx, const std::string& domain_name,
                                  const std::string& idp_id, const std::string& label,
                                  const std::function<core::Error(Mapping&)>& change) const;

  kpx_client::KPXStorageClient client_;
  app_info::AppInfo appInfo_;
};

// Logs in to the panel of the cluster at `cluster_address` (its port is the panel's, or the
// one in `options`, with the options' TLS settings). Errors: "failed to create KPX client:
// <cause>", "KPX authentication failed: <cause>".
core::Result<KPXCluster> NewKPXCluster(const core::Context& ctx, const std::string& cluster_address,
                                       const std::string& username, const core::Secret& password,
                                       const app_info::AppInfo& app_info,
                                       const kpx_client::StorageClientOptions& options = {});

}  // namespace idpmanager
