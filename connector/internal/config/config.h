// The daemon's configuration: one YAML file, read once at start (load.h) and validated right
// after (Config::Validate). Every unit shares the validated record read-only.
//
// An absent key leaves its field at the zero value; no default is applied while reading. The
// validation fills only the default internet networks; every other default is applied where the
// value is used (GetUsageCollectionInterval, MonitoringHTTPTimeoutConfig::WithDefaults).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/config/secret.h"
#include "pkg/core/error.h"

namespace config {

// Durations are written with units in the file: "30s", "15m", "1h30m", "-1s".
using Duration = std::chrono::nanoseconds;

// The connector's PostgreSQL database.
struct DatabaseConfig {
  std::string host;
  int port = 0;
  std::string username;
  Secret password;
  std::string name;
  // 0 the server's default, 1 read uncommitted, 2 read committed, 3 write committed,
  // 4 repeatable read, 5 snapshot, 6 serializable, 7 linearizable.
  int transaction_isolation_level = 0;
  // Pool limits; they apply only when greater than zero.
  int max_open_conns = 0;
  int max_idle_conns = 0;
  Duration max_conn_lifetime{};
  Duration max_idle_lifetime{};
  // Keys of the encrypted client-secret columns; empty means the built-in default key.
  Secret client_secret_key;
  Secret oidc_client_secret_key;
};

// The cluster's identity service and the connector's cluster user.
struct ZarnVeltClusterConfig {
  std::string address;  // authentication URL of the identity service
  std::string username;
  Secret password;
  std::string domain_id;
  std::string domain_name;
  std::string project_name;
  std::string prometheus_address;
  std::string webcp_address;
};

// The identity service's default domain, as it is made at the service's installation.
inline constexpr char kClusterDefaultDomainID[] = "default";
inline constexpr char kClusterDefaultDomainName[] = "Default";

// Why a domain of this id or name (either may be empty: not known) cannot be the connector's
// own: "the cluster user's own domain" or "the cluster's default domain"; empty when it can.
// The connector's user gets admin inherited over every project of its domain, so such a
// domain would hand it (and the partner admins that single sign-on maps there) the cluster's
// own projects. Names compare without letter case, as the identity service keeps them unique.
std::string_view ReservedDomain(const ZarnVeltClusterConfig& cluster, std::string_view id,
                                std::string_view name);

struct ConnectorConfig {
  std::string socket;  // path of the control API's Unix socket
};

struct LogConfig {
  std::string level;   // parsed at start; no default
  std::string driver;  // "journald" (also when empty) or "stdout"
};

struct StoragePolicyRedundancy {
  std::string type;  // empty, "replication" or "erasure_coding"
  int m = 0;
  int n = 0;
};

struct StoragePolicyConfig {
  int tier = 0;
  std::string failure_domain;
  StoragePolicyRedundancy redundancy;
  int total_iops_sec_per_gb = 0;
};

// Defaults used when the cluster is registered.
struct RegistrationConfig {
  std::string default_registration_name;
  Duration client_timeout{};
  std::string domain_name;
  std::string storage_policy_name;
  StoragePolicyConfig storage_policy;
  std::string va_project_name;
};

struct ProvisioningConfig {
  Duration timeout{};
  Duration cleanup_timeout{};
};

struct VANetworkRef {
  std::string name;
};

struct VANetworkGroup {
  std::vector<VANetworkRef> networks;
};

// Candidate network groups, tried in order by their consumers.
struct VANetworksConfig {
  std::vector<VANetworkGroup> any;
};

struct VADeploymentConfig {
  VANetworksConfig networks;
  std::string flavor;
  Secret root_password;
  bool enable_sshd = false;
  bool enable_fips = false;
  std::string build_storage_source;
  std::string build_storage_branch;
  std::string build_storage_build;
  // Hosts ("name" or "name:port") of the build storage's released-builds and CI-builds trees,
  // both reached over https; empty means the defaults below (GetBuildStorage...Host).
  std::string build_storage_released_host;
  std::string build_storage_builds_host;

  std::string GetBuildStorageReleasedHost() const;
  std::string GetBuildStorageBuildsHost() const;
};

inline constexpr char kDefaultBuildStorageReleasedHost[] = "released.build-storage.local";
inline constexpr char kDefaultBuildStorageBuildsHost[] = "builds.build-storage.local";

struct ProjectConfig {
  VANetworksConfig internet_networks;  // candidate external networks for internet access
};

// Switches for diagnosis.
struct TestingConfig {
  bool log_request_body = false;
  bool log_request_headers = false;
  bool log_response_body = false;
  bool log_response_headers = false;
  bool log_sql_queries = false;
  bool insecure_tls = false;
  bool openstack_public_endpoint = false;
  // The term of a tenant's status lease; zero: the daemon's own (90 s). For tests that let a
  // killed daemon's lease run out.
  Duration tenant_lease_term{};
  // The port of the panel's identity-provider client; empty: the panel's own (8888). For tests
  // whose panel listens on a port of the kernel's choice.
  std::string panel_port;
  // How long the stop of the control API's named jobs waits for them before it cuts their
  // cleanup work short; zero: the daemon's own (10 s). For tests that stop the daemon during a
  // registration's call to the cloud.
  Duration job_stop_wait{};
  // The term of a registration's code-flow lease; zero: the daemon's own (90 s). For tests that
  // pause a daemon past its flow's lease.
  Duration registration_lease_term{};
};

struct MonitoringHTTPReadTimeoutConfig {
  Duration header{};
  Duration request{};
};

struct MonitoringHTTPTimeoutConfig {
  MonitoringHTTPReadTimeoutConfig read;
  Duration write{};
  Duration idle{};

  // A copy in which each time-out that is exactly zero takes the given default; negative
  // values stay as they are.
  MonitoringHTTPTimeoutConfig WithDefaults(Duration header = std::chrono::seconds(5),
                                           Duration request = std::chrono::seconds(15),
                                           Duration write_default = std::chrono::seconds(15),
                                           Duration idle_default = std::chrono::seconds(30)) const;
};

struct MonitoringHTTPConfig {
  std::string address;  // TCP listen address, such as ":9090"
  MonitoringHTTPTimeoutConfig timeouts;
};

struct MetricsConfig {
  std::string namespace_;  // YAML key "namespace"; prefixes the build gauges
  MonitoringHTTPConfig http;
};

// The cloud the registrations belong to.
struct CloudConfig {
  // The cloud's DNS domain, in the namespace prefix of token scopes ("urn:<domain>:");
  // empty means kDefaultCloudDNSDomain (GetCloudDNSDomain).
  std::string dns_domain;
};

inline constexpr char kDefaultCloudDNSDomain[] = "cloud.local";

struct MonitoringConfig {
  MonitoringHTTPConfig http;
};

struct Config {
  DatabaseConfig database;
  ZarnVeltClusterConfig zarn_velt_cluster;
  ConnectorConfig connector_ctl;
  LogConfig log;
  RegistrationConfig registration;
  ProvisioningConfig provisioning;
  VADeploymentConfig va_deployment;
  ProjectConfig project;
  TestingConfig testing;
  MetricsConfig metrics;
  MonitoringConfig health;
  Duration usage_collection_interval{};
  CloudConfig cloud;

  // Checks the sections in a fixed order and returns the first failure, wrapped with the name
  // of its section. Fills project.internet_networks first when it has no group.
  core::Error Validate();

  // usage_collection_interval when positive, otherwise 20 minutes.
  Duration GetUsageCollectionInterval() const;
  std::string GetCloudDNSDomain() const;
};

}  // namespace config
