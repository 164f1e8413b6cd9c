// Datacenter: the fake cloud a real cluster is registered with: the identity provider's device
// and client-credentials grants, the management service that makes the registration, the task
// manager, the credential store with the appliances' registration token, the account server,
// the download area with one appliance build, and the agent manager, where the agent of an
// appliance VM registers once the real compute service reports the VM active.
//
//   acceptance::Datacenter dc(admin, {.ack_timeout = 2s, .heartbeat_timeout = 3s});
//   ... POST /registrations {datacenter_url: dc.Url()} on the daemon's socket ...
//   dc.accounts.Approve(device_code);
#pragma once

#include <memory>
#include <string>

#include "acceptance/openstack_admin.h"
#include "testing/appliancefake/download_area.h"
#include "testing/cloudfake/account_server.h"
#include "testing/cloudfake/agent_manager.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/credential_store.h"
#include "testing/cloudfake/task_manager.h"
#include "testing/cloudfake/zvms.h"
#include "testing/httpfake/fake_server.h"

namespace acceptance {

class Datacenter {
 public:
  static constexpr char kCredentialID[] = "cred-registration-token";
  static constexpr char kRegistrationToken[] = "registration-token-acceptance";
  static constexpr char kPersonalTenant[] = "personal-tenant-1";
  static constexpr char kApplianceVersion[] = "24.10.2";

  // `admin` reads the real compute service for the appliance VMs; it must outlive this.
  Datacenter(const OpenStackAdmin& admin, cloudfake::TaskManager::Options tasks);
  Datacenter(const Datacenter&) = delete;
  Datacenter& operator=(const Datacenter&) = delete;

  std::string Url() const { return server.Url(); }

  httpfake::Server server;
  cloudfake::BackupAccountServer accounts{server};
  cloudfake::Zvms zvms{server};
  cloudfake::TaskManager tasks;
  cloudfake::CredentialStore creds{server};
  cloudfake::AccountServer tenants{server};
  cloudfake::AgentManager agents{server};
  appliancefake::DownloadArea downloads{server};

 private:
  struct Watch;
  static void WatchForAppliances(std::shared_ptr<Watch> watch);

  std::shared_ptr<Watch> watch_;
};

}  // namespace acceptance
