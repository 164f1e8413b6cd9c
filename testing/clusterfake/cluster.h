// Cluster: a whole fake cluster for tests that run the daemon as a process: Keystone with the
// OpenStack services in its catalog, the administration panel and Prometheus, each on its own
// loopback server, on the real clock unless given another.
//
//   clusterfake::Cluster cluster;
//   std::string yaml = cluster.Configure(tmtest::ExampleConfigText());
//   ... run the daemon with yaml ...
//   EXPECT_EQ(cluster.LoginScopes(), std::vector<std::string>{R"({"domain":{"id":"d-default"}})"});
//   cluster.StopPanel();                                    // the panel is down from now on
//   EXPECT_EQ(cluster.InFlight(), 0u);
//
// One user (name, password, domain: Keystone::User's defaults) is known to Keystone and to the
// panel, as the daemon uses the same credentials for both; a login with another password is
// refused with 401 (edit the password of Config() to get one). A test that changes the user
// with keystone().SetUser writes the matching configuration itself. The
// catalog lists identity, compute, network, volumev3 and image, each with an "internal"
// endpoint on 127.0.0.1 and a "public" one on localhost, both served by the Keystone server
// (the services are the stateful fakes of this folder, empty at start).
//
// Not modelled: TLS, more than one region, the placement and metric services, the panel's
// second, older login path, Prometheus beyond instant queries (see the single fakes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/glance.h"
#include "testing/clusterfake/keystone.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/neutron.h"
#include "testing/clusterfake/nova.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/clusterfake/prometheus_fake.h"
#include "testing/clusterfake/step_faults.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

// The values of the daemon's zarn_velt_cluster configuration section.
struct ClusterConfig {
  std::string address;  // Keystone's authentication URL, ".../v3"
  std::string username;
  std::string password;
  std::string domain_id;
  std::string domain_name;
  std::string prometheus_address;
  std::string webcp_address;
};

// `yaml` with the keys of its zarn_velt_cluster section set to `cfg` (keys the section lacks
// are added; a missing section is appended). Other sections are left as they are.
std::string WithCluster(std::string yaml, const ClusterConfig& cfg);

class Cluster {
 public:
  // `clock` (the real clock when null) dates Keystone's tokens and drives Nova's transitions;
  // it must outlive the cluster.
  explicit Cluster(clocking::Clock* clock = nullptr);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The configuration that reaches this cluster with its user.
  ClusterConfig Config() const;
  // `yaml` with the cluster section of Config().
  std::string Configure(std::string yaml) const;

  Keystone& keystone() { return *keystone_; }
  KeystoneResources& identity() { return *identity_; }
  Nova& nova() { return *nova_; }
  Neutron& neutron() { return *neutron_; }
  Cinder& cinder() { return *cinder_; }
  Glance& glance() { return *glance_; }
  // The panel fake; gone after StopPanel.
  Panel& panel() { return *panel_; }
  Prometheus& prometheus() { return *prometheus_; }
  // Faults of the n-th change across the OpenStack services and the panel (step_faults.h).
  StepFaults& faults() { return faults_; }

  // The "scope" member of every login (token request) Keystone received, as compact JSON
  // (empty text for an unscoped login or a body that is no JSON object); never the password.
  std::vector<std::string> LoginScopes() const;

  // Stops the panel's server: its address refuses connections from now on.
  void StopPanel();
  bool PanelRunning() const { return panel_ != nullptr; }

  // Requests of all three servers whose answer is still being made.
  size_t InFlight() const;

  // Every request the OpenStack services received (they share Keystone's server), in order.
  std::vector<httpfake::Recorded> OpenStackRequests() const { return keystone_server_->Requests(); }

 private:
  std::unique_ptr<httpfake::Server> keystone_server_;
  std::unique_ptr<httpfake::Server> panel_server_;
  std::unique_ptr<httpfake::Server> prometheus_server_;
  std::unique_ptr<Keystone> keystone_;
  std::unique_ptr<KeystoneResources> identity_;
  std::unique_ptr<Nova> nova_;
  std::unique_ptr<Neutron> neutron_;
  std::unique_ptr<Cinder> cinder_;
  std::unique_ptr<Glance> glance_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<Prometheus> prometheus_;
  std::string panel_url_;
  StepFaults faults_;
};

}  // namespace clusterfake
