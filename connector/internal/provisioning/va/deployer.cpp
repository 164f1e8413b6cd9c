/*
 * Deploys and deletes the one appliance VM of a tenant, keeping the state in a deployment row.
 * DeployVA gets or creates the row and returns a deployed row as it is. Otherwise it lists the
 * agents that already exist, removes VMs left by earlier runs, runs the deployment, waits for the
 * new agent and marks the row deployed. Any failure after the row is read goes through failed,
 * which deletes what the run made, unregisters its agents and marks the row failed. Run carries
 * what that undo needs. DeleteVA deletes VMs by recorded id and by name, then marks the row
 * deleted.
 */
#include "connector/internal/provisioning/va/deployer.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "connector/internal/database/sentinels.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/identity_catalog.h"
#include "connector/internal/openstack/sdi/network_networks.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/provisioning/va/deployment_id.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "connector/pkg/va/vadeploy/deploy.h"
#include "connector/pkg/va/vavm/resolve.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/http/httpc/mwlogf/mwlogf.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"
#include "pkg/token/scope.h"

namespace va {
namespace {

using database::VADeploymentStatus;

// The error code returned when no configured network group is fully visible.
const zvcerr::ZarnVeltConnectorError kRequiredNetworksInaccessible("RequiredNetworksInaccessible");

// How long the new appliance's agent has to come online.
constexpr auto kAgentWait = std::chrono::seconds(600);

// Every run for a tenant uses this one name, which is why leftover VMs and VMs whose create answer
// was lost are found by listing servers under it.
std::string vmName(const uuidx::UUID& tenant) { return "zv-va-" + tenant.String(); }

// `err` with the code SuitableEndpointNotFound when the catalog lacks the service.
core::Error withErrorCode(const core::Error& err) {
  // Matched on the error's text, so only that wording gets the code; any other error is returned
  // unchanged.
  if (err && err.text().find("No suitable endpoint") != std::string::npos) {
    return zvcerr::ZarnVeltConnectorError::Wrap(kpx::kSuitableEndpointNotFound, err);
  }
  return err;
}

std::string trimV3(std::string url) {
  constexpr std::string_view kSuffix = "/v3";
  // An endpoint ending in "/v3" loses those three characters; one ending in "/v3/" or with no such
  // suffix is left as it is.
  if (url.size() >= kSuffix.size() &&
      url.compare(url.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    url.erase(url.size() - kSuffix.size());
  }
  return url;
}

}  // namespace

// What one DeployVA call knows about the VMs it made, for its failure handling.
struct Deployer::Run {
  uuidx::UUID deployment_id;
  uuidx::UUID tenant_uuid;
  std::string personal_tenant_id;
  std::string vm_name;
  // The VM id the row held before this deployment (a leftover of an earlier one).
  std::string previous_vm_id;
  // The VM the compute service said it made, as soon as it said so.
  std::mutex mu;
  // Written under mu by recordCreatedVM and at the end of deploy, and read under mu by
  // deleteCreatedVMs. It stays empty until the compute service names a VM.
  std::string created_vm_id;
  // The deployment run was started: a VM by the tenant's name may be this run's even when
  // the create's answer never arrived.
  bool run_started = false;
  // Holds only the host name when there is no personal tenant; otherwise newAgentQuery replaces it
  // before anything is made.
  AgentQuery agents;
};

core::Result<database::VADeployment> Deployer::DeployVA(const core::Context& ctx,
                                                        const DeployArgs& args) {
  const logcore::Logger log = logcore::FromContext(ctx);
  std::shared_ptr<database::Database> db = domain_->db;
  const logic::InfraInfo& info = domain_->infra_info;
  Run run;
  run.deployment_id = makeDeploymentID(info.infra_id, args.TenantUUID);
  run.tenant_uuid = args.TenantUUID;
  run.personal_tenant_id = args.VAPersonalTenantIDStr;
  run.vm_name = vmName(args.TenantUUID);
  const std::string deployment_id = run.deployment_id.String();
  const std::string tenant = args.TenantUUID.String();
  log.Info("prepare for appliance deployment",
           {logcore::Str("tenant-uuid", tenant), logcore::Str("deployment-id", deployment_id),
            logcore::Str("kpx-project-id", args.KPXProjectID)});

  database::VADeployment row;
  // The get and the create share one transaction, so a row is created only when the read found
  // none. Any other read error stops the run before failed could touch a row.
  core::Error err = db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db->VADeployments().Get(ctx, ex, run.deployment_id);
    if (got.ok()) {
      row = *got;
      return core::Error();
    }
    if (!core::Is(got.error(), database::kVADeploymentNotFound)) return got.error();
    database::VADeployment fresh;
    fresh.id = run.deployment_id;
    fresh.tenant_uuid = args.TenantUUID;
    fresh.status = VADeploymentStatus::kDeploying;
    auto made = db->VADeployments().Create(ctx, ex, fresh);
    if (!made.ok()) return made.error();
    row = *made;
    return core::Error();
  });
  if (err) return errorx::WithMessagef(err, "get or create appliance deployment");

  // A deployed row ends the call with no work, so a task delivered again returns the same row.
  if (row.status == VADeploymentStatus::kDeployed) {
    log.Info("appliance is already deployed for tenant",
             {logcore::Str("tenant-uuid", tenant), logcore::Str("deployment-id", deployment_id)});
    return row;
  }
  // Only deploying, failed and deleted rows are deployed again. Any other status returns an error
  // without going through failed, so the row is left as it is.
  if (row.status != VADeploymentStatus::kDeploying && row.status != VADeploymentStatus::kFailed &&
      row.status != VADeploymentStatus::kDeleted) {
    return errorx::Errorf("unexpected appliance deployment status: {}", row.status.str());
  }
  // A VM id still on the row belongs to an earlier run; removeLeftoverVMs deletes it before
  // anything new is made.
  run.previous_vm_id = row.kpx_vm_id.value_or("");

  // The agents listed before anything is made belong to older appliances of the tenant.
  run.agents.host_name = run.vm_name;
  if (!run.personal_tenant_id.empty()) {
    // Without the agent manager the new appliance could never be confirmed: nothing is made.
    auto agents = newAgentQuery(ctx, run.personal_tenant_id, run.vm_name);
    if (!agents.ok())
      return failed(ctx, run,
                    errorx::WithMessagef(agents.error(), "agent registration check failed"));
    run.agents = std::move(*agents);
  }

  vadeploy::Result result;
  // deploy fills result only on success; on failure, failed looks for this run's VM by id and by
  // name.
  if (core::Error err = deploy(ctx, args, run, result)) return failed(ctx, run, err);

  // The agent wait gets its own 600-second limit inside ctx, on the deployment's clock. cancel is
  // called right after the wait, whatever it returned.
  auto wait = clocking::WithTimeout(ctx, kAgentWait, domain_->hcb.clock());
  err = check_agent_registration_fn_(wait.ctx, run.personal_tenant_id, run.agents);
  wait.cancel();
  // A wait that times out fails the whole deployment, so the VM that came up is deleted and its
  // new agents are unregistered.
  if (err) return failed(ctx, run, errorx::WithMessagef(err, "agent registration check failed"));

  database::VADeployment done;
  done.status = VADeploymentStatus::kDeployed;
  done.kpx_vm_id = result.VMID;
  done.va_build_version = result.ImageVersion.String();
  err = db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto updated = db->VADeployments().Update(ctx, ex, run.deployment_id, done);
    if (!updated.ok()) return updated.error();
    row = *updated;
    return core::Error();
  });
  if (err) {
    // A failed final write is handled like any other failure: the running VM is deleted and the
    // row is marked failed.
    return failed(
        ctx, run,
        errorx::WithMessagef(err, "failed to update appliance deployment status to deployed"));
  }
  log.Info("appliance deployed",
           {logcore::Str("deployment-id", deployment_id), logcore::Str("tenant-uuid", tenant),
            logcore::Str("kpx-vm-id", result.VMID),
            logcore::Str("build-version", result.ImageVersion.String())});
  return row;
}

core::Error Deployer::deploy(const core::Context& ctx, const DeployArgs& args, Run& run,
                             vadeploy::Result& result) {
  const logic::InfraInfo& info = domain_->infra_info;
  // Read before the scoped session opens. On a read error this falls back to the infrastructure's
  // own datacenter URL alone.
  const std::vector<std::string> dc_urls = collectDatacenterURLs(ctx);
  logcore::FromContext(ctx).Info("deploying appliance",
                                 {logcore::Str("tenant-uuid", args.TenantUUID.String())});
  sdi::Scope scope;
  scope.project_id = info.va_project_id;
  // Everything that needs the cloud runs in one session scoped to the appliance project, and the
  // lambda's error becomes deploy's error.
  core::Error err = openstack::WithScoped(
      ctx, *domain_->openstack, scope,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) -> core::Error {
        auto endpoint = scoped->Keystone().FindEndpoint(ctx, "identity", "public");
        if (!endpoint.ok()) {
          return errorx::WithMessagef(endpoint.error(), "failed to find public identity endpoint");
        }
        auto flavor = resolveFlavorID(ctx, *scoped);
        if (!flavor.ok()) return flavor.error();
        auto networks = resolveNetworkIDs(ctx, *scoped);
        if (!networks.ok()) return networks.error();
        // Leftovers go only after the endpoint, flavor and networks resolve, so a run that cannot
        // deploy removes nothing.
        if (core::Error err = removeLeftoverVMs(ctx, *scoped, run)) return err;

        const config::Config& cfg = domain_->env->Config();
        const httpcx::ClientBuilder hcb = domain_->hcb;
        mwlogf::Options image_logging;
        image_logging.level = mwlogf::LoggingLevel(logcore::Level::kDebug);

        vadeploy::Config dc;
        dc.Hub = scoped;
        dc.HTTPClient = hcb.Build();
        // Same builder as the client above, but with its logging set to debug level for the image
        // traffic.
        dc.ImageHTTPClient = hcb.WithLoggingOptions(image_logging).Build();
        dc.DatacenterURL = info.datacenter_url;
        dc.AllDatacenterURLs = dc_urls;
        dc.BuildStorageSource = cfg.va_deployment.build_storage_source;
        dc.BuildStorageBranch = cfg.va_deployment.build_storage_branch;
        dc.BuildStorageBuild = cfg.va_deployment.build_storage_build;
        dc.BuildStorageReleasedHost = cfg.va_deployment.GetBuildStorageReleasedHost();
        dc.BuildStorageBuildsHost = cfg.va_deployment.GetBuildStorageBuildsHost();
        dc.Appliance.RootPassword = cfg.va_deployment.root_password;
        dc.Appliance.EnableSSHD = cfg.va_deployment.enable_sshd;
        dc.Appliance.EnableFIPS = cfg.va_deployment.enable_fips;
        // The identity endpoint with its trailing "/v3" cut, the domain, the service user and the
        // tenant's project within that domain.
        dc.Appliance.KPX = {trimV3(endpoint->url),
                            info.domain_name,
                            args.VAUserName,
                            args.VAUserPassword,
                            {info.domain_name, args.KPXProjectName}};
        dc.Appliance.Registration = {args.RegistrationToken, info.datacenter_url};
        dc.Name = run.vm_name;
        dc.FlavorID = *flavor;
        dc.NetworkIDs = *networks;
        dc.VolumeType = args.StoragePolicyName;
        dc.NewActivity = args.NewActivity;
        dc.ProjectID = info.va_project_id;
        // The shared upload logs in on its own: this run's scoped login ends with it, while
        // the upload may go on for other tenants.
        dc.UploadImages = [hub = domain_->openstack, project = info.va_project_id](
                              const core::Context& ctx) -> core::Result<vaimg::OwnedImages> {
          sdi::Scope upload_scope;
          upload_scope.project_id = project;
          auto own = hub->Scoped(ctx, upload_scope);
          if (!own.ok()) return own.error();
          // The images come back with a function that closes the session opened just above.
          return vaimg::OwnedImages{vaimg::GlanceImagesOf(own->hub->Glance().Images()),
                                    [own = *own] { own.close(); }};
        };
        dc.Clock = hcb.clock();
        // Records the VM in run and in the row as soon as the compute service answers, so a run
        // that dies later still finds its VM.
        dc.OnVMCreated = [this, &run, &ctx](const std::string& vm_id) {
          recordCreatedVM(ctx, run, vm_id);
        };
        {
          // Set under mu just before the run. From here on, deleteCreatedVMs also looks for VMs by
          // name, because a create may have been sent whose answer never came.
          std::lock_guard l(run.mu);
          run.run_started = true;
        }
        auto res = deploy_func_(ctx, dc);
        if (!res.ok()) return res.error();
        result = *res;
        std::lock_guard l(run.mu);
        // The final VM id overwrites whatever the callback wrote, under the same mutex.
        run.created_vm_id = result.VMID;
        return core::Error();
      });
  // The message repeats the cause's text, and the cause is kept so that checks on it still work.
  if (err) return core::WithCause("failed to deploy appliance: " + err.text(), err);
  return {};
}

void Deployer::recordCreatedVM(const core::Context& ctx, Run& run, const std::string& vm_id) {
  {
    std::lock_guard l(run.mu);
    run.created_vm_id = vm_id;
  }
  // Written at once, also when the task is being cancelled, so that a deployment that dies
  // from here on still names its VM.
  const core::Context cctx = cleanupctx::Get(ctx);
  std::shared_ptr<database::Database> db = domain_->db;
  database::VADeployment fields;
  fields.kpx_vm_id = vm_id;
  // Only kpx_vm_id is set in fields. A failed write is logged and the run goes on; the id also
  // stays in run for this process's own undo.
  core::Error err = db->WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
    return db->VADeployments().Update(ctx, ex, run.deployment_id, fields).error();
  });
  if (err) {
    logcore::FromContext(ctx).Warn("failed to record the appliance VM",
                                   {logcore::Str("vm-id", vm_id), logcore::Err(err)});
  }
}

core::Error Deployer::removeLeftoverVMs(const core::Context& ctx, const openstack::Hub& scoped,
                                        Run& run) {
  std::vector<std::string> ids;
  // The row's id goes first. The listing by name then adds VMs that no row recorded, each id only
  // once.
  if (!run.previous_vm_id.empty()) ids.push_back(run.previous_vm_id);
  sdi::ServerListOpts opts;
  opts.name = run.vm_name;
  auto servers = scoped.Nova().Servers().List(ctx, opts);
  if (!servers.ok()) {
    return errorx::WithMessagef(servers.error(), "list appliance VMs named {}",
                                strx::Quote(run.vm_name));
  }
  for (const sdi::Server& s : *servers) {
    // The service matches the name as a pattern; only the tenant's own name counts.
    if (s.name == run.vm_name && std::find(ids.begin(), ids.end(), s.id) == ids.end()) {
      ids.push_back(s.id);
    }
  }
  bool replaced = false;
  for (const std::string& id : ids) {
    logcore::FromContext(ctx).Info("removing appliance VM left by an earlier deployment",
                                   {logcore::Str("vm-id", id)});
    core::Error err = delete_func_(ctx, scoped, id);
    // A VM that is already gone does not stop the run, but it does not count as replaced. Any
    // other delete error stops the run before anything new is made.
    if (err && !kpx::IsNotFound(err)) {
      return errorx::WithMessagef(err, "delete earlier appliance VM {}", id);
    }
    // True once at least one delete in this loop succeeded.
    replaced = replaced || !err;
  }
  // Agents are unregistered only when this call actually deleted a VM.
  if (replaced) unregisterReplacedAgents(ctx, run);
  return {};
}

void Deployer::unregisterReplacedAgents(const core::Context& ctx, const Run& run) {
  if (run.personal_tenant_id.empty()) return;
  const logcore::Logger log = logcore::FromContext(ctx);
  auto am = agents_fn_();
  // Failures here are only logged. A stale agent that stays listed is still excluded from the wait
  // by known_before, when the earlier listing succeeded.
  if (!am.ok()) {
    log.Warn(
        "failed to list the agents of a replaced appliance",
        {logcore::Str("personal-tenant-id", run.personal_tenant_id), logcore::Err(am.error())});
    return;
  }
  auto listed = (*am)->ListAgents(ctx, tenantFilter(run.personal_tenant_id));
  if (!listed.ok()) {
    log.Warn(
        "failed to list the agents of a replaced appliance",
        {logcore::Str("personal-tenant-id", run.personal_tenant_id), logcore::Err(listed.error())});
    return;
  }
  // No appliance VM of the tenant exists now and the new one is not made yet: every agent
  // of its host name is one of the VMs just removed.
  std::vector<uuidx::UUID> ids;
  for (const agent_manager::Agent& a : *listed) {
    // Matched by sameHost alone, so capitalised or domain-qualified names count as well.
    if (sameHost(a.host_name, run.vm_name)) ids.push_back(a.id);
  }
  if (ids.empty()) return;
  log.Info("unregistering the agents of a replaced appliance",
           {logcore::Str("personal-tenant-id", run.personal_tenant_id),
            logcore::Int("count", static_cast<int64_t>(ids.size()))});
  // One call covers all of them; a failure is logged and the deployment goes on.
  if (core::Error err = (*am)->DeleteAgents(ctx, ids, /*unregister=*/true, /*force=*/true)) {
    log.Warn("failed to unregister the agents of a replaced appliance",
             {logcore::Str("personal-tenant-id", run.personal_tenant_id), logcore::Err(err)});
  }
}

void Deployer::deleteCreatedVMs(const core::Context& ctx, Run& run) {
  std::string vm_id;
  bool started = false;
  {
    std::lock_guard l(run.mu);
    vm_id = run.created_vm_id;
    started = run.run_started;
  }
  // A failure before run_started, while resolving or removing leftovers, deletes nothing here: any
  // VM of the tenant's name is then an earlier run's.
  if (!started) return;
  const logcore::Logger log = logcore::FromContext(ctx);
  sdi::Scope scope;
  scope.project_id = domain_->infra_info.va_project_id;
  // failed passes the cleanup context as ctx, so the lookup and deletes still run after the task
  // was cancelled.
  core::Error err = openstack::WithScoped(
      ctx, *domain_->openstack, scope,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
        std::vector<std::string> ids;
        if (!vm_id.empty()) ids.push_back(vm_id);
        // A create whose answer was lost leaves a VM that nobody wrote down: the earlier ones
        // were removed before this run, so any VM of the tenant's name now is this run's.
        sdi::ServerListOpts opts;
        opts.name = run.vm_name;
        auto servers = scoped->Nova().Servers().List(ctx, opts);
        // A failed listing still lets the recorded id be deleted.
        if (servers.ok()) {
          for (const sdi::Server& s : *servers) {
            if (s.name == run.vm_name && std::find(ids.begin(), ids.end(), s.id) == ids.end()) {
              ids.push_back(s.id);
            }
          }
        } else {
          log.Warn("failed to look for the appliance VM after deployment failure",
                   {logcore::Str("vm-name", run.vm_name), logcore::Err(servers.error())});
        }
        for (const std::string& id : ids) {
          log.Info("cleaning up VM after deployment failure", {logcore::Str("vm-id", id)});
          core::Error err = delete_func_(ctx, *scoped, id);
          // Each id is tried even after an earlier delete failed; not-found counts as done.
          if (err && !kpx::IsNotFound(err)) {
            log.Error("failed to clean up VM after deployment failure",
                      {logcore::Str("vm-id", id), logcore::Err(err)});
          }
        }
        // Errors are logged inside, so only a failure to open the scoped session reaches the log
        // below.
        return core::Error();
      });
  if (err) {
    // vm_id is empty here when the create's answer never came.
    log.Error("failed to clean up VM after deployment failure",
              {logcore::Str("vm-id", vm_id), logcore::Err(err)});
  }
}

core::Error Deployer::failed(const core::Context& ctx, Run& run, core::Error err) {
  // Undo and the final write run in the cleanup context: the task's own context may have
  // ended, which is often why the deployment failed.
  const core::Context cctx = cleanupctx::Get(ctx);
  // VMs are deleted before agents are unregistered and before the row is written. Both undo steps
  // return nothing, so the status write is always tried.
  deleteCreatedVMs(cctx, run);
  // run.agents excludes agents listed before the run and those dated earlier than its start less
  // the skew; only the rest are unregistered.
  cleanup_hjq_agent_fn_(cctx, run.personal_tenant_id, run.agents);
  std::shared_ptr<database::Database> db = domain_->db;
  database::VADeployment fields;
  fields.status = VADeploymentStatus::kFailed;
  // The row keeps the run's error text, not that of the undo.
  fields.error_message = err.text();
  core::Error update = db->WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
    return db->VADeployments().Update(ctx, ex, run.deployment_id, fields).error();
  });
  if (update) {
    // Both errors come back joined, so the caller sees the run's cause as well as the lost status
    // write.
    return core::Join({err, errorx::WithMessagef(
                                update, "failed to update appliance deployment status to failed")});
  }
  // The run's error comes back unchanged, so checks on its kind still work.
  return err;
}

core::Result<std::string> Deployer::resolveFlavorID(const core::Context& ctx,
                                                    const openstack::Hub& scoped) {
  std::shared_ptr<database::Database> db = domain_->db;
  std::string stored;
  const core::Error read = db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db->ZarnVeltConfigStore().GetVAFlavorID(ctx, ex);
    if (got.ok()) stored = *got;
    // A read error counts as nothing stored: the flavor is then resolved on the cluster.
    return core::Error();
  });
  ignoring::Drop(read, "a read error counts as nothing stored");
  // A stored flavor id wins over the configured flavor; an empty stored value counts as none.
  if (!stored.empty()) return stored;
  auto id = vavm::ResolveFlavorID(ctx, scoped, domain_->env->Config().va_deployment.flavor);
  if (!id.ok()) return errorx::WithMessagef(id.error(), "resolve VA flavor");
  return id;
}

core::Result<std::vector<std::string>> Deployer::resolveNetworkIDs(const core::Context& ctx,
                                                                   const openstack::Hub& scoped) {
  std::shared_ptr<database::Database> db = domain_->db;
  std::vector<std::string> stored;
  const core::Error read = db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db->ZarnVeltConfigStore().GetVANetworkIDs(ctx, ex);
    if (got.ok()) stored = *got;
    // A read error counts as nothing stored: the networks are then resolved on the cluster.
    return core::Error();
  });
  ignoring::Drop(read, "a read error counts as nothing stored");
  // Stored ids win. Otherwise names come from the first fully visible group and are turned into
  // ids on the scoped session.
  if (!stored.empty()) return stored;
  // Uses the domain's own network service, not the scoped session passed in.
  auto names = resolveNetworks(ctx);
  if (!names.ok()) return errorx::WithMessagef(names.error(), "resolve VA networks");
  auto ids = vavm::ResolveNetworkIDs(ctx, scoped, *names);
  if (!ids.ok()) return errorx::WithMessagef(ids.error(), "resolve VA network IDs");
  return ids;
}

core::Result<std::vector<std::string>> Deployer::resolveNetworks(const core::Context& ctx) {
  const logcore::Logger log = logcore::FromContext(ctx);
  sdi::NetworkService neutron = domain_->openstack->Neutron();
  const auto& groups = domain_->env->Config().va_deployment.networks.any;
  // Groups are tried in configured order, and the first whose every network lists at least one
  // match is chosen. With groups [a, b] and [c], if b lists nothing, group 0 is skipped and [c] is
  // returned once c is found.
  for (size_t index = 0; index < groups.size(); ++index) {
    std::vector<std::string> names;
    bool all = true;
    for (const config::VANetworkRef& ref : groups[index].networks) {
      // Only whether the listing is empty is looked at; the configured name, not a network id, is
      // kept.
      auto nets = neutron.Networks().List(ctx, {.name = ref.name});
      if (!nets.ok()) {
        // A listing error ends the search at once rather than skipping the group; a missing
        // catalog endpoint gets its code through withErrorCode.
        return withErrorCode(
            errorx::WithMessagef(nets.error(), "list networks matching {}", strx::Quote(ref.name)));
      }
      if (nets->empty()) {
        log.Info("network not accessible, skipping group",
                 {logcore::Str("network-name", ref.name),
                  logcore::Int("group-index", static_cast<int64_t>(index))});
        all = false;
        break;
      }
      names.push_back(ref.name);
    }
    if (all) {
      log.Info("selected VA network group",
               {logcore::Int("group-index", static_cast<int64_t>(index)),
                logcore::Strs("networks", names)});
      return names;
    }
  }
  // Also reached when no groups are configured.
  return zvcerr::ZarnVeltConnectorError::Wrap(
      kRequiredNetworksInaccessible,
      core::New("no candidate network group has all required networks accessible"));
}

std::vector<std::string> Deployer::collectDatacenterURLs(const core::Context& ctx) {
  std::shared_ptr<database::Database> db = domain_->db;
  std::vector<std::string> urls;
  core::Error err = db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto regs = db->Registrations().List(ctx, ex);
    if (!regs.ok()) return regs.error();
    for (const database::Registration& r : *regs) {
      // Each registration's datacenter URL once, in listing order; no registrations gives an empty
      // list.
      if (std::find(urls.begin(), urls.end(), r.datacenter_url) == urls.end()) {
        urls.push_back(r.datacenter_url);
      }
    }
    return core::Error();
  });
  if (err) {
    logcore::FromContext(ctx).Warn("failed to list registrations for image cache cleanup scope",
                                   {logcore::Err(err)});
    // A read error falls back to this infrastructure's own URL, so the list is not empty then.
    return {domain_->infra_info.datacenter_url};
  }
  return urls;
}

core::Result<AgentQuery> Deployer::newAgentQuery(const core::Context& ctx,
                                                 const std::string& personal_tenant_id,
                                                 const std::string& vm_name) {
  AgentQuery q;
  q.host_name = vm_name;
  // Taken before the listing, on the same clock the agent wait uses.
  q.since = domain_->hcb.clock()->Now();
  auto am = agents_fn_();
  // Only a failure to build the client fails the query, and with it the deployment before anything
  // is made.
  if (!am.ok()) return am.error();
  auto listed = (*am)->ListAgents(ctx, tenantFilter(personal_tenant_id));
  if (!listed.ok()) {
    logcore::FromContext(ctx).Warn(
        "failed to list the agents of older appliances",
        {logcore::Str("personal-tenant-id", personal_tenant_id), logcore::Err(listed.error())});
    // The query still carries the host and start time, so older agents are then told apart only by
    // their registration date.
    return q;
  }
  for (const agent_manager::Agent& a : *listed) q.known_before.insert(a.id);
  return q;
}

core::Error Deployer::DeleteVA(const core::Context& ctx, const DeleteArgs& args) {
  const logcore::Logger log = logcore::FromContext(ctx);
  const std::string deployment_id = args.DeploymentID.String();
  log.Info("delete appliance",
           {logcore::Str("deployment-id", deployment_id), logcore::Str("vm-id", args.KPXVMID)});
  // Derived from the tenant as in DeployVA, so both find the same VMs by name.
  const std::string name = vmName(args.TenantUUID);
  sdi::Scope scope;
  scope.project_id = domain_->infra_info.va_project_id;
  core::Error err = openstack::WithScoped(
      ctx, *domain_->openstack, scope,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) -> core::Error {
        // The row may lack the VM (a deployment that died before writing it down): the
        // tenant's VM is also found by its name.
        std::vector<std::string> ids;
        if (!args.KPXVMID.empty()) ids.push_back(args.KPXVMID);
        sdi::ServerListOpts opts;
        opts.name = name;
        auto servers = scoped->Nova().Servers().List(ctx, opts);
        if (!servers.ok()) {
          // A failed listing stops the deletion before any VM is touched, and the row stays as it
          // is.
          return errorx::WithMessagef(servers.error(), "appliance deletion failed");
        }
        for (const sdi::Server& s : *servers) {
          if (s.name == name && std::find(ids.begin(), ids.end(), s.id) == ids.end()) {
            ids.push_back(s.id);
          }
        }
        for (const std::string& id : ids) {
          core::Error err = delete_func_(ctx, *scoped, id);
          // Gone already: nothing to delete.
          if (err && !kpx::IsNotFound(err)) {
            return errorx::WithMessagef(err, "appliance deletion failed");
          }
        }
        // The row is marked deleted only after each VM found was deleted or was already gone. No
        // agents are unregistered on this path.
        std::shared_ptr<database::Database> db = domain_->db;
        database::VADeployment fields;
        fields.status = VADeploymentStatus::kDeleted;
        core::Error err = db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
          return db->VADeployments().Update(ctx, ex, args.DeploymentID, fields).error();
        });
        if (err) {
          return core::WithCause(
              "failed to update appliance deployment status to deleted: " + err.text(), err);
        }
        return core::Error();
      });
  if (err) return err;
  log.Info("appliance deleted", {logcore::Str("deployment-id", deployment_id)});
  return {};
}

std::shared_ptr<Deployer> NewDeployer(std::shared_ptr<const Domain> domain) {
  auto d = std::shared_ptr<Deployer>(new Deployer());
  d->domain_ = std::move(domain);
  d->deploy_func_ = vadeploy::Deploy;
  d->delete_func_ = vadeploy::Delete;
  // The deployer owns these functions, so they may reach it by a plain pointer.
  Deployer* self = d.get();
  // Builds a new agent manager client on each call, authenticated through the cloud hub at root
  // scope. Without a hub the call fails.
  d->agents_fn_ = [self]() -> core::Result<agent_manager::AgentManagerPtr> {
    const Domain& dom = *self->domain_;
    if (!dom.cloud_hub) return core::New("no cloud hub to reach the agent manager");
    httpc::Client http =
        dom.hcb.WithAuthMiddleware(mwauth::New(dom.cloud_hub->Auth()(token::RootScope()))).Build();
    return agent_manager::NewHTTPClient(dom.infra_info.datacenter_url,
                                        http_client::NewFromHTTPClient(std::move(http)));
  };
  d->check_agent_registration_fn_ = [self](const core::Context& ctx, const std::string& tenant_id,
                                           const AgentQuery& query) -> core::Error {
    // An empty personal tenant skips the wait with only a warning, so such a deployment is marked
    // deployed without any agent check.
    if (tenant_id.empty()) {
      logcore::FromContext(ctx).Warn(
          "skipping agent registration check: personal tenant ID not provided");
      return {};
    }
    auto am = self->agents_fn_();
    if (!am.ok()) return am.error();
    return checkAgentRegistration(ctx, **am, tenant_id, query, self->domain_->hcb.clock());
  };
  d->cleanup_hjq_agent_fn_ = [self](const core::Context& ctx, const std::string& tenant_id,
                                    const AgentQuery& query) {
    // Follows the check: with no tenant there is nothing to do, and an unreachable agent manager
    // is logged while the undo goes on.
    if (tenant_id.empty()) return;
    auto am = self->agents_fn_();
    if (!am.ok()) {
      logcore::FromContext(ctx).Warn(
          "failed to reach the agent manager for cleanup",
          {logcore::Str("personal-tenant-id", tenant_id), logcore::Err(am.error())});
      return;
    }
    cleanupHJQAgent(ctx, **am, tenant_id, query);
  };
  return d;
}

}  // namespace va
