/*
 * Turns a DeployConfig into a running appliance server. Deploy checks the flavor and networks,
 * builds the cloud-init user data, and then runs createServer inside an emulated progress estimate
 * that feeds the caller's sink. createServer sends a boot-from-volume create request through
 * CreateAndWait, with a clean-up that deletes a server that failed to come up and an optional hook
 * that passes the id out early. withErrorCode tags failed creates with a connector code chosen
 * from the error text, and Delete forwards to the compute service.
 */
#include "connector/pkg/va/vavm/deploy.h"

#include <memory>
#include <string_view>

#include "connector/internal/openstack/sdi/compute_block_devices.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/progress/estimatedprogress/estimatedprogress.h"
#include "virtual-appliance-deployer/deployment/kpx/cloud_init.h"

namespace vavm {
namespace {

// Connector codes that withErrorCode picks by matching the error text.
const zvcerr::ZarnVeltConnectorError kDomainVolumeSizeQuotaExceeded(
    "DomainVolumeSizeQuotaExceeded");
const zvcerr::ZarnVeltConnectorError kVolumeSizeQuotaExceeded("VolumeSizeQuotaExceeded");
const zvcerr::ZarnVeltConnectorError kRamQuotaExceeded("RamQuotaExceeded");

// Maps the appliance fields onto the cloud-init builder's arguments; the agent registration is
// always marked as a cloud one and uses kBranding.
core::Result<core::Secret> buildUserData(const DeployConfig& cfg) {
  const ApplianceConfig& a = cfg.Appliance;
  return kpx::ConstructCloudInitData(
      cfg.Name, a.KPX.Address,
      kpx::AgentRegistration{a.Registration.Token, a.Registration.Host, /*is_cloud=*/true},
      kpx::ClusterCredentials{a.KPX.Scope.DomainName, a.KPX.Scope.ProjectName, a.KPX.DomainName,
                              a.KPX.UserName, a.KPX.Password},
      a.RootPassword, a.EnableSSHD, a.EnableFIPS, kBranding);
}

// The create request: the server boots from a new volume made from the image, which goes
// with the server, and reads its first-boot data from a config drive.
std::shared_ptr<const nova::ServerCreateOptsBuilder> buildRequest(const DeployConfig& cfg,
                                                                  core::Secret user_data) {
  auto base = std::make_shared<nova::ServerCreateOpts>();
  base->name = cfg.Name;
  base->image_ref = cfg.ImageID;
  base->flavor_ref = cfg.FlavorID;
  for (const std::string& id : cfg.NetworkIDs) base->networks.push_back({.uuid = id});
  base->user_data = std::move(user_data);
  base->config_drive = true;
  base->admin_pass = cfg.Appliance.RootPassword;
  sdi::ServerOptsBlockDeviceExt boot;
  boot.source_type = "image";
  boot.uuid = cfg.ImageID;
  boot.boot_index = 0;
  boot.delete_on_termination = true;
  boot.destination_type = "volume";
  boot.volume_size = kBootVolumeSizeGB;
  boot.device_type = "disk";
  boot.volume_type = cfg.VolumeType;
  // Wraps the plain create options so that the request also carries the boot block device.
  return std::make_shared<sdi::serverCreateOptsBlockDevicesExt>(
      std::move(base), std::vector<sdi::ServerOptsBlockDeviceExt>{boot});
}

core::Result<std::string> createServer(const core::Context& ctx, const openstack::Hub& hub,
                                       const DeployConfig& cfg, core::Secret user_data) {
  auto request = buildRequest(cfg, std::move(user_data));
  sdi::ComputeServiceServers servers = hub.Nova().Servers();
  // Runs when the wait fails after the server was created: it deletes the server and waits, only
  // logs a failed delete, and returns the wait's error so the caller sees why the server did not
  // come up.
  std::vector<sdi::ServerCreateAndWaitOption> options{sdi::WithServerCreateAndWaitCleanup(
      [&servers](const core::Context& ctx, const sdi::Server& s, const core::Error& wait_err) {
        if (core::Error err = servers.DeleteAndWait(ctx, s.id)) {
          logcore::FromContext(ctx).Error("failed to clean up VM after creation failure",
                                          {logcore::Str("vm-id", s.id), logcore::Err(err)});
        }
        return wait_err;
      })};
  // The hook is added only when a callback is set, so an empty OnCreated is never called.
  if (cfg.OnCreated) {
    options.push_back(
        sdi::WithServerCreatedHook([&cfg](const sdi::Server& s) { cfg.OnCreated(s.id); }));
  }
  auto server = servers.CreateAndWait(ctx, *request, options);
  // Adds the context message, then tags the error with a connector code when its text names a
  // known quota or catalog failure.
  if (!server.ok()) {
    return withErrorCode(
        errorx::WithMessagef(server.error(), "failed to create virtual appliance vm"));
  }
  return server->id;
}

}  // namespace

core::Error withErrorCode(const core::Error& err) {
  if (!err) return err;
  struct Rule {
    std::string_view text;
    const zvcerr::ZarnVeltConnectorError* code;
  };
  // The domain rule comes first: its text contains the project one.
  const Rule rules[] = {
      {"DomainVolumeSizeExceedsAvailableQuota", &kDomainVolumeSizeQuotaExceeded},
      {"VolumeSizeExceedsAvailableQuota", &kVolumeSizeQuotaExceeded},
      {"Quota exceeded for resources: ram", &kRamQuotaExceeded},
      {"No suitable endpoint", &kpx::kSuitableEndpointNotFound},
  };
  // Example: a text containing DomainVolumeSizeExceedsAvailableQuota also contains
  // VolumeSizeExceedsAvailableQuota, so only this order maps it to kDomainVolumeSizeQuotaExceeded.
  const std::string text = err.text();
  // The first matching rule wins; a text that names none comes back as the same error.
  for (const Rule& r : rules) {
    if (text.find(r.text) != std::string::npos) {
      return zvcerr::ZarnVeltConnectorError::Wrap(*r.code, err);
    }
  }
  return err;
}

core::Result<std::string> Deploy(const core::Context& ctx, const openstack::Hub& hub,
                                 const DeployConfig& cfg) {
  // A null target is replaced by a discarding sink, so the estimate always has a sink to report
  // to.
  progress::SinkerPtr sink = cfg.ProgressTarget ? cfg.ProgressTarget : progress::Discarder();
  // Checked before any user data is built or any request is sent.
  if (cfg.FlavorID.empty()) return core::New("flavor ID must be set");
  if (cfg.NetworkIDs.empty()) return core::New("at least one network ID must be set");
  auto user_data = buildUserData(cfg);
  if (!user_data.ok()) {
    return errorx::WithMessagef(user_data.error(), "failed to build user data");
  }
  std::string id;
  // createServer runs inside the estimate; id is written only on success, and any error returns
  // before the empty id could be handed out.
  core::Error err = estimatedprogress::RunEmulated(
      ctx, *sink, kCreationEstimate,
      [&](const core::Context& ctx) -> core::Error {
        auto created = createServer(ctx, hub, cfg, *user_data);
        if (!created.ok()) return created.error();
        id = *created;
        return {};
      },
      cfg.Clock ? cfg.Clock : clocking::Real());
  if (err) return err;
  return id;
}

core::Error Delete(const core::Context& ctx, const openstack::Hub& hub, const std::string& id) {
  return hub.Nova().Servers().DeleteAndWait(ctx, id);
}

}  // namespace vavm
