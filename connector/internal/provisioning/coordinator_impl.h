// The coordinator: the services that every tenant operation shares, the registration read,
// the lifecycle events, the identity-provider refresh on registration-changed and the storage
// policy of tenants. The operations themselves are methods of three thin views built per call
// (provisioning.cpp, deprovisioning.cpp, quotas.cpp).
//
//   auto c = provisioning::newCoordinator(domain);   // subscribes to registration-changed
//   ... handlers call c->ProvisionTenant(ctx, args) ...
//   c->Close();                                       // when the agent unit stops
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/database/database.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/events/events.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/identity_service.h"
#include "connector/internal/provisioning/coordinator.h"
#include "connector/internal/provisioning/domain.h"
#include "connector/internal/provisioning/kpx/quotas.h"
#include "connector/internal/provisioning/tenant_lease.h"
#include "connector/internal/provisioning/tenant_locks.h"
#include "connector/internal/provisioning/va/va_deployer.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "pkg/clients/credstore/client.h"
#include "pkg/clocking/clock.h"
#include "pkg/eventbus/subscription.h"
#include "pkg/korvane/agent_manager/agent_manager.h"

namespace provisioning {

// Replacements for tests; every absent one takes the production value.
struct Options {
  // The per-tenant appliance deployer; null: va::NewDeployer over the domain.
  std::shared_ptr<va::VADeployer> va_deployer;
  // The client of the cloud's agent manager, made when a deprovisioning needs it; null: one
  // over the domain's client builder with the registration's root token.
  std::function<core::Result<agent_manager::AgentManagerPtr>()> agent_manager;
  // Measures the operations' deadlines and the cleanup time; null: the real clock.
  clocking::Clock* clock = nullptr;
  // null: the locks of the whole process.
  TenantLocks* locks = nullptr;
  // Whose claims this coordinator's operations make; empty: this process's (ProcessOwner).
  std::string owner;
  // The term of a claim, renewed every third of it; zero: testing.tenant-lease-term when set,
  // else kDefaultLeaseTerm.
  clocking::Duration lease_term{};
};

class coordinator;

// What a provisioning made or found, filled step by step; feeds the final row update.
struct provisionedResources {
  std::string project_id;
  std::string project_name;
  std::string va_user_id;
  std::string va_user_name;
  std::string group_id, group_name;
  std::string reader_group_id, reader_group_name;
  std::string so_group_id, so_group_name;
  // What the rollback removed again (each undo that succeeded marks its own): the row must not
  // name it once the run has failed.
  database::TenantClear removed;
};

// The operations that need the registration row (its id and identity providers).
class provisioningCoordinator {
 public:
  provisioningCoordinator(coordinator& c, database::Registration registration)
      : c_(c), registration_(std::move(registration)) {}

  core::Error ProvisionTenant(const core::Context& ctx, const TenantProvisionArgs& args);
  core::Error DeprovisionTenant(const core::Context& ctx, const uuidx::UUID& tenant);
  // Replaces the tenant's appliance: the old VM deleted (or the redeploy fails) and its agents
  // unregistered before its row is marked deleted, a new service user, a new appliance.
  core::Error RedeployVA(const core::Context& ctx, const RedeployVAArgs& args);

 private:
  core::Error deleteOldVAForRedeploy(const core::Context& ctx, const uuidx::UUID& tenant,
                                     const database::Tenant& row,
                                     const std::optional<database::VADeployment>& deployment);

  struct run;  // one provisioning's arguments and what it learnt before the claim

  core::Error buildTenantResources(const core::Context& ctx, const run& r,
                                   provisionedResources& res);
  core::Error configureProject(const core::Context& ctx, const openstack::Hub& scoped, const run& r,
                               const std::string& project_id);
  core::Error createTenantGroups(const core::Context& ctx, const run& r, provisionedResources& res);
  core::Error addTenantToIDPGroups(const core::Context& ctx, const run& r,
                                   const provisionedResources& res);
  core::Error deployTenantVA(const core::Context& ctx, const run& r, provisionedResources& res);
  // Writes the ids of what exists so far to the row, so that a deprovisioning after a killed
  // run finds them.
  core::Error recordProgress(const core::Context& ctx, const uuidx::UUID& tenant,
                             const database::Tenant& fields);

  bool tenantAbsent(const core::Context& ctx, const uuidx::UUID& tenant);
  // Removes the tenant's rules from every identity provider of the registration, each tried;
  // the failures joined.
  core::Error removeTenantFromIDPGroups(const core::Context& ctx, const uuidx::UUID& tenant);
  // Deletes the tenant's service user by its stored id and by its name (derived from the
  // project, and the stored one); none left is success.
  core::Error deleteVAUsers(const core::Context& ctx, const database::Tenant& row,
                            const std::string& project_name);
  core::Error deleteAppliance(const core::Context& ctx, const database::Tenant& row,
                              const std::string& project_id, const std::string& project_name);
  core::Error unregisterAgents(const core::Context& ctx, const uuidx::UUID& tenant);
  core::Error deleteProject(const core::Context& ctx, const std::string& project_id);

  // The registration's identity providers in the order their rules are written: the global
  // one when set and not empty, then the datacenter one when set and not empty; none without
  // the global one.
  std::vector<std::string> identityProviders() const;

  coordinator& c_;
  database::Registration registration_;
};

// The quota update and the two of its steps that provisioning shares.
class quotasCoordinator {
 public:
  explicit quotasCoordinator(coordinator& c) : c_(c) {}

  core::Error UpdateTenantQuotas(const core::Context& ctx, const uuidx::UUID& tenant,
                                 const UpdateQuotasArgs& args);
  // `policy`: the tenant storage policy when the caller has resolved it already.
  core::Error update(const core::Context& ctx, const openstack::Hub& hub,
                     const std::string& project_id, const kpx::Quotas& quotas,
                     const std::optional<kpx::StoragePolicyRef>& policy = std::nullopt);
  core::Error updateInternetAccess(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id, bool enable);
  core::Error applyImageUpload(const core::Context& ctx, const openstack::Hub& hub,
                               const database::Tenant& row, std::optional<bool> image_upload);
  core::Error applyPartnerImageUpload(const core::Context& ctx, const database::Tenant& row,
                                      std::optional<bool> image_upload);

 private:
  coordinator& c_;
};

class coordinator final : public Coordinator, public std::enable_shared_from_this<coordinator> {
 public:
  coordinator(std::shared_ptr<const Domain> domain, Options opts);
  ~coordinator() override;
  coordinator(const coordinator&) = delete;
  coordinator& operator=(const coordinator&) = delete;

  core::Error DeprovisionTenant(const core::Context& ctx, const uuidx::UUID& tenant) override;
  core::Error DisableTenant(const core::Context& ctx, const uuidx::UUID& tenant) override;
  core::Error EnableTenant(const core::Context& ctx, const uuidx::UUID& tenant) override;
  core::Error HardDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) override;
  core::Error ProvisionTenant(const core::Context& ctx, const TenantProvisionArgs& args) override;
  core::Error RecoverTenant(const core::Context& ctx, const uuidx::UUID& tenant) override;
  core::Error RedeployVA(const core::Context& ctx, const RedeployVAArgs& args) override;
  core::Error SoftDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) override;
  core::Error UpdateTenantQuotas(const core::Context& ctx, const uuidx::UUID& tenant,
                                 const UpdateQuotasArgs& args) override;

  // Ends the subscription to registration-changed, so that an agent unit that stops leaves no
  // handler behind; a handler already running finishes, and refreshes still waiting for a
  // tenant's release are dropped. Later calls do nothing.
  void Close();

  // Reads the registration row: "failed to get registration for provisioning: ...".
  core::Result<provisioningCoordinator> provisioning(const core::Context& ctx);
  // Publishes `event`; a failure is only logged.
  void publishLifecycleEvent(const core::Context& ctx, const events::Event& event);
  // The registration-changed handler: rewrites the identity-provider rules of the
  // registration's tenants. Never fails: the other subscribers of the event still get it.
  core::Error onRegistrationChanged(const core::Context& ctx);
  // Rewrites the rules of the registration's live tenants; a tenant under an operation (a
  // task's or a repair pass's) is marked and refreshed as its holder lets it go
  // (refreshWhenFree).
  core::Error updateIDPMappings(const core::Context& ctx);
  // At the start of the registration's unit: marks are kept in memory only, so a refresh that
  // found a tenant busy before the process ended never reached it. Reads each identity
  // provider once and runs the refresh for the provisioned tenants that lack a rule it writes
  // (a busy one as its holder lets it go). Writes and logs nothing when no rule is stale; a
  // failure is logged (warn) and left to the next start or registration-changed event.
  void refreshStaleIDPMappings(const core::Context& ctx);
  // The storage policy of tenants: the stored default id, else the configured name.
  core::Result<kpx::StoragePolicyRef> resolveStoragePolicy(const core::Context& ctx);
  // The registration token kept in the cloud's credential store: "get credential %q: ...".
  core::Result<core::Secret> fetchRegistrationToken(const core::Context& ctx,
                                                    const std::string& credential_id);
  // The configured internet network groups, as names.
  std::vector<std::vector<std::string>> internetNetworks() const;

  const config::Config& cfg() const { return domain_->env->Config(); }
  database::Database& db() const { return *db_; }
  const logic::InfraInfo& info() const { return info_; }
  const openstack::Hub& hub() const { return *hub_; }
  const std::shared_ptr<openstack::Hub>& hubPtr() const { return hub_; }
  const webcp::API& webcp() const { return webcp_; }
  va::VADeployer& vaDeployer() const { return *va_deployer_; }
  clocking::Clock* clock() const { return clock_; }
  TenantLocks& locks() const { return *locks_; }
  const std::string& owner() const { return owner_; }
  clocking::Duration leaseTerm() const;
  core::Result<agent_manager::AgentManagerPtr> agentManager() const;

 private:
  friend std::shared_ptr<coordinator> newCoordinator(std::shared_ptr<const Domain> domain,
                                                     Options opts);

  // Runs `op` holding the tenant's lock; then carries out a refresh of the tenant's rules that
  // found it busy.
  core::Error locked(const core::Context& ctx, const uuidx::UUID& tenant,
                     const std::function<core::Error()>& op);
  // `locked` with the provisioning view, read once the lock is held. A failed read is
  // "failed to create provisioning coordinator: ..." with `no_view` set.
  core::Error lockedView(const core::Context& ctx, const uuidx::UUID& tenant,
                         const std::function<core::Error(provisioningCoordinator&)>& op,
                         bool& no_view);

  // The registration row: "failed to get registration for registration changed event: ...".
  core::Result<database::Registration> registration(const core::Context& ctx);
  // Calls `each` with every tenant row of the registration, in one transaction.
  core::Error forEachTenant(const core::Context& ctx, int64_t registration_id,
                            const std::function<void(const database::Tenant&)>& each);
  // Adds `rules` to the registration's global, then datacenter identity provider.
  core::Error writeIDPMappings(const core::Context& ctx, const database::Registration& reg,
                               const std::vector<webcpx::IDPTenantMappingArgs>& rules);
  // Marks the tenant's rules for a refresh and carries it out when the tenant is free; when an
  // operation or a repair pass holds it, its holder does as it lets the tenant go.
  void refreshWhenFree(const core::Context& ctx, const uuidx::UUID& tenant);
  // Asks the tenant's next release to carry out its marked refresh; `now_if_free`: at once
  // (on this thread) when nobody holds the tenant.
  void refreshAtRelease(const core::Context& ctx, const uuidx::UUID& tenant, bool now_if_free);
  // The marked refresh, with the tenant held; left marked for its next release when it fails.
  void refreshMarked(const core::Context& ctx, const uuidx::UUID& tenant);
  // The provisioned tenants that lack a rule on one of the registration's identity
  // providers; each provider is read once.
  core::Result<std::set<uuidx::UUID>> staleTenantMappings(const core::Context& ctx);
  // updateIDPMappings for the tenants `which` selects.
  core::Error rewriteIDPMappings(const core::Context& ctx,
                                 const std::function<bool(const database::Tenant&)>& which);
  // Writes the rules of one tenant, as the refresh of all does, when it is still live.
  core::Error refreshTenantMappings(const core::Context& ctx, const uuidx::UUID& tenant);

  std::shared_ptr<const Domain> domain_;
  std::shared_ptr<database::Database> db_;
  logic::InfraInfo info_;
  std::shared_ptr<openstack::Hub> hub_;
  webcp::API webcp_;
  std::shared_ptr<va::VADeployer> va_deployer_;
  std::shared_ptr<const credstore::Client> cred_store_;
  std::shared_ptr<eventbus::Bus> event_bus_;
  std::function<core::Result<agent_manager::AgentManagerPtr>()> agent_manager_;
  clocking::Clock* clock_;
  TenantLocks* locks_;
  std::string owner_;
  clocking::Duration lease_term_;

  std::mutex subscription_mu_;
  eventbus::Subscription subscription_;

  // Tenants whose rules a refresh found busy and left to their holder's release.
  std::mutex refresh_mu_;
  std::set<uuidx::UUID> refresh_pending_;
  std::atomic<bool> closed_{false};
};

// Builds the coordinator and subscribes it to registration-changed. Cannot fail.
std::shared_ptr<coordinator> newCoordinator(std::shared_ptr<const Domain> domain,
                                            Options opts = {});

}  // namespace provisioning
