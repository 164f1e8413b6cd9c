// DaemonEnv: everything the daemon binary needs to do its job end to end, for tests that run it
// as a process: the fake cluster (seeded with what a tenant provisioning uses), the fake cloud
// of the registrations (cloud.h), a migrated database of its own on the test server
// (TETHERMILL_TEST_PG, or a server of the test's own) with the connector's configuration row, and
// the daemon's configuration file pointing at all of them.
//
//   auto env = daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH});
//   ASSERT_OK(env);
//   ASSERT_OK((*env)->AddRegistration(daemonenv::Registration::Numbered(1)));
//   ASSERT_OK((*env)->Start());                 // the daemon, until started and repaired
//   (*env)->cloud.tasks.Enqueue({.id = 1, .type = "zarn_velt_tenant_provision", ...});
//   ... wait for the completion, read clusterfake::Inventory::Of((*env)->cluster) ...
//   auto status = (*env)->Stop();                // SIGTERM
//
// The daemon learns about registrations when it starts (the control API that announces a
// changed registration to a running daemon is not built): a row added or deleted while it
// runs reaches it at its next start.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/database.h"
#include "connector/internal/database/pool.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"
#include "testing/clusterfake/cluster.h"
#include "testing/clusterfake/inventory.h"
#include "testing/daemonenv/cloud.h"
#include "testing/pg/temp_database.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace daemonenv {

// A registration that is ready to take work: registered, with its cloud client's credentials,
// its cloud registration and partner, and both identity providers of the panel.
struct Registration {
  uuidx::UUID uuid;
  std::string name;
  std::string client_id;
  std::string client_secret;
  uuidx::UUID rmx_registration_uuid;
  uuidx::UUID partner_id;
  std::string idp_id;
  std::string dc_idp_id;
  // The cloud it belongs to; empty: the environment's own (`cloud`). Every registration has a
  // datacenter URL of its own.
  std::string datacenter_url;

  // The n-th of a test (from 1): client "zvc-client-<n>", fresh UUIDs.
  static Registration Numbered(int n);
};

class DaemonEnv {
 public:
  // The daemon's term of a claim on a tenant row (testing.tenant-lease-term): a task delivered
  // again after a killed daemon waits this long at most.
  static constexpr std::chrono::seconds kTenantLeaseTerm{6};
  // The connector's own domain of a seeded cluster (registration.domain_name of the example
  // configuration), beside the cluster user's domain.
  static constexpr char kConnectorDomainID[] = "d-zarn-velt";
  static constexpr char kConnectorDomainName[] = "zarn-velt";

  struct Options {
    // The daemon's binary (TM_BINARY_PATH in the command-line tests).
    std::string binary;
    // A task whose beats stopped is given out again after the tenant lease term: a daemon
    // killed in a task and started again finds its claim run out about when the task returns,
    // and a live one beats well inside it (see EnqueueTask).
    cloudfake::TaskManager::Options tasks{.ack_timeout = std::chrono::seconds(2),
                                          .heartbeat_timeout = kTenantLeaseTerm};
    std::string log_level = "info";
    // A command the daemon is started through, which ends by running the program its
    // arguments are followed by (the daemon's path and its arguments come after these), such
    // as prlimit and setpriv for a thread limit under a user of its own; empty: none.
    std::vector<std::string> launcher{};
    // The cluster as it is before the connector is registered: its own domain, roles and the
    // connector's user, but no connector domain, no configuration row.
    bool empty_cluster = false;
    // The usage job's interval (a duration text such as "2s"); empty: the daemon's default.
    std::string usage_collection_interval{};
    // How long the stop waits for the control API's named jobs (testing.job-stop-wait, a
    // duration text); empty: the daemon's default.
    std::string job_stop_wait{};
    // The term of a registration's code-flow lease (testing.registration-lease-term, a duration
    // text); empty: the daemon's default.
    std::string registration_lease_term{};
    // The PostgreSQL server the daemon's database is made on (a libpq connection text for its
    // "postgres" database), for tests that stop or freeze their server; empty: the shared test
    // server (TETHERMILL_TEST_PG).
    std::string pg_server{};
    // registration.client_timeout (a duration text); empty: the example configuration's.
    std::string registration_client_timeout{};
    // A real identity service instead of the fake one, with its services in its catalog: the
    // daemon's cluster section names it and this user, and the panel fake takes the same
    // user's login. Nothing is seeded on it (it holds what its operator prepared); the fake
    // cluster's identity, compute, network, storage and image fakes stay unused.
    struct ExternalKeystone {
      std::string auth_url;  // ".../v3"
      std::string username;
      std::string password;
      std::string domain_id;  // the user's domain
      std::string domain_name;
    };
    std::optional<ExternalKeystone> external_keystone{};
  };

  static core::Result<std::unique_ptr<DaemonEnv>> Create(Options options);
  // Kills a daemon that still runs.
  ~DaemonEnv();
  DaemonEnv(const DaemonEnv&) = delete;
  DaemonEnv& operator=(const DaemonEnv&) = delete;

  // Writes the registration row, its client secret encrypted with the configured key by the
  // registrations repository, and makes its identity providers on the panel.
  core::Error AddRegistration(const Registration& r);
  core::Error DeleteRegistration(const uuidx::UUID& uuid);

  // Starts the daemon and waits until it logs "started" and its boot run of the reconcilers
  // ended; fails with its output when it ends or does not get there within `timeout`.
  core::Error Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // As Start, but waits only until the daemon logs "started": its boot run may still go on.
  core::Error StartServing(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `sig` to the running daemon and waits for its end.
  core::Result<tmtest::ExitStatus> Stop(
      int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Waits for the end of a daemon that ends by itself (or was killed from elsewhere).
  core::Result<tmtest::ExitStatus> WaitForEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // The running daemon (null before Start and after Stop).
  tmtest::Process* daemon() { return daemon_.get(); }
  // The standard output of every run so far, the current one included, in order.
  std::string Logs() const;
  // Log lines (JSON records) of every run whose message is `msg`.
  std::vector<std::string> LogLines(const std::string& msg) const;

  const std::string& config_path() const { return config_path_; }
  // The daemon's control socket (control_call.h).
  std::string socket_path() const;
  tmtest::TempDatabase& db() { return *db_; }
  database::Database& store() { return *store_; }

  // Removes the connector's configuration row, and writes it again as it was made.
  core::Error DeleteConfigurationRow();
  core::Error RestoreConfigurationRow();

  // The tenant row's status ("absent" without a row).
  std::string TenantStatus(const uuidx::UUID& tenant);

  // A further datacenter, for registrations of their own (their datacenter URLs must differ).
  Cloud& AddCloud();

  clusterfake::Cluster cluster;
  Cloud cloud;

 private:
  explicit DaemonEnv(Options options);
  core::Error Init();
  core::Error SeedCluster();
  void SeedEmptyCluster();
  std::string ConfigText();

  Options options_;
  database::ZarnVeltConfiguration zv_config_;
  tmtest::TempDir dir_;
  std::string config_path_;
  std::unique_ptr<tmtest::TempDatabase> db_;
  std::shared_ptr<database::Pool> pool_;
  std::unique_ptr<database::Database> store_;
  std::unique_ptr<tmtest::Process> daemon_;
  std::vector<std::string> past_logs_;
  std::vector<std::unique_ptr<Cloud>> more_clouds_;
  bool primary_added_ = false;
};

}  // namespace daemonenv
