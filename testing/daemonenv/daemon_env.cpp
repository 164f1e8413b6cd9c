/*
 * Builds a daemon under test against a temporary database, a fake cluster and a fake cloud.
 * `Create` constructs the environment and runs `Init`, which sets up the database, seeds the
 * cluster and writes the configuration file. A test then adds registrations and calls `Start`, and
 * may later call `Stop` or `WaitForEnd` and start the daemon again. Logs from each run the
 * environment reaps are kept so that `Logs` covers all of them. The destructor tears things down
 * in reverse order: the daemon first, then the repository, then the connection pool.
 */
#include "testing/daemonenv/daemon_env.h"

#include <regex>
#include <sstream>

#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/database/tx.h"
#include "testing/clusterfake/domain_admin_grant.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/example_config.h"

namespace daemonenv {
namespace {

using namespace std::chrono_literals;

// What the example configuration names and a provisioning looks up on the cluster.
constexpr char kStoragePolicy[] = "zarn-velt-default";
constexpr char kVAProjectName[] = "zarn-velt-appliances";
constexpr char kVAFlavor[] = "va.medium";
constexpr char kVANetwork[] = "private";
constexpr char kInternetNetwork[] = "public";

// `pattern` is a regular expression, not literal text, and every match is replaced.
std::string Replace(const std::string& text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

}  // namespace

// The strings depend only on `n`, but every call makes fresh UUIDs. So `Numbered(1)` twice gives
// the same client id "zvc-client-1" with different UUIDs.
Registration Registration::Numbered(int n) {
  Registration r;
  r.uuid = uuidx::UUID::NewV4();
  r.name = "Registration " + std::to_string(n);
  r.client_id = "zvc-client-" + std::to_string(n);
  r.client_secret = "zvc-secret-" + std::to_string(n) + "-7d1c";
  r.rmx_registration_uuid = uuidx::UUID::NewV4();
  r.partner_id = uuidx::UUID::NewV4();
  r.idp_id = "idp-global-" + std::to_string(n);
  r.dc_idp_id = "idp-dc-" + std::to_string(n);
  return r;
}

DaemonEnv::DaemonEnv(Options options)
    : cloud(cluster, options.tasks), options_(std::move(options)) {}

DaemonEnv::~DaemonEnv() {
  // The daemon goes first so that it no longer uses the database when the store and pool are
  // closed.
  daemon_.reset();  // killed and reaped
  store_.reset();
  if (pool_) (void)pool_->Close();  // best effort: the database is dropped next
}

// If `Init` fails, the error is returned and `env` is destroyed along with whatever it had set up.
core::Result<std::unique_ptr<DaemonEnv>> DaemonEnv::Create(Options options) {
  std::unique_ptr<DaemonEnv> env(new DaemonEnv(std::move(options)));
  if (core::Error err = env->Init()) return err;
  return env;
}

core::Error DaemonEnv::Init() {
  // An empty `pg_server` puts the temporary database on the default server.
  auto db = options_.pg_server.empty() ? tmtest::TempDatabase::CreateMigrated()
                                       : tmtest::TempDatabase::CreateMigratedOn(options_.pg_server);
  if (!db.ok()) return core::Wrap(db.error(), "failed to create the test database");
  db_ = std::move(*db);
  const core::Context ctx = core::Context::Background();
  const database::Options opts = db_->Options();
  auto pool = database::Open(ctx, opts, false);
  if (!pool.ok()) return core::Wrap(pool.error(), "failed to open the test database");
  pool_ = *pool;
  if (core::Error err = migrations::ApplyMigrations(ctx, pool_, migrations::Direction::kUp)) {
    return core::Wrap(err, "failed to migrate the test database");
  }
  // The repository shares the pool and takes the database options' isolation level and secret
  // keys.
  store_ = std::make_unique<repository::Repository>(
      pool_,
      database::TxManager(pool_, database::TxOptions{opts.transaction_isolation_level, false}),
      database::SecretKeys{opts.client_secret_key, opts.oidc_client_secret_key});
  // There are three setups. An external Keystone only sets the panel's user, with no seeding and
  // no configuration row. An empty cluster gets a domain, a user and an admin role but no row.
  // Otherwise the full seed runs and writes the row.
  if (options_.external_keystone) {
    const Options::ExternalKeystone& ks = *options_.external_keystone;
    cluster.panel().SetUser({ks.username, ks.password});
  } else if (options_.empty_cluster) {
    SeedEmptyCluster();
  } else if (core::Error err = SeedCluster()) {
    return err;
  }
  // Written last because `ConfigText` reads the database options and the cluster's configuration.
  config_path_ = dir_.Write("config.yaml", ConfigText());
  return {};
}

// The connector's domain, user and roles (as the cluster's bootstrap leaves them), and what a
// provisioning looks up: the storage policy, the internet network, the appliances' project,
// flavor and network, all recorded in the connector's configuration row.
core::Error DaemonEnv::SeedCluster() {
  const clusterfake::ClusterConfig cfg = cluster.Config();
  auto& identity = cluster.identity();
  identity.Add("domains", {{"id", cfg.domain_id}, {"name", cfg.domain_name}});
  // The connector's domain is one of its own, never the user's.
  identity.Add("domains", {{"id", kConnectorDomainID}, {"name", kConnectorDomainName}});
  // The connector's own user, which a registration's bootstrap looks up.
  const clusterfake::Keystone::User user;
  // A default-constructed `Keystone::User` supplies the id and name the cluster's defaults give.
  identity.Add("users", {{"id", user.id}, {"name", user.name}, {"domain_id", cfg.domain_id}});
  // The panel shows the domain as the identity service has it: the connector's single sign-on
  // finds it by name.
  cluster.panel().resources().NameDomain(kConnectorDomainID, kConnectorDomainName);
  std::string admin_role;
  // `admin_role` stays empty if `Roles()` has no "admin".
  for (const std::string& r : clusterfake::HubEnv::Roles()) {
    const std::string id = identity.Add("roles", {{"name", r}});
    if (r == "admin") admin_role = id;
  }
  // The user is granted domain admin on both the cluster's domain and the connector's domain.
  clusterfake::GrantDomainAdmin(identity, cfg.domain_id, user.id, admin_role);
  clusterfake::GrantDomainAdmin(identity, kConnectorDomainID, user.id, admin_role);
  const std::string va_project =
      identity.Add("projects", {{"name", kVAProjectName}, {"domain_id", kConnectorDomainID}});
  cluster.neutron().Add("networks", {{"name", kInternetNetwork}, {"project_id", "p-admin"}});
  const std::string va_network = cluster.neutron().Add("networks", {{"name", kVANetwork}});
  cluster.nova().AddFlavor({{"id", "f-va"}, {"name", kVAFlavor}, {"vcpus", 2}, {"ram", 4096}});
  // The volume type's id also serves as the panel's storage policy id, so the two fakes and the
  // configuration row name one policy.
  const std::string volume_type = cluster.cinder().AddVolumeType({{"name", kStoragePolicy}});
  cluster.panel().resources().AddStoragePolicy({{"id", volume_type}, {"name", kStoragePolicy}});

  // Kept as a member so that `RestoreConfigurationRow` can write the same row again after
  // `DeleteConfigurationRow`.
  database::ZarnVeltConfiguration& zv = zv_config_;
  zv.domain_id = kConnectorDomainID;
  zv.domain_name = kConnectorDomainName;
  zv.default_storage_policy_id = volume_type;
  zv.default_storage_policy_name = kStoragePolicy;
  zv.va_project_id = va_project;
  zv.va_project_name = kVAProjectName;
  zv.va_flavor_id = "f-va";
  zv.va_network_ids.values = {va_network};
  return RestoreConfigurationRow();
}

// Only the cluster's domain, the default user and its admin assignment are created. There is no
// connector domain, no provisioning resources and no configuration row.
void DaemonEnv::SeedEmptyCluster() {
  const clusterfake::ClusterConfig cfg = cluster.Config();
  auto& identity = cluster.identity();
  identity.Add("domains", {{"id", cfg.domain_id}, {"name", cfg.domain_name}});
  const clusterfake::Keystone::User user;
  identity.Add("users", {{"id", user.id}, {"name", user.name}, {"domain_id", cfg.domain_id}});
  for (const std::string& r : clusterfake::HubEnv::Roles()) {
    const std::string id = identity.Add("roles", {{"name", r}});
    // Every role is created, but only "admin" is assigned to the user on the domain.
    if (r != "admin") continue;
    identity.Assign({.target = "domains",
                     .target_id = cfg.domain_id,
                     .actor = "users",
                     .actor_id = user.id,
                     .role_id = id});
  }
}

// Deletes every row of the table, not just one.
core::Error DaemonEnv::DeleteConfigurationRow() { return db_->Exec("DELETE FROM zv_config"); }

// Upserts `zv_config_` in its own transaction, so calling it twice leaves one row.
core::Error DaemonEnv::RestoreConfigurationRow() {
  core::Error err = store_->WithTx(
      core::Context::Background(), [&](const core::Context& ctx, database::Executor& ex) {
        return store_->ZarnVeltConfigStore().UpsertConfiguration(ctx, ex, zv_config_);
      });
  if (err) return core::Wrap(err, "failed to write the connector configuration row");
  return {};
}

// Starts from the example configuration and rewrites it step by step. Each `Replace` changes
// nothing when its pattern is absent from the text.
std::string DaemonEnv::ConfigText() {
  std::string text = tmtest::ExampleConfigText();
  text = tmtest::WithDatabase(text, db_->Options());
  clusterfake::ClusterConfig cluster_config = cluster.Config();
  if (options_.external_keystone) {
    const Options::ExternalKeystone& ks = *options_.external_keystone;
    cluster_config.address = ks.auth_url;
    cluster_config.username = ks.username;
    cluster_config.password = ks.password;
    cluster_config.domain_id = ks.domain_id;
    cluster_config.domain_name = ks.domain_name;
  }
  text = clusterfake::WithCluster(text, cluster_config);
  // The patterns start with a newline and two spaces, so they only hit keys indented by two
  // spaces, and they hit every such key.
  text = Replace(text, "\n  level: [^\n]*", "\n  level: " + options_.log_level);
  text = Replace(text, "\n  driver: [^\n]*", "\n  driver: stdout");
  // Ports of the kernel's choice: the tests reach the daemon through its cloud and cluster.
  text = Replace(text, "address: 127\\.0\\.0\\.1:909[01]", "address: 127.0.0.1:0");
  text = Replace(text, "\n  socket: [^\n]*", "\n  socket: " + socket_path());
  // The cloud's fakes serve HTTPS with a certificate of a test CA.
  text = Replace(text, "\n  insecure-tls: false", "\n  insecure-tls: true");
  // A killed daemon's claim on a tenant runs out within seconds, not the production term.
  text = Replace(text, "\n  openstack-public-endpoint: false",
                 "\n  openstack-public-endpoint: false\n  tenant-lease-term: " +
                     std::to_string(kTenantLeaseTerm.count()) + "s");
  // The panel's identity-provider client reaches the fake panel on its port.
  std::smatch port;
  const std::string panel = cluster.panel().Url();
  if (std::regex_search(panel, port, std::regex(":([0-9]+)/?$"))) {
    text = Replace(text, "\n  openstack-public-endpoint: false",
                   "\n  openstack-public-endpoint: false\n  panel-port: \"" + port[1].str() + "\"");
  }
  // An empty option keeps the example's setting; the same holds for the next three options.
  if (!options_.job_stop_wait.empty()) {
    text =
        Replace(text, "\n  openstack-public-endpoint: false",
                "\n  openstack-public-endpoint: false\n  job-stop-wait: " + options_.job_stop_wait);
  }
  if (!options_.registration_lease_term.empty()) {
    text = Replace(text, "\n  openstack-public-endpoint: false",
                   "\n  openstack-public-endpoint: false\n  registration-lease-term: " +
                       options_.registration_lease_term);
  }
  if (!options_.registration_client_timeout.empty()) {
    text = Replace(text, "\n  client_timeout: [^\n]*",
                   "\n  client_timeout: " + options_.registration_client_timeout);
  }
  if (!options_.usage_collection_interval.empty()) {
    text = Replace(text, "\nusage_collection_interval: [^\n]*",
                   "\nusage_collection_interval: " + options_.usage_collection_interval);
  }
  return text;
}

Cloud& DaemonEnv::AddCloud() {
  // Held through unique_ptr, so the returned reference stays valid as the vector grows.
  more_clouds_.push_back(std::make_unique<Cloud>(cluster, options_.tasks));
  return *more_clouds_.back();
}

core::Error DaemonEnv::AddRegistration(const Registration& r) {
  // Both identity providers are added to the panel under the connector's domain before the
  // database row is written.
  for (const std::string& idp : {r.idp_id, r.dc_idp_id}) {
    cluster.panel().resources().AddIDP(
        kConnectorDomainID, {{"id", idp}, {"name", idp}, {"mapping", nlohmann::json::array()}});
  }
  database::Registration row;
  row.uuid = r.uuid;
  row.registered_name = r.name;
  // An empty `datacenter_url` points the registration at the main cloud.
  row.datacenter_url = r.datacenter_url.empty() ? cloud.Url() : r.datacenter_url;
  // The first registration added is primary and every later one is secondary. `primary_added_` is
  // set only after a successful write, so a failed first add leaves the next one primary.
  row.type = primary_added_ ? database::RegistrationType::kSecondary
                            : database::RegistrationType::kPrimary;
  row.status = database::RegistrationStatus::kRegistered;
  row.health = database::RegistrationHealth::kHealthy;
  database::Registrations& regs = store_->Registrations();
  // The create and the three updates share one transaction, so a failure in any of them writes
  // none of them.
  core::Error err = store_->WithTx(core::Context::Background(), [&](const core::Context& ctx,
                                                                    database::Executor& ex) {
    if (core::Error e = regs.Create(ctx, ex, row)) return e;
    if (core::Error e = regs.UpdateRMXRegistrationUUIDByUUID(
            ctx, ex, r.uuid, r.rmx_registration_uuid, r.client_id, core::Secret(r.client_secret))) {
      return e;
    }
    if (core::Error e = regs.UpdatePartnerInfoByUUID(ctx, ex, r.uuid, r.partner_id, "Partner")) {
      return e;
    }
    // The two empty strings and the empty secret are passed as they stand.
    return regs.UpdateOIDCByUUID(ctx, ex, r.uuid, r.idp_id, r.dc_idp_id, "", "", core::Secret());
  });
  if (err) return core::Wrap(err, "failed to write the registration row");
  primary_added_ = true;
  // The cloud knows the registration: its usage reports are taken.
  Cloud* home = &cloud;
  // The cloud with a matching URL is used, and the last match wins. If nothing matches, even for a
  // custom URL, the main cloud takes the registration.
  for (const auto& c : more_clouds_) {
    if (c->Url() == row.datacenter_url) home = c.get();
  }
  home->zvms.AddRegistration(r.rmx_registration_uuid.String());
  return {};
}

// Deletes the registration row only; the panel's identity providers and the cloud's registration
// stay.
core::Error DaemonEnv::DeleteRegistration(const uuidx::UUID& uuid) {
  return store_->WithTx(core::Context::Background(),
                        [&](const core::Context& ctx, database::Executor& ex) {
                          return store_->Registrations().DeleteByUUID(ctx, ex, uuid);
                        });
}

core::Error DaemonEnv::Start(std::chrono::milliseconds timeout) {
  // `Start` calls `StartServing` and then waits for the boot reconcile message as well.
  if (core::Error err = StartServing(timeout)) return err;
  // The repairs of the boot run may change the cluster (a missing domain admin group, say):
  // what a test compares starts once they are over.
  if (!daemon_->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"Boot reconcile finished\"",
                              timeout)) {
    return core::New("the daemon's boot run did not finish:\n" + daemon_->Stdout() +
                     daemon_->Stderr());
  }
  return {};
}

core::Error DaemonEnv::StartServing(std::chrono::milliseconds timeout) {
  // A second start is refused while a daemon is held, even one that failed to start.
  if (daemon_) return core::New("the daemon runs already");
  // `launcher` is a prefix: with an empty launcher the command is the binary, "--config" and the
  // path, and `front()` is the program that runs.
  std::vector<std::string> command = options_.launcher;
  command.insert(command.end(), {options_.binary, "--config", config_path_});
  auto p = tmtest::Process::Start(
      command.front(), {.args = std::vector<std::string>(command.begin() + 1, command.end())});
  if (!p.ok()) return core::Wrap(p.error(), "failed to start the daemon");
  daemon_ = std::move(*p);
  // On timeout the process stays in `daemon_`, so the destructor still kills and reaps it.
  if (!daemon_->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", timeout)) {
    return core::New("the daemon did not start:\n" + daemon_->Stdout() + daemon_->Stderr());
  }
  return {};
}

core::Result<tmtest::ExitStatus> DaemonEnv::Stop(int sig, std::chrono::milliseconds timeout) {
  if (!daemon_) return core::New("the daemon does not run");
  if (core::Error err = daemon_->Signal(sig)) return err;
  return WaitForEnd(timeout);
}

core::Result<tmtest::ExitStatus> DaemonEnv::WaitForEnd(std::chrono::milliseconds timeout) {
  if (!daemon_) return core::New("the daemon does not run");
  auto status = daemon_->Wait(timeout);
  // On timeout `daemon_` is kept, so a later `Stop` or the destructor can still end it.
  if (!status) return core::New("the daemon did not end:\n" + daemon_->Stdout());
  // The reaped run's output is saved before `daemon_` is dropped, so `Logs` keeps it.
  past_logs_.push_back(daemon_->Stdout() + daemon_->Stderr());
  daemon_.reset();
  return *status;
}

std::string DaemonEnv::socket_path() const { return dir_.path() + "/connector.sock"; }

// Output from earlier runs comes first, in order, followed by the current run.
std::string DaemonEnv::Logs() const {
  std::string out;
  for (const std::string& l : past_logs_) out += l;
  if (daemon_) out += daemon_->Stdout() + daemon_->Stderr();
  return out;
}

std::vector<std::string> DaemonEnv::LogLines(const std::string& msg) const {
  std::vector<std::string> out;
  std::istringstream in(Logs());
  // The closing quote makes the match exact: "started" matches `"msg":"started"` but not
  // `"msg":"started again"`.
  const std::string needle = "\"msg\":\"" + msg + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string DaemonEnv::TenantStatus(const uuidx::UUID& tenant) {
  // `coalesce` turns a missing row into "absent". A query error comes back as text prefixed with
  // "query failed: ".
  auto v = db_->QueryValue("SELECT coalesce((SELECT status::text FROM tenants WHERE uuid = '" +
                           tenant.String() + "'), 'absent')");
  return v.ok() ? *v : "query failed: " + v.error().text();
}

}  // namespace daemonenv
