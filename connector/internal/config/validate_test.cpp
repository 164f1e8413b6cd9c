/*
 * Checks config validation by starting from a configuration that passes, changing one thing per
 * case and comparing the full error text of Validate with the expected text. Each case therefore
 * fixes both which check fails first and its exact wording. A second test fills the sections of an
 * empty Config one by one to fix the order in which sections are checked. Further tests show three
 * things: validation fills default internet networks as a side effect, the returned error keeps
 * the section's own error as its cause, and GetUsageCollectionInterval and WithDefaults follow set
 * defaulting rules.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connector/internal/config/config.h"
#include "testing/error_matchers.h"

namespace config {
namespace {

using std::chrono::seconds;

// A configuration that passes every check.
Config ValidConfig() {
  // Every field that a check requires is set here, so a case that breaks one field fails at that
  // field's check and nowhere else. A newly required field must also be set here, or every case
  // that expects an empty text starts to fail.
  Config c;
  c.database.host = "db.local";
  c.database.port = 5432;
  c.database.username = "tm";
  c.database.password = Secret("db-secret");
  c.database.name = "tethermill";
  c.connector_ctl.socket = "/run/tm/ctl.sock";
  c.zarn_velt_cluster.address = "https://kpx:5000/v3";
  c.zarn_velt_cluster.username = "svc";
  c.zarn_velt_cluster.password = Secret("cluster-secret");
  c.zarn_velt_cluster.domain_id = "d1";
  c.zarn_velt_cluster.prometheus_address = "https://kpx:9090";
  c.zarn_velt_cluster.webcp_address = "https://kpx:8888";
  c.registration.default_registration_name = "zv";
  c.registration.client_timeout = seconds(30);
  c.registration.domain_name = "zv-domain";
  c.registration.va_project_name = "zv-va";
  c.provisioning.timeout = seconds(60);
  c.provisioning.cleanup_timeout = seconds(60);
  // One group holding one network named "private". The VA network cases rely on this shape:
  // pushing a group makes it group 1, and pushing onto group 0 makes the new network network 1.
  c.va_deployment.networks.any = {VANetworkGroup{{VANetworkRef{"private"}}}};
  c.va_deployment.flavor = "va.medium";
  c.metrics.namespace_ = "tm";
  c.metrics.http.address = ":9090";
  c.health.http.address = ":9091";
  return c;
}

// One table row. mutate runs on a fresh ValidConfig, and want is compared with the whole error
// text, so both the section prefix and the message must match exactly.
struct Case {
  const char* name;
  std::function<void(Config&)> mutate;
  std::string want;  // empty: passes
};

// Inside a section, a case that breaks two fields at once expects the earlier check's message, and
// that is how the order of checks within a section is pinned. The port cases show that only zero
// is refused: -1 passes, so the port check tests for zero and not for a range.
const std::vector<Case> kCases = {
    // database: every check, in the order of the checks.
    {"db host", [](Config& c) { c.database.host = ""; },
     "failed to validate database config: database host is required"},
    {"db port", [](Config& c) { c.database.port = 0; },
     "failed to validate database config: database port is required"},
    {"db negative port passes", [](Config& c) { c.database.port = -1; }, ""},
    {"db username", [](Config& c) { c.database.username = ""; },
     "failed to validate database config: database username is required"},
    {"db password", [](Config& c) { c.database.password = Secret(); },
     "failed to validate database config: database password is required"},
    {"db name", [](Config& c) { c.database.name = ""; },
     "failed to validate database config: database name is required"},
    {"db isolation", [](Config& c) { c.database.transaction_isolation_level = -1; },
     "failed to validate database config: database transaction isolation level cannot be "
     "negative"},
    {"db idle conns checked before open conns",
     [](Config& c) {
       // Open connections are set negative first, yet the expected text names idle connections, so
       // the idle check runs before the open one. Swapping the two checks would change this text.
       c.database.max_open_conns = -1;
       c.database.max_idle_conns = -1;
     },
     "failed to validate database config: database max idle connections cannot be negative"},
    {"db open conns", [](Config& c) { c.database.max_open_conns = -1; },
     "failed to validate database config: database max open connections cannot be negative"},
    {"db idle lifetime checked before conn lifetime",
     [](Config& c) {
       // Again both are negative, and the idle lifetime message is expected, so idle lifetime is
       // checked before connection lifetime.
       c.database.max_conn_lifetime = seconds(-1);
       c.database.max_idle_lifetime = seconds(-1);
     },
     "failed to validate database config: database max idle connection lifetime cannot be "
     "negative"},
    {"db conn lifetime", [](Config& c) { c.database.max_conn_lifetime = seconds(-1); },
     "failed to validate database config: database max connection lifetime cannot be negative"},
    {"db host before port", [](Config& c) { c.database = {}; },
     "failed to validate database config: database host is required"},

    {"connector socket", [](Config& c) { c.connector_ctl.socket = ""; },
     "failed to validate connector config: connector socket path is required"},

    // cluster: checks run username, password, address, domain_id, prometheus, webcp.
    {"cluster all empty", [](Config& c) { c.zarn_velt_cluster = {}; },
     "failed to validate zarn velt cluster config: zarn velt cluster username is required"},
    {"cluster password", [](Config& c) { c.zarn_velt_cluster.password = Secret(); },
     "failed to validate zarn velt cluster config: zarn velt cluster password is required"},
    {"cluster address", [](Config& c) { c.zarn_velt_cluster.address = ""; },
     "failed to validate zarn velt cluster config: zarn velt cluster address is required"},
    {"cluster domain id", [](Config& c) { c.zarn_velt_cluster.domain_id = ""; },
     "failed to validate zarn velt cluster config: zarn velt cluster domain_id is required"},
    {"cluster prometheus", [](Config& c) { c.zarn_velt_cluster.prometheus_address = ""; },
     "failed to validate zarn velt cluster config: zarn velt cluster prometheus_address is "
     "required"},
    {"cluster webcp", [](Config& c) { c.zarn_velt_cluster.webcp_address = ""; },
     "failed to validate zarn velt cluster config: zarn velt cluster webcp_address is required"},

    {"registration all empty", [](Config& c) { c.registration = {}; },
     "failed to validate registration config: default registration name is required"},
    {"registration client timeout zero", [](Config& c) { c.registration.client_timeout = {}; },
     "failed to validate registration config: registration client timeout must be greater than "
     "zero"},
    {"registration client timeout negative",
     [](Config& c) { c.registration.client_timeout = seconds(-1); },
     "failed to validate registration config: registration client timeout must be greater than "
     "zero"},
    {"registration domain", [](Config& c) { c.registration.domain_name = ""; },
     "failed to validate registration config: registration domain name is required"},
    // The connector's domain is never the cluster user's own nor the cluster's default one:
    // its user gets admin over every project there.
    {"registration domain is the user's own",
     [](Config& c) {
       // "Corp" and "corp" differ only in case and still collide, so this comparison ignores case.
       // The message quotes the registration value as written.
       c.zarn_velt_cluster.domain_name = "Corp";
       c.registration.domain_name = "corp";
     },
     "failed to validate registration config: registration domain name \"corp\" names the "
     "cluster user's own domain: the connector needs a domain of its own"},
    {"registration domain is the default one",
     [](Config& c) { c.registration.domain_name = "Default"; },
     "failed to validate registration config: registration domain name \"Default\" names the "
     "cluster's default domain: the connector needs a domain of its own"},
    {"registration domain beside a named user domain passes",
     [](Config& c) { c.zarn_velt_cluster.domain_name = "Corp"; }, ""},
    {"registration va project", [](Config& c) { c.registration.va_project_name = ""; },
     "failed to validate registration config: registration VA appliance project name is "
     "required"},
    {"redundancy raid1", [](Config& c) { c.registration.storage_policy.redundancy.type = "raid1"; },
     "failed to validate registration config: invalid "
     "registration.storage_policy.redundancy.type \"raid1\": must be \"erasure_coding\" or "
     "\"replication\""},
    {"redundancy is case sensitive",
     [](Config& c) { c.registration.storage_policy.redundancy.type = "Replication"; },
     "failed to validate registration config: invalid "
     "registration.storage_policy.redundancy.type \"Replication\": must be \"erasure_coding\" or "
     "\"replication\""},
    {"redundancy replication passes",
     [](Config& c) { c.registration.storage_policy.redundancy.type = "replication"; }, ""},
    {"redundancy erasure coding passes",
     [](Config& c) { c.registration.storage_policy.redundancy.type = "erasure_coding"; }, ""},

    {"provisioning timeout zero, cleanup zero", [](Config& c) { c.provisioning = {}; },
     "failed to validate provisioning config: provisioning timeout must be greater than zero"},
    {"provisioning cleanup checked after timeout passes",
     [](Config& c) {
       // A one-second timeout gets past the timeout check, so the cleanup check is reached. When
       // both are zero, as in the case above, the timeout message comes first.
       c.provisioning.timeout = seconds(1);
       c.provisioning.cleanup_timeout = {};
     },
     "failed to validate provisioning config: provisioning cleanup timeout must be greater than "
     "zero"},
    {"provisioning cleanup negative",
     [](Config& c) { c.provisioning.cleanup_timeout = seconds(-1); },
     "failed to validate provisioning config: provisioning cleanup timeout must be greater than "
     "zero"},

    {"va no groups", [](Config& c) { c.va_deployment.networks.any.clear(); },
     "failed to validate va deployment config: at least one candidate network group is "
     "required"},
    {"va second group empty",
     [](Config& c) { c.va_deployment.networks.any.push_back(VANetworkGroup{}); },
     "failed to validate va deployment config: network group 1: at least one network is "
     "required"},
    {"va second network unnamed",
     [](Config& c) { c.va_deployment.networks.any[0].networks.push_back(VANetworkRef{}); },
     "failed to validate va deployment config: network group 0, network 1: name is required"},
    {"va groups checked in order",
     [](Config& c) {
       // Group 1's third network (index 2) has no name, and group 2 is empty. The expected text
       // names group 1, network 2, so groups are walked in order, each group's networks are walked
       // before the next group, and the first fault ends the walk. Indices in the message start at
       // zero.
       c.va_deployment.networks.any = {
           VANetworkGroup{{VANetworkRef{"a"}}},
           VANetworkGroup{{VANetworkRef{"b"}, VANetworkRef{"c"}, VANetworkRef{""}}},
           VANetworkGroup{},
       };
     },
     "failed to validate va deployment config: network group 1, network 2: name is required"},
    {"va flavor", [](Config& c) { c.va_deployment.flavor = ""; },
     "failed to validate va deployment config: flavor is required"},
    {"va build storage hosts pass",
     [](Config& c) {
       // A plain host name and an IPv4 address with a port both pass. The cases below refuse a
       // path, user information, a scheme, port 0, port 65536, an empty port and a second port, so
       // only a port from 1 to 65535 is accepted.
       c.va_deployment.build_storage_released_host = "released.bs.example";
       c.va_deployment.build_storage_builds_host = "10.0.0.7:8443";
     },
     ""},
    {"va released host with a path",
     [](Config& c) { c.va_deployment.build_storage_released_host = "bs.example/x"; },
     "failed to validate va deployment config: build_storage_released_host \"bs.example/x\" is "
     "not a host name with an optional port"},
    {"va builds host with user information",
     [](Config& c) { c.va_deployment.build_storage_builds_host = "u@bs.example"; },
     "failed to validate va deployment config: build_storage_builds_host \"u@bs.example\" is not "
     "a host name with an optional port"},
    {"va builds host with a scheme",
     [](Config& c) { c.va_deployment.build_storage_builds_host = "https://bs.example"; },
     "failed to validate va deployment config: build_storage_builds_host "
     "\"https://bs.example\" is not a host name with an optional port"},
    {"va builds host with port 0",
     [](Config& c) { c.va_deployment.build_storage_builds_host = "bs.example:0"; },
     "failed to validate va deployment config: build_storage_builds_host \"bs.example:0\" is not "
     "a host name with an optional port"},
    {"va builds host with port 65536",
     [](Config& c) { c.va_deployment.build_storage_builds_host = "bs.example:65536"; },
     "failed to validate va deployment config: build_storage_builds_host \"bs.example:65536\" is "
     "not a host name with an optional port"},
    {"va builds host with an empty port",
     [](Config& c) { c.va_deployment.build_storage_builds_host = "bs.example:"; },
     "failed to validate va deployment config: build_storage_builds_host \"bs.example:\" is not "
     "a host name with an optional port"},
    {"va builds host with two ports",
     [](Config& c) { c.va_deployment.build_storage_builds_host = "bs.example:1:2"; },
     "failed to validate va deployment config: build_storage_builds_host \"bs.example:1:2\" is "
     "not a host name with an optional port"},

    {"metrics namespace before address", [](Config& c) { c.metrics = {}; },
     "failed to validate metrics config: metrics namespace is required"},
    {"metrics address", [](Config& c) { c.metrics.http.address = ""; },
     "failed to validate metrics config: metrics http address is required"},
    {"health address", [](Config& c) { c.health.http.address = ""; },
     "failed to validate health config: http address is required"},
    // Server time-outs: zero means the default, negative means nothing and is refused.
    {"metrics read header timeout negative",
     [](Config& c) { c.metrics.http.timeouts.read.header = seconds(-1); },
     "failed to validate metrics config: metrics http read header timeout cannot be negative"},
    {"metrics read request timeout negative",
     [](Config& c) { c.metrics.http.timeouts.read.request = seconds(-1); },
     "failed to validate metrics config: metrics http read request timeout cannot be negative"},
    {"metrics write timeout negative",
     [](Config& c) { c.metrics.http.timeouts.write = std::chrono::nanoseconds(-1); },
     "failed to validate metrics config: metrics http write timeout cannot be negative"},
    {"metrics idle timeout negative", [](Config& c) { c.metrics.http.timeouts.idle = seconds(-1); },
     "failed to validate metrics config: metrics http idle timeout cannot be negative"},
    {"health read header timeout negative",
     [](Config& c) { c.health.http.timeouts.read.header = seconds(-1); },
     "failed to validate health config: http read header timeout cannot be negative"},
    {"health idle timeout negative", [](Config& c) { c.health.http.timeouts.idle = seconds(-1); },
     "failed to validate health config: http idle timeout cannot be negative"},
    {"health timeouts zero or positive",
     [](Config& c) {
       // Every value here is zero or positive, so wherever each one lands in the structure the
       // case must pass. Zero stands for the default and is allowed.
       c.health.http.timeouts = {{seconds(0), seconds(1)}, seconds(0), seconds(2)};
       c.metrics.http.timeouts = {{seconds(3), seconds(0)}, seconds(4), seconds(0)};
     },
     ""},

    // cloud: the DNS domain of the scope namespace, when set.
    {"cloud dns domain passes", [](Config& c) { c.cloud.dns_domain = "eu-2.cloud.example"; }, ""},
    {"cloud dns domain with a colon", [](Config& c) { c.cloud.dns_domain = "cloud.example:x"; },
     "failed to validate cloud config: cloud dns_domain \"cloud.example:x\" is not a DNS domain"},
    {"cloud dns domain empty label", [](Config& c) { c.cloud.dns_domain = "cloud..example"; },
     "failed to validate cloud config: cloud dns_domain \"cloud..example\" is not a DNS domain"},
    {"cloud dns domain trailing dot", [](Config& c) { c.cloud.dns_domain = "cloud.example."; },
     "failed to validate cloud config: cloud dns_domain \"cloud.example.\" is not a DNS domain"},
    {"cloud dns domain hyphen at a label's edge",
     [](Config& c) { c.cloud.dns_domain = "-cloud.example"; },
     "failed to validate cloud config: cloud dns_domain \"-cloud.example\" is not a DNS domain"},
    {"cloud dns domain label of 64",
     [](Config& c) { c.cloud.dns_domain = std::string(64, 'a') + ".example"; },
     "failed to validate cloud config: cloud dns_domain \"" + std::string(64, 'a') +
         ".example\" is not a DNS domain"},

    // Values that are not checked.
    {"unchecked fields stay unchecked",
     [](Config& c) {
       // Each of these is emptied or set out of range and validation still passes, so none of them
       // is checked. A negative interval is instead replaced by GetUsageCollectionInterval, and a
       // list that holds an empty group is kept as it is, as FillsDefaultInternetNetworks shows.
       c.log = {};
       c.va_deployment.root_password = Secret();
       c.usage_collection_interval = seconds(-5);
       c.project.internet_networks.any = {VANetworkGroup{}};
     },
     ""},
};

// Each case gets its own ValidConfig, so no change leaks into the next case, and SCOPED_TRACE
// labels any failure with the case name. A passing result must give an empty text(), which is what
// the cases with "" expect.
TEST(ConfigValidate, FirstFailingCheck) {
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Config c = ValidConfig();
    tc.mutate(c);
    EXPECT_EQ(c.Validate().text(), tc.want);
  }
}

// Filling the sections one after another walks through the sections in their checking order.
TEST(ConfigValidate, SectionsAreCheckedInOrder) {
  // The lambdas capture valid by reference; it lives for the whole test, so each copy taken from
  // it is still good.
  const Config valid = ValidConfig();
  const std::vector<std::pair<std::function<void(Config&)>, std::string>> steps = {
      {[](Config&) {}, "failed to validate database config"},
      {[&](Config& c) { c.database = valid.database; }, "failed to validate connector config"},
      {[&](Config& c) { c.connector_ctl = valid.connector_ctl; },
       "failed to validate zarn velt cluster config"},
      {[&](Config& c) { c.zarn_velt_cluster = valid.zarn_velt_cluster; },
       "failed to validate registration config"},
      {[&](Config& c) { c.registration = valid.registration; },
       "failed to validate provisioning config"},
      {[&](Config& c) { c.provisioning = valid.provisioning; },
       "failed to validate va deployment config"},
      {[&](Config& c) { c.va_deployment = valid.va_deployment; },
       "failed to validate metrics config"},
      {[&](Config& c) { c.metrics = valid.metrics; }, "failed to validate health config"},
      {[&](Config& c) { c.health = valid.health; }, ""},
  };
  // A default Config leaves every section empty, so the first step, which does nothing, fails in
  // the database section. Each step after that copies one valid section in, and the failure moves
  // on to the next section. The last step passes with cloud, log, project and the usage interval
  // still at their defaults, so those defaults pass too.
  Config c;
  for (const auto& [fill, want_prefix] : steps) {
    fill(c);
    const std::string got = c.Validate().text();
    SCOPED_TRACE(want_prefix);
    if (want_prefix.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // rfind with start 0 can only match at position 0, so this is a starts-with test. Appending
      // ": " keeps a section name from matching a longer one that shares its beginning.
      EXPECT_EQ(got.rfind(want_prefix + ": ", 0), 0u) << got;
    }
  }
}

// Flattens each group to its network names. An empty group stays as an empty inner vector, so an
// empty group and a missing group compare differently.
std::vector<std::vector<std::string>> Names(const VANetworksConfig& n) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : n.any) {
    out.emplace_back();
    for (const auto& r : g.networks) out.back().push_back(r.name);
  }
  return out;
}

TEST(ConfigValidate, FillsDefaultInternetNetworks) {
  using Groups = std::vector<std::vector<std::string>>;
  // Two groups of one network each. Vectors compare element by element, so the order of the groups
  // matters too.
  const Groups defaults = {{"ZarnVeltPublic"}, {"public"}};

  Config valid = ValidConfig();
  EXPECT_OK(valid.Validate());
  EXPECT_EQ(Names(valid.project.internet_networks), defaults);

  // Filled first, even when a later check fails.
  Config empty;
  // The empty Config fails at the database check, yet its internet networks are already filled, so
  // the defaults are applied before any check can return.
  EXPECT_FALSE(empty.Validate().ok());
  EXPECT_EQ(Names(empty.project.internet_networks), defaults);

  // A configured list stays as it is, even with an empty group; the VA networks are untouched.
  Config configured = ValidConfig();
  // An empty group followed by a group with one network named "ext". The list is not empty, so it
  // is kept unchanged; only an empty list is replaced by the defaults.
  configured.project.internet_networks.any = {VANetworkGroup{}, VANetworkGroup{{{"ext"}}}};
  EXPECT_OK(configured.Validate());
  EXPECT_EQ(Names(configured.project.internet_networks), (Groups{{}, {"ext"}}));
  EXPECT_EQ(Names(configured.va_deployment.networks), (Groups{{"private"}}));
}

TEST(ConfigValidate, ErrorsKeepTheSectionAsCause) {
  Config c = ValidConfig();
  c.database.host.clear();
  // ASSERT_TRUE stops the test if no error came back, so Unwrap is only called on a real failure.
  // The cause's text has no "failed to validate database config: " prefix; that prefix belongs
  // only to the outer error.
  const core::Error err = c.Validate();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Unwrap(), tmtest::ErrorTextIs("database host is required"));
}

TEST(ConfigDefaults, UsageCollectionInterval) {
  // Zero and negative intervals both become 20 minutes. Any positive value, down to one
  // nanosecond, is kept as configured.
  const struct {
    Duration configured;
    Duration want;
  } cases[] = {
      {Duration::zero(), std::chrono::minutes(20)},
      {seconds(-1), std::chrono::minutes(20)},
      {std::chrono::minutes(5), std::chrono::minutes(5)},
      {std::chrono::nanoseconds(1), std::chrono::nanoseconds(1)},
  };
  for (const auto& tc : cases) {
    Config c;
    c.usage_collection_interval = tc.configured;
    // The configured count is printed with a failure, since the durations alone do not say which
    // row failed.
    EXPECT_EQ(c.GetUsageCollectionInterval(), tc.want) << tc.configured.count();
  }
}

TEST(ConfigDefaults, MonitoringTimeoutsReplaceOnlyZeros) {
  MonitoringHTTPTimeoutConfig t;
  // Only an exact zero is replaced; a negative value passes through unchanged, which is why
  // Validate must refuse negative server timeouts on its own.
  t.read.header = seconds(-1);  // negative: unchanged
  t.read.request = seconds(2);  // set: unchanged
  // write and idle zero: defaulted
  const MonitoringHTTPTimeoutConfig got = t.WithDefaults();
  EXPECT_EQ(got.read.header, seconds(-1));
  EXPECT_EQ(got.read.request, seconds(2));
  // The built-in defaults are 5s read header, 15s read request, 15s write and 30s idle; the
  // zero-value checks below cover the read pair.
  EXPECT_EQ(got.write, seconds(15));
  EXPECT_EQ(got.idle, seconds(30));

  const MonitoringHTTPTimeoutConfig zero = MonitoringHTTPTimeoutConfig{}.WithDefaults();
  EXPECT_EQ(zero.read.header, seconds(5));
  EXPECT_EQ(zero.read.request, seconds(15));

  // Explicit arguments stand in for the built-in defaults in the order read header, read request,
  // write, idle, and they apply only to fields that are zero.
  const MonitoringHTTPTimeoutConfig custom =
      MonitoringHTTPTimeoutConfig{}.WithDefaults(seconds(1), seconds(2), seconds(3), seconds(4));
  EXPECT_EQ(custom.read.header, seconds(1));
  EXPECT_EQ(custom.read.request, seconds(2));
  EXPECT_EQ(custom.write, seconds(3));
  EXPECT_EQ(custom.idle, seconds(4));
}

}  // namespace
}  // namespace config
