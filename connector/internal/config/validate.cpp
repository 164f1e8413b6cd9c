// Validation of the configuration: one check after another, section by section; the first
// failure ends it. Messages never include the value of a password.
#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "connector/internal/config/config.h"
#include "pkg/strx/strx.h"

namespace config {
namespace {

// Every check in this file builds its failure through this one helper.
core::Error Fail(std::string text) { return core::New(std::move(text)); }

// A DNS name: dot-separated labels of letters, digits and inner hyphens, 63 bytes at most
// each, 253 in all.
bool IsDNSName(std::string_view d) {
  // 253 bytes is the limit for the whole name; each label is further held to 63 bytes below.
  if (d.empty() || d.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t end = d.find('.', start);
    // Takes the label up to the next dot, or to the end when there is none. Thus "a..b" and a
    // trailing dot both give an empty label and fail.
    std::string_view label = d.substr(start, (end == std::string::npos ? d.size() : end) - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

core::Error ValidateDatabase(const DatabaseConfig& c) {
  if (c.host.empty()) return Fail("database host is required");
  // A port of zero counts as not given.
  if (c.port == 0) return Fail("database port is required");
  if (c.username.empty()) return Fail("database username is required");
  if (c.password.empty()) return Fail("database password is required");
  if (c.name.empty()) return Fail("database name is required");
  if (c.transaction_isolation_level < 0) {
    return Fail("database transaction isolation level cannot be negative");
  }
  if (c.max_idle_conns < 0) return Fail("database max idle connections cannot be negative");
  if (c.max_open_conns < 0) return Fail("database max open connections cannot be negative");
  if (c.max_idle_lifetime < Duration::zero()) {
    return Fail("database max idle connection lifetime cannot be negative");
  }
  if (c.max_conn_lifetime < Duration::zero()) {
    return Fail("database max connection lifetime cannot be negative");
  }
  return {};
}

core::Error ValidateConnector(const ConnectorConfig& c) {
  if (c.socket.empty()) return Fail("connector socket path is required");
  return {};
}

core::Error ValidateCluster(const ZarnVeltClusterConfig& c) {
  if (c.username.empty()) return Fail("zarn velt cluster username is required");
  if (c.password.empty()) return Fail("zarn velt cluster password is required");
  if (c.address.empty()) return Fail("zarn velt cluster address is required");
  if (c.domain_id.empty()) return Fail("zarn velt cluster domain_id is required");
  if (c.prometheus_address.empty()) {
    return Fail("zarn velt cluster prometheus_address is required");
  }
  if (c.webcp_address.empty()) return Fail("zarn velt cluster webcp_address is required");
  return {};
}

core::Error ValidateRegistration(const RegistrationConfig& c,
                                 const ZarnVeltClusterConfig& cluster) {
  if (c.default_registration_name.empty()) return Fail("default registration name is required");
  // A zero duration is refused here as well as a negative one, unlike the database lifetimes,
  // where zero passes.
  if (c.client_timeout <= Duration::zero()) {
    return Fail("registration client timeout must be greater than zero");
  }
  if (c.domain_name.empty()) return Fail("registration domain name is required");
  // An empty id is passed, so only the name is compared with the cluster's domains.
  if (std::string_view reserved = ReservedDomain(cluster, "", c.domain_name); !reserved.empty()) {
    return Fail(
        fmt::format("registration domain name {} names {}: the connector needs a domain "
                    "of its own",
                    strx::Quote(c.domain_name), reserved));
  }
  if (c.va_project_name.empty()) {
    return Fail("registration VA appliance project name is required");
  }
  const std::string& type = c.storage_policy.redundancy.type;
  // An empty type is allowed; only a type that is given must be one of the two names.
  if (!type.empty() && type != "replication" && type != "erasure_coding") {
    return Fail("invalid registration.storage_policy.redundancy.type " + strx::Quote(type) +
                ": must be " + strx::Quote("erasure_coding") + " or " + strx::Quote("replication"));
  }
  return {};
}

core::Error ValidateProvisioning(const ProvisioningConfig& c) {
  // Both time-outs must be strictly positive: 0s and -1s fail alike.
  if (c.timeout <= Duration::zero()) return Fail("provisioning timeout must be greater than zero");
  if (c.cleanup_timeout <= Duration::zero()) {
    return Fail("provisioning cleanup timeout must be greater than zero");
  }
  return {};
}

// A DNS name (an IPv4 address is one too) with an optional port of 1 to 65535. The host
// becomes the authority of the tree's https URL, so nothing else (a path, user information, a
// second port) may come with it.
bool IsHostPort(std::string_view v) {
  // Only the first colon splits host from port. Any second colon is then part of the port and
  // fails the digit check.
  const size_t colon = v.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = v.substr(colon + 1);
    // A leading zero is refused, so "0" and "08443" fail; a port of more than 5 digits cannot be
    // valid anyway.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    int n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + (ch - '0');
    }
    // Five digits can reach 99999, so the range is checked after the loop. For ci.bs.example:8443,
    // n is 8443 and "ci.bs.example" goes on to the DNS check.
    if (n > 65535) return false;
    v = v.substr(0, colon);
  }
  return IsDNSName(v);
}

core::Error ValidateVADeployment(const VADeploymentConfig& c) {
  // Each group must hold at least one network and each network must have a name, and the error
  // names the indexes of the first one that fails.
  if (c.networks.any.empty()) return Fail("at least one candidate network group is required");
  for (size_t g = 0; g < c.networks.any.size(); ++g) {
    const auto& networks = c.networks.any[g].networks;
    if (networks.empty()) {
      return Fail("network group " + std::to_string(g) + ": at least one network is required");
    }
    for (size_t n = 0; n < networks.size(); ++n) {
      if (networks[n].name.empty()) {
        return Fail("network group " + std::to_string(g) + ", network " + std::to_string(n) +
                    ": name is required");
      }
    }
  }
  if (c.flavor.empty()) return Fail("flavor is required");
  // The address of each field is paired with its YAML key, so the message names the key as the
  // file writes it.
  const std::pair<const char*, const std::string*> hosts[] = {
      {"build_storage_released_host", &c.build_storage_released_host},
      {"build_storage_builds_host", &c.build_storage_builds_host}};
  for (const auto& [key, value] : hosts) {
    // An empty host is accepted, since the getters replace it with a default.
    if (!value->empty() && !IsHostPort(*value)) {
      return Fail(
          fmt::format("{} {} is not a host name with an optional port", key, strx::Quote(*value)));
    }
  }
  return {};
}

// A negative time-out has no meaning for the servers; zero means the default.
core::Error ValidateTimeouts(const MonitoringHTTPTimeoutConfig& t, const std::string& prefix) {
  // Each message is the prefix followed by the check's name, for example "metrics http read header
  // timeout cannot be negative".
  const std::pair<Duration, const char*> checks[] = {
      {t.read.header, "read header"},
      {t.read.request, "read request"},
      {t.write, "write"},
      {t.idle, "idle"},
  };
  for (const auto& [value, name] : checks) {
    if (value < Duration::zero()) return Fail(prefix + name + " timeout cannot be negative");
  }
  return {};
}

core::Error ValidateMetrics(const MetricsConfig& c) {
  if (c.namespace_.empty()) return Fail("metrics namespace is required");
  if (c.http.address.empty()) return Fail("metrics http address is required");
  return ValidateTimeouts(c.http.timeouts, "metrics http ");
}

core::Error ValidateHealth(const MonitoringConfig& c) {
  if (c.http.address.empty()) return Fail("http address is required");
  return ValidateTimeouts(c.http.timeouts, "http ");
}

// Anything but a DNS name (a colon above all) would change the scope namespace.
core::Error ValidateCloud(const CloudConfig& c) {
  const std::string& d = c.dns_domain;
  // An empty domain passes here; the record's getter supplies the default.
  if (d.empty() || IsDNSName(d)) return {};
  return Fail(fmt::format("cloud dns_domain {} is not a DNS domain", strx::Quote(d)));
}

}  // namespace

// Answers why a domain id or name may not be used, or an empty view when it may. The cluster
// user's own domain is checked first, then the cluster's default domain.
std::string_view ReservedDomain(const ZarnVeltClusterConfig& cluster, std::string_view id,
                                std::string_view name) {
  // An empty id never matches here, even when the cluster's domain_id is empty.
  if (!id.empty() && id == cluster.domain_id) return "the cluster user's own domain";
  // The name is compared with strx::EqualFold, and only when both names are given.
  if (!name.empty() && !cluster.domain_name.empty() && strx::EqualFold(name, cluster.domain_name)) {
    return "the cluster user's own domain";
  }
  if (id == kClusterDefaultDomainID || strx::EqualFold(name, kClusterDefaultDomainName)) {
    return "the cluster's default domain";
  }
  return {};
}

// Fills in two default internet network groups when none were given, then checks the sections in a
// fixed order. The first failing check ends the run, wrapped with its section's name. The default
// groups are set before any check runs, so they stay in the record even when validation fails.
core::Error Config::Validate() {
  if (project.internet_networks.any.empty()) {
    project.internet_networks.any = {
        VANetworkGroup{{VANetworkRef{"ZarnVeltPublic"}}},
        VANetworkGroup{{VANetworkRef{"public"}}},
    };
  }
  // The database comes first, which is why an empty file is reported as missing the database host.
  if (auto err = ValidateDatabase(database)) {
    return core::Wrap(err, "failed to validate database config");
  }
  if (auto err = ValidateConnector(connector_ctl)) {
    return core::Wrap(err, "failed to validate connector config");
  }
  if (auto err = ValidateCluster(zarn_velt_cluster)) {
    return core::Wrap(err, "failed to validate zarn velt cluster config");
  }
  // Registration gets the cluster section as well, to compare its domain name with the cluster's
  // domains.
  if (auto err = ValidateRegistration(registration, zarn_velt_cluster)) {
    return core::Wrap(err, "failed to validate registration config");
  }
  if (auto err = ValidateProvisioning(provisioning)) {
    return core::Wrap(err, "failed to validate provisioning config");
  }
  if (auto err = ValidateVADeployment(va_deployment)) {
    return core::Wrap(err, "failed to validate va deployment config");
  }
  if (auto err = ValidateMetrics(metrics)) {
    return core::Wrap(err, "failed to validate metrics config");
  }
  if (auto err = ValidateHealth(health)) {
    return core::Wrap(err, "failed to validate health config");
  }
  if (auto err = ValidateCloud(cloud)) {
    return core::Wrap(err, "failed to validate cloud config");
  }
  return {};
}

}  // namespace config
