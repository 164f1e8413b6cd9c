/*
 * Implements the cluster's identity-provider operations on top of the KPX storage client. Each
 * KPXCluster operation first resolves the panel domain by exact name through a fresh domain
 * listing, then lists, reads, creates or patches IdPs of that domain. The three find operations
 * share findIdpInDomain, which pairs findDomainByName with findIdpByPredicate and a lambda
 * comparing one field. CreateIdp builds a full parameter set and hands it to ensureIdp, which
 * updates the IdP matching both name and issuer or else creates one. Rule changes, in ensureIdp's
 * update path and in withMappingMutation, hold LockIDPMapping from reading the current rules to
 * writing the merged list.
 */
#include "connector/internal/idp-manager/kpx_cluster.h"

#include "connector/internal/idp-manager/claims.h"
#include "connector/internal/idp-manager/idp_name.h"
#include "pkg/kpx/kpx_client/mapping_lock.h"

namespace idpmanager {

// Sentinel compared by identity with core::Is in ensureIdp and by callers; it is only ever
// returned unwrapped, while listing failures come back wrapped and so never compare equal to it.
const core::Error kIdpNotFound = core::New("IDP not found");

namespace {

constexpr char kScope[] = "openid email profile tenants roles";
constexpr char kMetadataPath[] = "/.well-known/openid-configuration";
constexpr int64_t kRequestTimeout = 10;  // seconds

// The domain id comes from the caller's domain lookup; the remaining fields are copied from the
// panel's IdP record.
IdpDetails Details(const std::string& domain_id, const kpx_client::KPXIDPResponse& idp) {
  return {domain_id, idp.name, idp.id, idp.issuer};
}

}  // namespace

// Lists all domains on every call and returns the first whose name matches exactly, so "Partner"
// does not find "partner". A listing failure is wrapped; no match gives a new error quoting the
// name, distinct from kIdpNotFound.
core::Result<kpx_client::KPXDomainResponse> KPXCluster::findDomainByName(
    const core::Context& ctx, const std::string& name) const {
  auto domains = client_.Domains(ctx);
  if (!domains.ok()) return core::Wrap(domains.error(), "failed to list domains");
  for (const auto& d : *domains) {
    if (d.name == name) return d;
  }
  return core::New("domain with name '" + name + "' not found");
}

// Returns the first IdP in the panel's listing order that passes `test`, so when several match,
// the earlier one wins. An empty listing and a listing without a match both give kIdpNotFound.
core::Result<kpx_client::KPXIDPResponse> KPXCluster::findIdpByPredicate(
    const core::Context& ctx, const std::string& domain_id, const Predicate& test) const {
  auto idps = client_.Idps(ctx, domain_id);
  if (!idps.ok()) return core::Wrap(idps.error(), "failed to list IDPs");
  for (const auto& idp : *idps) {
    if (test(idp)) return idp;
  }
  return kIdpNotFound;
}

core::Result<IdpDetails> KPXCluster::findIdpInDomain(const core::Context& ctx,
                                                     const std::string& domain_name,
                                                     const Predicate& test) const {
  auto domain = findDomainByName(ctx, domain_name);
  if (!domain.ok()) return core::Wrap(domain.error(), "failed to find domain by name");
  auto idp = findIdpByPredicate(ctx, domain->id, test);
  // Passed through unchanged so that kIdpNotFound stays exactly comparable; listing errors were
  // already wrapped by findIdpByPredicate.
  if (!idp.ok()) return idp.error();
  return Details(domain->id, *idp);
}

core::Result<IdpDetails> KPXCluster::FindIdp(const core::Context& ctx,
                                             const std::string& domain_name,
                                             const std::string& name) const {
  // The lambda captures `name` by reference; that is sound because findIdpInDomain only calls it
  // before returning.
  return findIdpInDomain(ctx, domain_name, [&](const auto& idp) { return idp.name == name; });
}

core::Result<IdpDetails> KPXCluster::FindIdpByID(const core::Context& ctx,
                                                 const std::string& domain_name,
                                                 const std::string& id) const {
  return findIdpInDomain(ctx, domain_name, [&](const auto& idp) { return idp.id == id; });
}

core::Result<IdpDetails> KPXCluster::FindIdpByIssuer(const core::Context& ctx,
                                                     const std::string& domain_name,
                                                     const std::string& issuer) const {
  return findIdpInDomain(ctx, domain_name, [&](const auto& idp) { return idp.issuer == issuer; });
}

core::Result<std::string> KPXCluster::CreateIdp(const core::Context& ctx,
                                                const IdpConfig& config) const {
  // Copied so an empty name can be replaced. A generated name is fresh on each call, so it never
  // matches an existing IdP and ensureIdp always creates a new one. Generation runs before the
  // domain lookup, so a failing random source fails before any request.
  std::string name = config.name;
  if (name.empty()) {
    auto generated = generateIdpName(ctx);
    if (!generated.ok()) return core::Wrap(generated.error(), "failed to generate IDP name");
    name = std::move(*generated);
  }
  auto domain = findDomainByName(ctx, config.domain_name);
  if (!domain.ok()) return core::Wrap(domain.error(), "failed to find domain by name");

  kpx_client::IDPParams params;
  params.name = std::move(name);
  params.issuer = config.issuer;
  params.client_id = config.client_id;
  params.client_secret = config.client_secret;
  // The issuer is taken as given: one that ends in "/" gets "//.well-known".
  params.metadata_url = config.issuer + kMetadataPath;
  params.scope = kScope;
  // A created IdP gets only the owner's domain-admin rule; on the update path ensureIdp replaces
  // this list with the IdP's current rules merged with that rule.
  params.mapping = {createDomainAdminMappingRule(domain->id, config.owner_tenant_id.String())};
  // As the tests show, a false value is left out of the request body, so updating an existing IdP
  // leaves its stored setting as it was.
  params.verify_ssl = false;
  params.request_timeout = kRequestTimeout;
  // An empty text selects the default built from DefaultClaimMappings, which the tests expect as
  // "{sub: sub,email: email,role_id: roles[].role_id,tenants: tenants[0]}"; any other text is sent
  // verbatim.
  params.claims_transformation = config.claims_transformation.empty()
                                     ? BuildClaimsTransformation(DefaultClaimMappings())
                                     : config.claims_transformation;
  params.allow_token_api_access = config.allow_token_api_access;
  return ensureIdp(ctx, domain->id, params, config.owner_tenant_id.String());
}

// Takes `params` by value because the update path replaces its mapping. The match needs both name
// and issuer: an IdP with the same name but another issuer is not touched, and a new one of the
// same name is created beside it.
core::Result<std::string> KPXCluster::ensureIdp(const core::Context& ctx,
                                                const std::string& domain_id,
                                                kpx_client::IDPParams params,
                                                const std::string& owner_tenant_id) const {
  auto existing = findIdpByPredicate(ctx, domain_id, [&](const auto& idp) {
    return idp.name == params.name && idp.issuer == params.issuer;
  });
  if (existing.ok()) {
    // The provider's rules are shared with the tenants' rule writers: they are read again
    // under its rule lock and kept, with the owner's domain-admin rule added when it is
    // missing, so that an update never drops a tenant's access.
    const auto held = kpx_client::LockIDPMapping(ctx, domain_id, existing->id);
    if (!held.ok()) return core::Wrap(held.error(), "failed to wait for the IDP's rule lock");
    // Re-read under the lock, so a rule another writer added between the listing and the lock is
    // kept.
    auto current = client_.Idp(ctx, domain_id, existing->id);
    if (!current.ok()) return core::Wrap(current.error(), "failed to get IDP details");
    // Example: current rules {tenant} become {tenant, owner}; {tenant, owner} stay as they are. A
    // tenant rule of the owner into "domain-admin" does not count as the owner rule, so {wide}
    // becomes {wide, owner}.
    Mapping mapping(domain_id, std::move(current->mapping));
    mapping.AddOwnerRule(owner_tenant_id);
    params.mapping = mapping.Rules();
    // Sent even when the rules did not change, because the credentials, scope, metadata address
    // and other settings are written too.
    auto updated = client_.UpdateIdp(ctx, domain_id, existing->id, params);
    if (!updated.ok()) return core::Wrap(updated.error(), "failed to update existing IDP");
    return updated->id;
  }
  // Any failure other than "no match", such as a listing error, stops here; nothing is created.
  if (!core::Is(existing.error(), kIdpNotFound)) {
    return core::Wrap(existing.error(), "failed to find existing IDP");
  }
  // The create path takes no lock; the new IdP carries only the owner rule set in CreateIdp.
  auto created = client_.CreateIdp(ctx, domain_id, params);
  if (!created.ok()) return core::Wrap(created.error(), "failed to create IDP");
  return created->id;
}

core::Error KPXCluster::UpdateIdpClient(const core::Context& ctx, const std::string& domain_name,
                                        const std::string& idp_id, const std::string& client_id,
                                        const core::Secret& client_secret) const {
  auto domain = findDomainByName(ctx, domain_name);
  if (!domain.ok()) return core::Wrap(domain.error(), "failed to find domain by name");
  // Only the client id and secret are set; the tests show the body also carries response_type and
  // that other stored fields, such as scope, keep their values. No rule lock is needed because the
  // rules are not sent.
  kpx_client::IDPParams params;
  params.client_id = client_id;
  params.client_secret = client_secret;
  auto updated = client_.UpdateIdp(ctx, domain->id, idp_id, params);
  if (!updated.ok()) return core::Wrap(updated.error(), "failed to update IDP credentials");
  return {};
}

core::Error KPXCluster::DeleteIdp(const core::Context& ctx, const std::string& domain_name,
                                  const std::string& idp_id) const {
  auto domain = findDomainByName(ctx, domain_name);
  if (!domain.ok()) return core::Wrap(domain.error(), "failed to find domain by name");
  return core::Wrap(client_.DeleteIdp(ctx, domain->id, idp_id), "failed to delete IDP");
}

// The order is domain lookup, lock, read, change, compare, write. The lock comes after the domain
// lookup, so a writer waiting for it has already made exactly one request. A `change` error ends
// the call after the read and before any write.
core::Error KPXCluster::withMappingMutation(
    const core::Context& ctx, const std::string& domain_name, const std::string& idp_id,
    const std::string& label, const std::function<core::Error(Mapping&)>& change) const {
  auto domain = findDomainByName(ctx, domain_name);
  if (!domain.ok()) return core::Wrap(domain.error(), "failed to find domain by name");
  // The same lock as every other writer of this provider's rules, from the read to the write.
  const auto held = kpx_client::LockIDPMapping(ctx, domain->id, idp_id);
  if (!held.ok()) return core::Wrap(held.error(), "failed to wait for the IDP's rule lock");
  auto idp = client_.Idp(ctx, domain->id, idp_id);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP details");
  // Built from a copy, because the unchanged original is needed below to tell whether anything
  // changed.
  Mapping mapping(domain->id, idp->mapping);
  // `label` makes the error read, for example, "failed to update tenant mapping: tenant ID and
  // group name must be provided".
  if (core::Error err = change(mapping)) return core::Wrap(err, "failed to update " + label);
  // Rules that already say what is wanted are not written again: a repeated call converges
  // without a write.
  if (mapping.Rules() == idp->mapping) return {};
  // Only the rules are sent, so nothing else of the IdP changes; an empty list is not sent.
  kpx_client::IDPParams params;
  params.mapping = mapping.Rules();
  auto updated = client_.UpdateIdp(ctx, domain->id, idp_id, params);
  if (!updated.ok()) return core::Wrap(updated.error(), "failed to update IDP");
  return {};
}

core::Error KPXCluster::AddTenantToGroup(const core::Context& ctx, const std::string& domain_name,
                                         const std::string& idp_id, const uuidx::UUID& tenant_id,
                                         const std::string& group_name) const {
  // The tenant/group check is in Mapping::AddTenantToGroup, so a nil tenant or empty group fails
  // after the domain lookup and the IdP read, with no write.
  return withMappingMutation(ctx, domain_name, idp_id, "tenant mapping",
                             [&](Mapping& m) { return m.AddTenantToGroup(tenant_id, group_name); });
}

core::Error KPXCluster::AddOwnerRule(const core::Context& ctx, const std::string& domain_name,
                                     const std::string& idp_id,
                                     const uuidx::UUID& owner_tenant_id) const {
  return withMappingMutation(ctx, domain_name, idp_id, "owner mapping", [&](Mapping& m) {
    // Checked inside the change, so a nil owner is reported as "failed to update owner mapping: …"
    // after one read and no write.
    if (owner_tenant_id.IsNil()) return kTenantAndGroupRequired;
    m.AddOwnerRule(owner_tenant_id.String());
    return core::Error();
  });
}

core::Result<KPXCluster> NewKPXCluster(const core::Context& ctx, const std::string& cluster_address,
                                       const std::string& username, const core::Secret& password,
                                       const app_info::AppInfo& app_info,
                                       const kpx_client::StorageClientOptions& options) {
  // Creating the client checks the address before any network use: a blank address fails here,
  // with no request made.
  auto client = kpx_client::NewKPXStorageClient(app_info, cluster_address, options);
  if (!client.ok()) return core::Wrap(client.error(), "failed to create KPX client");
  // A TLS failure also surfaces here: the tests expect the "KPX authentication failed" prefix with
  // no request recorded by the panel.
  if (core::Error err = client->Login(ctx, username, password)) {
    return core::Wrap(err, "KPX authentication failed");
  }
  return KPXCluster(std::move(*client), app_info);
}

}  // namespace idpmanager
