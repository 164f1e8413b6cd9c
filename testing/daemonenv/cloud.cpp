/*
 * Puts one datacenter's fakes on a single HTTPS server and makes appliance agents appear for the
 * VMs a lister reports. The constructor stores a credential and one downloadable build, then hands
 * shared appliance state to a callback on the agent manager. Each time that callback finds a new
 * active appliance VM, it registers the VM once and installs the next callback. `AgentsOnline`
 * flips a flag in that shared state under its mutex.
 */
#include "testing/daemonenv/cloud.h"

#include <mutex>
#include <set>
#include <utility>

#include "pkg/clocking/clock.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/clusterfake/inventory.h"

namespace daemonenv {
namespace {

// Room for the long polls of many registrations besides the other calls.
httpfake::Server::Options CloudServerOptions() {
  // Starts from the appliance fakes' HTTPS options and raises both limits to 512.
  httpfake::Server::Options o = appliancefake::HttpsOptions();
  o.server.max_workers = 512;
  o.server.max_connections = 512;
  return o;
}

}  // namespace

// Held through a shared_ptr because the agent-manager callbacks copy it and may run after the
// constructor returns.
struct Cloud::Appliances {
  VMLister vms;
  cloudfake::AgentManager* agents;
  std::mutex mu;
  bool online = true;
  std::set<std::string> seen;  // VMs whose agent registered
};

Cloud::Cloud(clusterfake::Cluster& cluster, cloudfake::TaskManager::Options tm)
    : Cloud(
          [&cluster] {
            std::vector<VM> out;
            // The cluster's inventory is read again on every listing, so VMs created later are
            // found.
            const clusterfake::Inventory inv = clusterfake::Inventory::Of(cluster);
            auto servers = inv.items.find("nova/servers");
            // A cluster with no "nova/servers" collection lists no VMs.
            if (servers == inv.items.end()) return out;
            for (const auto& [id, server] : servers->second) {
              out.push_back({id, server.value("name", ""), server.value("status", "")});
            }
            return out;
          },
          tm) {}

Cloud::Cloud(VMLister vms, cloudfake::TaskManager::Options tm)
    : server(CloudServerOptions()), tasks(server, tm), appliances_(std::make_shared<Appliances>()) {
  creds.PutCredential(kCredentialID, kRegistrationToken);

  // One appliance build: a small disk image in the archive the installers document names.
  downloads.SetListing({kApplianceVersion});
  // `1 << 20` makes the disk image 1048576 bytes of pattern data.
  auto zip = std::make_shared<const appliancefake::SyntheticZip>(
      std::vector<appliancefake::ZipItem>{appliancefake::ZipItem::Bytes("README.txt", "appliance"),
                                          appliancefake::ZipItem::Pattern("disk.qcow2", 1 << 20)});
  const std::string url =
      downloads.AddArchive(std::string("/files/") + kApplianceVersion + "/KPXAppliance.zip", zip);
  // The installers document carries the archive's URL and its exact byte size.
  downloads.SetInstallers(kApplianceVersion, appliancefake::DownloadArea::ApplianceDoc(
                                                 url, static_cast<int64_t>(zip->Size())));

  appliances_->vms = std::move(vms);
  appliances_->agents = &agents;
  WatchForAppliances(appliances_);
}

void Cloud::AgentsOnline(bool on) {
  std::lock_guard lock(appliances_->mu);
  appliances_->online = on;
}

// A probe of the agent manager that registers the agent of the first active appliance VM it
// has not seen, then watches for the next one.
void Cloud::WatchForAppliances(std::shared_ptr<Appliances> appliances) {
  // `appliances` is captured by value, so every callback keeps the shared state alive.
  appliances->agents->AddWhenReady([appliances]() -> std::optional<agent_manager::Agent> {
    // The lister runs before the mutex is taken, so a slow listing does not block `AgentsOnline`.
    const std::vector<VM> vms = appliances->vms();
    std::lock_guard lock(appliances->mu);
    // While offline, nothing is marked seen, so those VMs still register once agents go back
    // online.
    if (!appliances->online) return std::nullopt;
    for (const VM& vm : vms) {
      // `rfind(prefix, 0) == 0` tests for the prefix, so "zv-va-t1" counts and "x-zv-va-t1" does
      // not.
      if (vm.name.rfind("zv-va-", 0) != 0 || vm.status != "ACTIVE") continue;
      // A VM already in `seen` is skipped, so each VM id yields at most one agent.
      if (!appliances->seen.insert(vm.id).second) continue;
      // The next callback is installed before this agent is returned, so later VMs get their own
      // registration.
      WatchForAppliances(appliances);
      agent_manager::Agent a;
      a.id = uuidx::UUID::NewV4();
      a.online = true;
      a.host_name = vm.name;
      a.tenant = {kPersonalTenant, "Personal"};
      a.registration_date.time = clocking::Real()->Now();
      return a;
    }
    return std::nullopt;
  });
}

}  // namespace daemonenv
