#include "acceptance/datacenter.h"

#include <mutex>
#include <set>

#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "pkg/clocking/clock.h"
#include "testing/appliancefake/synthetic_zip.h"

namespace acceptance {

struct Datacenter::Watch {
  const OpenStackAdmin* admin;
  cloudfake::AgentManager* agents;
  std::mutex mu;
  std::set<std::string> seen;  // VMs whose agent registered
};

Datacenter::Datacenter(const OpenStackAdmin& admin, cloudfake::TaskManager::Options tm)
    : server(appliancefake::HttpsOptions()), tasks(server, tm), watch_(std::make_shared<Watch>()) {
  accounts.AddClient(controller::kRegistrationClientID, "");
  // The client the management service hands out for the first registration.
  accounts.AddClient("zvc-1", "zvc-secret-1");
  creds.PutCredential(kCredentialID, kRegistrationToken);

  // One appliance build: a small disk image in the archive the installers document names.
  downloads.SetListing({kApplianceVersion});
  auto zip = std::make_shared<const appliancefake::SyntheticZip>(
      std::vector<appliancefake::ZipItem>{appliancefake::ZipItem::Bytes("README.txt", "appliance"),
                                          appliancefake::ZipItem::Pattern("disk.qcow2", 1 << 20)});
  const std::string url =
      downloads.AddArchive(std::string("/files/") + kApplianceVersion + "/KPXAppliance.zip", zip);
  downloads.SetInstallers(kApplianceVersion, appliancefake::DownloadArea::ApplianceDoc(
                                                 url, static_cast<int64_t>(zip->Size())));
  watch_->admin = &admin;
  watch_->agents = &agents;
  WatchForAppliances(watch_);
}

// A probe of the agent manager that registers the agent of the first active appliance VM of
// the real compute service it has not seen, then watches for the next one.
void Datacenter::WatchForAppliances(std::shared_ptr<Watch> watch) {
  watch->agents->AddWhenReady([watch]() -> std::optional<agent_manager::Agent> {
    const Reply r =
        watch->admin->Get("compute", "/servers/detail?all_tenants=1&name=%5Ezv-va-&status=ACTIVE");
    if (!r.ok() || !r.body.is_object()) return std::nullopt;
    std::lock_guard lock(watch->mu);
    for (const nlohmann::json& s : r.body.value("servers", nlohmann::json::array())) {
      const std::string name = s.value("name", "");
      if (name.rfind("zv-va-", 0) != 0 || s.value("status", "") != "ACTIVE") continue;
      if (!watch->seen.insert(s.value("id", "")).second) continue;
      WatchForAppliances(watch);
      agent_manager::Agent a;
      a.id = uuidx::UUID::NewV4();
      a.online = true;
      a.host_name = name;
      a.tenant = {kPersonalTenant, "Personal"};
      a.registration_date.time = clocking::Real()->Now();
      return a;
    }
    return std::nullopt;
  });
}

}  // namespace acceptance
