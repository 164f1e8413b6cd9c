#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/provisioning/va/deployer.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"
#include "pkg/strx/strx.h"
#include "pkg/token/scope.h"

namespace provisioning {
namespace {

using webcpx::kAdminRolePattern;
using webcpx::kReaderRolePattern;
using webcpx::kSupportRolePattern;

// The lock of an operation is waited for with the caller's context: a task cancelled while
// another operation on its tenant runs ends without touching the tenant.
core::Error lockedRun(TenantLocks& locks, const core::Context& ctx, const uuidx::UUID& tenant,
                      const std::function<core::Error()>& op) {
  auto guard = locks.Lock(ctx, tenant);
  if (!guard.ok()) {
    return errorx::WithMessagef(guard.error(),
                                "failed to wait for the running operation on "
                                "tenant {}",
                                tenant.String());
  }
  return op();
}

}  // namespace

coordinator::coordinator(std::shared_ptr<const Domain> domain, Options opts)
    : domain_(std::move(domain)),
      db_(domain_->db),
      info_(domain_->infra_info),
      hub_(domain_->openstack),
      webcp_(domain_->webcp_api),
      va_deployer_(std::move(opts.va_deployer)),
      event_bus_(domain_->event_bus),
      agent_manager_(std::move(opts.agent_manager)),
      clock_(opts.clock != nullptr ? opts.clock : clocking::Real()),
      locks_(opts.locks != nullptr ? opts.locks : &TenantLocks::Process()),
      owner_(opts.owner.empty() ? ProcessOwner() : std::move(opts.owner)),
      lease_term_(opts.lease_term) {
  if (const auto& cloud = domain_->cloud_hub) cred_store_ = cloud->CredStore();
}

coordinator::~coordinator() { Close(); }

void coordinator::Close() {
  closed_ = true;
  std::lock_guard lock(subscription_mu_);
  subscription_.Unsubscribe();
}

std::shared_ptr<coordinator> newCoordinator(std::shared_ptr<const Domain> domain, Options opts) {
  // The deployer works with the same unit services, seen as its own domain.
  if (!opts.va_deployer) opts.va_deployer = va::NewDeployer(domain);
  auto c = std::make_shared<coordinator>(std::move(domain), std::move(opts));
  if (c->event_bus_) {
    // The handler holds the coordinator weakly: the subscription never keeps it alive, and an
    // event that arrives while it is being destroyed finds nothing to do.
    std::weak_ptr<coordinator> weak = c;
    auto sub = eventbus::Subscribe<events::EventRegistrationChanged>(
        *c->event_bus_,
        [weak](const core::Context& ctx, const events::EventRegistrationChanged&) -> core::Error {
          if (auto self = weak.lock()) return self->onRegistrationChanged(ctx);
          return {};
        });
    std::lock_guard lock(c->subscription_mu_);
    c->subscription_ = std::move(sub);
  }
  return c;
}

// A refresh that found the tenant busy runs as the operation's guard lets the tenant go
// (TenantLocks::WhenReleased), as it does at the end of a repair pass that held it.
core::Error coordinator::locked(const core::Context& ctx, const uuidx::UUID& tenant,
                                const std::function<core::Error()>& op) {
  return lockedRun(*locks_, ctx, tenant, op);
}

core::Error coordinator::lockedView(const core::Context& ctx, const uuidx::UUID& tenant,
                                    const std::function<core::Error(provisioningCoordinator&)>& op,
                                    bool& no_view) {
  return locked(ctx, tenant, [&]() -> core::Error {
    // Read with the tenant's lock held: identity providers changed while another operation
    // held the tenant are the ones this operation writes to.
    auto view = provisioning(ctx);
    if (!view.ok()) {
      no_view = true;
      return core::Wrap(view.error(), "failed to create provisioning coordinator");
    }
    return op(*view);
  });
}

core::Result<provisioningCoordinator> coordinator::provisioning(const core::Context& ctx) {
  database::Registration reg;
  core::Error err = db_->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db_->Registrations().GetByUUID(ctx, ex, info_.infra_id);
    if (!got.ok()) return got.error();
    reg = std::move(*got);
    return core::Error();
  });
  if (err) return core::Wrap(err, "failed to get registration for provisioning");
  return provisioningCoordinator(*this, std::move(reg));
}

core::Error coordinator::ProvisionTenant(const core::Context& ctx,
                                         const TenantProvisionArgs& args) {
  const uuidx::UUID& tenant = args.tenant.uuid;
  bool no_view = false;
  core::Error err = lockedView(
      ctx, tenant, [&](provisioningCoordinator& view) { return view.ProvisionTenant(ctx, args); },
      no_view);
  if (no_view) return err;
  if (err) return errorx::WithMessagef(err, "failed to provision tenant {}", tenant.String());
  publishLifecycleEvent(ctx, events::EventTenantProvisioned());
  return {};
}

core::Error coordinator::DeprovisionTenant(const core::Context& ctx, const uuidx::UUID& tenant) {
  bool no_view = false;
  core::Error err = lockedView(
      ctx, tenant,
      [&](provisioningCoordinator& view) { return view.DeprovisionTenant(ctx, tenant); }, no_view);
  if (no_view) return err;
  if (err) return errorx::WithMessagef(err, "failed to deprovision tenant {}", tenant.String());
  publishLifecycleEvent(ctx, events::EventTenantDeprovisioned());
  return {};
}

// The hard delete differs from the deprovisioning only in the task that asks for it.
core::Error coordinator::HardDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) {
  return DeprovisionTenant(ctx, tenant);
}

core::Error coordinator::UpdateTenantQuotas(const core::Context& ctx, const uuidx::UUID& tenant,
                                            const UpdateQuotasArgs& args) {
  return locked(ctx, tenant,
                [&] { return quotasCoordinator(*this).UpdateTenantQuotas(ctx, tenant, args); });
}

void coordinator::publishLifecycleEvent(const core::Context& ctx, const events::Event& event) {
  if (!event_bus_) return;
  // Each event type is published as its own record, so that subscribers find it by type.
  core::Error err;
  switch (event.Type()) {
    case events::EventType::kTenantProvisioned:
      err = event_bus_->Publish(ctx, events::EventTenantProvisioned());
      break;
    case events::EventType::kTenantDeprovisioned:
      err = event_bus_->Publish(ctx, events::EventTenantDeprovisioned());
      break;
    case events::EventType::kRegistrationChanged:
      err = event_bus_->Publish(ctx, events::EventRegistrationChanged());
      break;
  }
  if (err) {
    logcore::FromContext(ctx).Warn(
        "failed to publish tenant lifecycle event",
        {{"event", events::String(event.Type())}, logcore::NamedErr("error", err)});
  }
}

core::Error coordinator::onRegistrationChanged(const core::Context& ctx) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto view = provisioning(ctx);
  if (!view.ok()) {
    // This coordinator's registration is gone: nothing of it to refresh.
    if (core::Is(view.error(), database::kRegistrationNotFound)) return {};
    // Logged, not returned: an error would end the delivery to the other subscribers.
    log.Error("failed to update IDP mappings after registration changed event",
              {logcore::NamedErr(
                  "error", core::Wrap(view.error(), "failed to create provisioning coordinator"))});
    return {};
  }
  if (core::Error err = updateIDPMappings(ctx)) {
    log.Error("failed to update IDP mappings after registration changed event",
              {logcore::NamedErr("error", err)});
    return {};
  }
  log.Info("idp reconfigured successfully after registration changed event");
  return {};
}

core::Result<database::Registration> coordinator::registration(const core::Context& ctx) {
  database::Registration reg;
  core::Error err = db_->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db_->Registrations().GetByUUID(ctx, ex, info_.infra_id);
    if (!got.ok()) return got.error();
    reg = std::move(*got);
    return core::Error();
  });
  if (err) return core::Wrap(err, "failed to get registration for registration changed event");
  return reg;
}

namespace {

// Tenants whose rules the refresh writes: live ones that have their groups.
bool refreshedTenant(const database::Tenant& t) {
  return (t.status == database::TenantStatus::kProvisioned ||
          t.status == database::TenantStatus::kProvisioning) &&
         !t.group_name.empty();
}

void appendTenantMappings(const database::Tenant& t,
                          std::vector<webcpx::IDPTenantMappingArgs>& rules) {
  const std::string id = t.uuid.String();
  rules.push_back({id, t.group_name, kAdminRolePattern});
  rules.push_back({id, t.reader_group_name.empty() ? t.group_name + "-ro" : t.reader_group_name,
                   kReaderRolePattern});
  rules.push_back(
      {id,
       t.support_operator_group_name.empty() ? t.group_name + "-so" : t.support_operator_group_name,
       kSupportRolePattern});
}

}  // namespace

core::Error coordinator::writeIDPMappings(const core::Context& ctx,
                                          const database::Registration& reg,
                                          const std::vector<webcpx::IDPTenantMappingArgs>& rules) {
  if (core::Error e =
          webcpx::AddTenantsToIDPGroup(ctx, webcp_, info_.domain_id, *reg.idp_id, rules)) {
    return core::Wrap(e, "failed to update global IDP tenant mapping");
  }
  if (core::Error e =
          webcpx::AddTenantsToIDPGroup(ctx, webcp_, info_.domain_id, *reg.dc_idp_id, rules)) {
    return core::Wrap(e, "failed to update DC IDP tenant mapping");
  }
  return {};
}

core::Error coordinator::forEachTenant(const core::Context& ctx, int64_t registration_id,
                                       const std::function<void(const database::Tenant&)>& each) {
  return db_->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    core::Error failed;
    db_->Tenants().ListByRegistrationID(
        ctx, ex, registration_id, [&](const database::Tenant& t, const core::Error& e) {
          if (e) {
            failed = errorx::Wrapf(e, "failed to list tenants by registration ID");
            return false;
          }
          each(t);
          return true;
        });
    return failed;
  });
}

core::Error coordinator::updateIDPMappings(const core::Context& ctx) {
  return rewriteIDPMappings(ctx, refreshedTenant);
}

core::Error coordinator::rewriteIDPMappings(
    const core::Context& ctx, const std::function<bool(const database::Tenant&)>& which) {
  auto reg = registration(ctx);
  if (!reg.ok()) return reg.error();
  if (!reg->idp_id || !reg->dc_idp_id) return {};

  // A tenant under an operation of this process (a task's or a repair pass's) is left to it
  // while it runs: rewriting its rules from a listing made before a deprovisioning removed
  // them would leave rules of a deleted tenant behind. It is revisited as its holder lets it
  // go (the rules an operation wrote may be the old providers'). The others are held while
  // their rules are listed and written, so no operation on them starts in between.
  std::vector<webcpx::IDPTenantMappingArgs> rules;
  std::map<uuidx::UUID, TenantLocks::Guard> held;
  std::vector<uuidx::UUID> busy;
  core::Error err = forEachTenant(ctx, reg->id, [&](const database::Tenant& t) {
    if (!which(t)) return;
    if (auto guard = locks_->TryLock(t.uuid)) {
      held.emplace(t.uuid, std::move(*guard));
    } else {
      busy.push_back(t.uuid);
    }
  });
  // Listed again under the locks: what an operation finished meanwhile is seen as it left it.
  if (!err) {
    err = forEachTenant(ctx, reg->id, [&](const database::Tenant& t) {
      if (which(t) && held.contains(t.uuid)) appendTenantMappings(t, rules);
    });
  }
  if (err) return core::Wrap(err, "failed to list tenants for IDP mapping");
  err = writeIDPMappings(ctx, *reg, rules);
  if (!err) {
    // Written with the others: a mark left by an earlier refresh is carried out.
    std::lock_guard lock(refresh_mu_);
    for (const auto& [t, guard] : held) refresh_pending_.erase(t);
  }
  held.clear();
  for (const uuidx::UUID& t : busy) refreshWhenFree(ctx, t);
  return err;
}

void coordinator::refreshWhenFree(const core::Context& ctx, const uuidx::UUID& tenant) {
  {
    std::lock_guard lock(refresh_mu_);
    // Marked already: its refresh waits for the tenant's release, or runs now.
    if (!refresh_pending_.insert(tenant).second) return;
  }
  // The refresh may run long after the caller (a control-API request) has answered: it runs
  // on the cleanup context, with the caller's values.
  refreshAtRelease(cleanupctx::Get(ctx), tenant, /*now_if_free=*/true);
}

void coordinator::refreshAtRelease(const core::Context& ctx, const uuidx::UUID& tenant,
                                   bool now_if_free) {
  std::weak_ptr<coordinator> weak = weak_from_this();
  locks_->WhenReleased(tenant, [weak, ctx, tenant] {
    if (auto self = weak.lock()) self->refreshMarked(ctx, tenant);
  });
  // Asked before this look: a holder that lets the tenant go after it runs the refresh. Free
  // now: let go at once, which runs it here.
  if (now_if_free) {
    std::optional<TenantLocks::Guard> free = locks_->TryLock(tenant);
  }
}

void coordinator::refreshMarked(const core::Context& ctx, const uuidx::UUID& tenant) {
  if (closed_) return;  // the unit has stopped: its services are not to be used any more
  core::Error err;
  {
    auto guard = locks_->TryLock(tenant);
    if (!guard) {
      // Taken again before this ran: that holder's release carries it out.
      refreshAtRelease(ctx, tenant, /*now_if_free=*/true);
      return;
    }
    {
      std::lock_guard lock(refresh_mu_);
      if (!refresh_pending_.contains(tenant)) return;  // carried out another way
    }
    // It runs in the release of another's guard, which must not throw.
    try {
      err = refreshTenantMappings(ctx, tenant);
    } catch (...) {
      const std::exception_ptr fault = std::current_exception();
      recovery::LogPanic(logcore::FromContext(ctx), fault, recovery::StackOf(fault));
      err = core::New("panic: " + recovery::Text(fault));
    }
    if (!err) {
      std::lock_guard lock(refresh_mu_);
      refresh_pending_.erase(tenant);
    }
  }
  if (!err) return;
  // Left marked: the tenant's next release (the end of its next operation or of a pass that
  // held it) tries once more. Not at once, which would retry at the same failure in a loop.
  if (!ctx.Done().Fired()) {
    logcore::FromContext(ctx).Error(
        "failed to update IDP mappings after registration changed event",
        {{"tenant_uuid", tenant.String()}, logcore::NamedErr("error", err)});
  }
  refreshAtRelease(ctx, tenant, /*now_if_free=*/false);
}

namespace {

// The tenants a start looks at: provisioned ones with their groups. A tenant still
// "provisioning" is an interrupted run that its task, delivered again, carries on: its rules
// are that run's to write (and to undo).
bool settledTenant(const database::Tenant& t) {
  return t.status == database::TenantStatus::kProvisioned && !t.group_name.empty();
}

}  // namespace

core::Result<std::set<uuidx::UUID>> coordinator::staleTenantMappings(const core::Context& ctx) {
  std::set<uuidx::UUID> stale;
  auto reg = registration(ctx);
  if (!reg.ok()) {
    if (core::Is(reg.error(), database::kRegistrationNotFound)) return stale;
    return reg.error();
  }
  if (!reg->idp_id || !reg->dc_idp_id) return stale;
  std::vector<database::Tenant> live;
  core::Error err = forEachTenant(ctx, reg->id, [&](const database::Tenant& t) {
    if (settledTenant(t)) live.push_back(t);
  });
  if (err) return core::Wrap(err, "failed to list tenants for IDP mapping");
  if (live.empty()) return stale;
  std::set<std::string> read;
  for (const std::string& idp : {*reg->idp_id, *reg->dc_idp_id}) {
    if (idp.empty() || !read.insert(idp).second) continue;
    auto rules = webcpx::GetIDPMappingRules(ctx, webcp_, info_.domain_id, idp);
    if (!rules.ok()) return core::Wrap(rules.error(), "failed to read IDP mapping");
    for (const database::Tenant& t : live) {
      std::vector<webcpx::IDPTenantMappingArgs> wanted;
      appendTenantMappings(t, wanted);
      if (!webcpx::RulesHold(*rules, wanted)) stale.insert(t.uuid);
    }
  }
  return stale;
}

void coordinator::refreshStaleIDPMappings(const core::Context& ctx) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto stale = staleTenantMappings(ctx);
  core::Error err = stale.ok() ? core::Error() : stale.error();
  if (!err && !stale->empty()) {
    // Only those: a tenant whose rules are in place is not written again.
    err = rewriteIDPMappings(ctx, [&](const database::Tenant& t) {
      return settledTenant(t) && stale->contains(t.uuid);
    });
  }
  if (err) {
    // A stop during the check is no fault; anything else is left to the next start or
    // registration-changed event.
    if (!ctx.Done().Fired()) {
      log.Warn("failed to refresh stale IDP mappings at start", {logcore::NamedErr("error", err)});
    }
    return;
  }
  if (!stale->empty()) {
    log.Info("stale IDP mappings refreshed at start",
             {logcore::Int("tenants", static_cast<int64_t>(stale->size()))});
  }
}

core::Error coordinator::refreshTenantMappings(const core::Context& ctx,
                                               const uuidx::UUID& tenant) {
  auto reg = registration(ctx);
  if (!reg.ok()) {
    if (core::Is(reg.error(), database::kRegistrationNotFound)) return {};
    return reg.error();
  }
  if (!reg->idp_id || !reg->dc_idp_id) return {};
  std::optional<database::Tenant> row;
  core::Error err = db_->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db_->Tenants().Get(ctx, ex, tenant);
    if (got.ok()) {
      row = std::move(*got);
      return core::Error();
    }
    return core::Is(got.error(), database::kTenantNotFound) ? core::Error() : got.error();
  });
  if (err) return core::Wrap(err, "failed to get tenant for IDP mapping");
  // Deprovisioned meanwhile, or no longer live: its rules are its operations' concern.
  if (!row || row->registration_id != reg->id || !refreshedTenant(*row)) return {};
  std::vector<webcpx::IDPTenantMappingArgs> rules;
  appendTenantMappings(*row, rules);
  return writeIDPMappings(ctx, *reg, rules);
}

core::Result<kpx::StoragePolicyRef> coordinator::resolveStoragePolicy(const core::Context& ctx) {
  auto listed = webcp_.StoragePolicies().Get(ctx);
  if (!listed.ok()) return core::Wrap(listed.error(), "failed to get storage policies");
  std::vector<kpx::StoragePolicyRef> policies;
  policies.reserve(listed->items.size());
  for (const auto& p : listed->items) policies.push_back({p.data.id, p.data.name});
  // A stored id that cannot be read counts as none: the configured name still applies.
  std::string stored;
  const core::Error read = db_->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto id = db_->ZarnVeltConfigStore().GetDefaultStoragePolicyID(ctx, ex);
    if (!id.ok()) return id.error();
    stored = *id;
    return core::Error();
  });
  ignoring::Drop(read, "a stored id that cannot be read counts as none");
  return kpx::ResolveDefaultStoragePolicy(policies, stored, cfg().registration.storage_policy_name);
}

core::Result<core::Secret> coordinator::fetchRegistrationToken(const core::Context& ctx,
                                                               const std::string& credential_id) {
  if (!cred_store_) return core::New("no credential store");
  auto cred = cred_store_->GetCredential(ctx, credential_id);
  if (!cred.ok()) {
    return errorx::WithMessagef(cred.error(), "get credential {}", strx::Quote(credential_id));
  }
  return cred->Data().secret;
}

std::vector<std::vector<std::string>> coordinator::internetNetworks() const {
  std::vector<std::vector<std::string>> groups;
  for (const auto& g : cfg().project.internet_networks.any) {
    std::vector<std::string> names;
    for (const auto& n : g.networks) names.push_back(n.name);
    groups.push_back(std::move(names));
  }
  return groups;
}

clocking::Duration coordinator::leaseTerm() const {
  if (lease_term_ > clocking::Duration::zero()) return lease_term_;
  const clocking::Duration configured = cfg().testing.tenant_lease_term;
  if (configured > clocking::Duration::zero()) return configured;
  return kDefaultLeaseTerm;
}

core::Result<agent_manager::AgentManagerPtr> coordinator::agentManager() const {
  if (agent_manager_) return agent_manager_();
  const std::shared_ptr<cloud::Hub>& cloud = domain_->cloud_hub;
  if (!cloud) return core::New("no cloud hub");
  // The registration's root token, as the appliance deployer's own agent client uses.
  httpc::Client http =
      domain_->hcb.WithAuthMiddleware(mwauth::New(cloud->Auth()(token::RootScope()))).Build();
  return agent_manager::NewHTTPClient(info_.datacenter_url,
                                      http_client::NewFromHTTPClient(std::move(http)));
}

}  // namespace provisioning
