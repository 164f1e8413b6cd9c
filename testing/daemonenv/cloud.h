// Cloud: the services of one datacenter that a registration's agent unit speaks to, all on one
// HTTPS server whose address is the registration's datacenter URL: the identity provider's
// token endpoint (client credentials), the task manager, the credential store with the
// registration token the appliances use, the account server, the agent manager, the Zarn Velt
// management service (usage reports) and the download area with one appliance build.
//
//   daemonenv::Cloud cloud;                 // https://127.0.0.1:<port>, its own test CA
//   cloud.tasks.Enqueue({.id = 1, .type = "zarn_velt_tenant_provision", .argument = arg});
//   cloud.AgentsOnline(true);               // each appliance VM's agent registers once it runs
//
// The daemon reaches it with testing.insecure-tls on: the appliance build is fetched over
// https only.
//
// The agents come online for the appliance VMs of the fake cluster, or of any other compute
// service a lister reads (a real one):
//
//   daemonenv::Cloud cloud([&] { return ReadActiveAppliances(admin); }, {.ack_timeout = 2s});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/appliancefake/download_area.h"
#include "testing/cloudfake/account_server.h"
#include "testing/cloudfake/agent_manager.h"
#include "testing/cloudfake/credential_store.h"
#include "testing/cloudfake/idp_token_endpoint.h"
#include "testing/cloudfake/task_manager.h"
#include "testing/cloudfake/zvms.h"
#include "testing/clusterfake/cluster.h"
#include "testing/httpfake/fake_server.h"

namespace daemonenv {

class Cloud {
 public:
  // The credential under which the store keeps the registration token, and the token.
  static constexpr char kCredentialID[] = "cred-registration-token";
  static constexpr char kRegistrationToken[] = "registration-token-5f0e1d";
  // The personal tenant under which the appliances' agents register.
  static constexpr char kPersonalTenant[] = "personal-tenant-1";
  // The appliance build the download area offers.
  static constexpr char kApplianceVersion[] = "24.10.2";

  // A VM as the compute service lists it.
  struct VM {
    std::string id;
    std::string name;
    std::string status;  // "ACTIVE", ...
  };
  // The VMs of the compute service the appliances run on (a listing that failed: none).
  using VMLister = std::function<std::vector<VM>()>;

  // `cluster`: where the appliance VMs whose agents come online run; it must outlive the cloud.
  Cloud(clusterfake::Cluster& cluster, cloudfake::TaskManager::Options tm = {});
  // `vms`: lists the VMs whose appliance agents come online; what it reads must outlive the
  // cloud.
  Cloud(VMLister vms, cloudfake::TaskManager::Options tm = {});
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // "https://127.0.0.1:<port>": the datacenter URL of the registrations.
  std::string Url() const { return server.Url(); }

  // While on, the agent of every appliance VM ("zv-va-<tenant>") of the cluster registers,
  // online, at the first agent listing that finds its VM active; while off no agent registers,
  // so a deployment waits for its agent. On at start.
  void AgentsOnline(bool on);

  httpfake::Server server;
  cloudfake::IdpTokenEndpoint idp{server};
  cloudfake::TaskManager tasks;
  cloudfake::CredentialStore creds{server};
  cloudfake::AccountServer accounts{server};
  cloudfake::AgentManager agents{server};
  cloudfake::Zvms zvms{server};
  appliancefake::DownloadArea downloads{server};

 private:
  struct Appliances;
  static void WatchForAppliances(std::shared_ptr<Appliances> appliances);

  std::shared_ptr<Appliances> appliances_;
};

}  // namespace daemonenv
