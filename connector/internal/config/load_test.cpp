/*
 * Tests for reading the configuration: Decode turns YAML text into a Config, and LoadFromFile puts
 * file checks in front of it. The cases pin down which keys are read and how scalars convert, that
 * absent keys stay zero, the exact line and column of each error, the limits on nesting depth and
 * on lists multiplied by aliases, that messages never carry a secret value, and that decoded
 * durations reach Config::Validate unchanged. TempDir supplies scratch files, a FIFO and a
 * symbolic link for the file cases.
 */
#include "connector/internal/config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Every key of the file, with values that differ from the zero value.
constexpr const char* kFullYAML = R"(
database:
  host: db.local
  port: 6543
  username: tm
  password: db-secret
  name: tethermill
  transaction_isolation_level: 6
  max_idle_conns: 3
  max_open_conns: 12
  max_idle_lifetime: 1h30m
  max_conn_lifetime: 300ms
  extra_key: ignored
zarn_velt_cluster:
  address: https://kpx:5000/v3
  username: svc
  password: cluster-secret
  domain_id: d-1
  domain_name: Default
  project_name: admin
  prometheus_address: https://kpx:9090
  webcp_address: https://kpx:8888
connector_ctl:
  socket: /run/tm/ctl.sock
log:
  level: Warning
  driver: stdout
registration:
  default_registration_name: Zarn Velt
  client_timeout: 45s
  domain_name: zv
  storage_policy_name: gold
  storage_policy:
    tier: 2
    failure_domain: rack
    redundancy:
      type: erasure_coding
      m: 2
      n: 4
    total_iops_sec_per_gb: 50
  va_project_name: zv-va
provisioning:
  timeout: 30m
  cleanup_timeout: -1s
va_deployment:
  networks:
    any:
      - networks:
          - name: a
          - name: b
      - networks:
          - name: c
  flavor: va.large
  root_password: va-secret
  enable_sshd: true
  enable_fips: yes
  build_storage_source: https://builds
  build_storage_branch: stable
  build_storage_build: "924"
  build_storage_released_host: released.bs.example
  build_storage_builds_host: ci.bs.example:8443
project:
  internet_networks:
    any:
      - networks:
          - name: ext
testing:
  log-request-body: true
  log-request-headers: true
  log-response-body: true
  log-response-headers: true
  log-sql-queries: true
  insecure-tls: true
  openstack-public-endpoint: true
  job-stop-wait: 1500ms
  registration-lease-term: 4s
metrics:
  namespace: zv
  http:
    address: ":9090"
    timeouts:
      read:
        header: 1s
        request: 2s
      write: 3s
      idle: 4s
health:
  http:
    address: ":9091"
    timeouts:
      read:
        header: 0s
        request: -1s
      write: 1m
      idle: 2h
usage_collection_interval: 5m
cloud:
  dns_domain: eu-2.cloud.example
unknown_section:
  nested: [1, 2, 3]
)";

// Decodes kFullYAML and checks every field against the value written for it. The extra_key,
// unknown_section and the nested flow list must not make decoding fail, because keys the record
// lacks are ignored.
TEST(ConfigDecode, ReadsEveryKey) {
  auto decoded = Decode(kFullYAML);
  ASSERT_OK(decoded);
  // A reference into the result, so the checks below read the decoded record without copying it.
  const Config& c = *decoded;

  EXPECT_EQ(c.database.host, "db.local");
  EXPECT_EQ(c.database.port, 6543);
  EXPECT_EQ(c.database.username, "tm");
  EXPECT_EQ(c.database.password.Reveal(), "db-secret");
  EXPECT_EQ(c.database.name, "tethermill");
  EXPECT_EQ(c.database.transaction_isolation_level, 6);
  EXPECT_EQ(c.database.max_idle_conns, 3);
  EXPECT_EQ(c.database.max_open_conns, 12);
  // Compound durations add their parts: 1h30m is 5400 seconds, the same value as hours(1) +
  // minutes(30).
  EXPECT_EQ(c.database.max_idle_lifetime, hours(1) + minutes(30));
  EXPECT_EQ(c.database.max_conn_lifetime, milliseconds(300));

  EXPECT_EQ(c.zarn_velt_cluster.address, "https://kpx:5000/v3");
  EXPECT_EQ(c.zarn_velt_cluster.username, "svc");
  EXPECT_EQ(c.zarn_velt_cluster.password.Reveal(), "cluster-secret");
  EXPECT_EQ(c.zarn_velt_cluster.domain_id, "d-1");
  EXPECT_EQ(c.zarn_velt_cluster.domain_name, "Default");
  EXPECT_EQ(c.zarn_velt_cluster.project_name, "admin");
  EXPECT_EQ(c.zarn_velt_cluster.prometheus_address, "https://kpx:9090");
  EXPECT_EQ(c.zarn_velt_cluster.webcp_address, "https://kpx:8888");

  EXPECT_EQ(c.connector_ctl.socket, "/run/tm/ctl.sock");
  EXPECT_EQ(c.log.level, "Warning");
  EXPECT_EQ(c.log.driver, "stdout");

  EXPECT_EQ(c.registration.default_registration_name, "Zarn Velt");
  EXPECT_EQ(c.registration.client_timeout, seconds(45));
  EXPECT_EQ(c.registration.domain_name, "zv");
  EXPECT_EQ(c.registration.storage_policy_name, "gold");
  EXPECT_EQ(c.registration.storage_policy.tier, 2);
  EXPECT_EQ(c.registration.storage_policy.failure_domain, "rack");
  EXPECT_EQ(c.registration.storage_policy.redundancy.type, "erasure_coding");
  EXPECT_EQ(c.registration.storage_policy.redundancy.m, 2);
  EXPECT_EQ(c.registration.storage_policy.redundancy.n, 4);
  EXPECT_EQ(c.registration.storage_policy.total_iops_sec_per_gb, 50);
  EXPECT_EQ(c.registration.va_project_name, "zv-va");

  EXPECT_EQ(c.provisioning.timeout, minutes(30));
  // A negative duration decodes without complaint; only Validate refuses it, as the durations test
  // below shows.
  EXPECT_EQ(c.provisioning.cleanup_timeout, seconds(-1));

  ASSERT_EQ(c.va_deployment.networks.any.size(), 2u);
  ASSERT_EQ(c.va_deployment.networks.any[0].networks.size(), 2u);
  EXPECT_EQ(c.va_deployment.networks.any[0].networks[0].name, "a");
  EXPECT_EQ(c.va_deployment.networks.any[0].networks[1].name, "b");
  ASSERT_EQ(c.va_deployment.networks.any[1].networks.size(), 1u);
  EXPECT_EQ(c.va_deployment.networks.any[1].networks[0].name, "c");
  EXPECT_EQ(c.va_deployment.flavor, "va.large");
  EXPECT_EQ(c.va_deployment.root_password.Reveal(), "va-secret");
  EXPECT_TRUE(c.va_deployment.enable_sshd);
  // YAML's "yes" is accepted as true for a boolean field, just as "true" is for enable_sshd.
  EXPECT_TRUE(c.va_deployment.enable_fips);
  EXPECT_EQ(c.va_deployment.build_storage_source, "https://builds");
  EXPECT_EQ(c.va_deployment.build_storage_branch, "stable");
  // Quoted in the file so that it stays text; the field keeps the digits exactly as written.
  EXPECT_EQ(c.va_deployment.build_storage_build, "924");
  EXPECT_EQ(c.va_deployment.GetBuildStorageReleasedHost(), "released.bs.example");
  EXPECT_EQ(c.va_deployment.GetBuildStorageBuildsHost(), "ci.bs.example:8443");
  // A record built with no values falls back to the library defaults through the getters, while
  // the fields themselves stay empty.
  EXPECT_EQ(VADeploymentConfig().GetBuildStorageReleasedHost(), kDefaultBuildStorageReleasedHost);
  EXPECT_EQ(VADeploymentConfig().GetBuildStorageBuildsHost(), kDefaultBuildStorageBuildsHost);

  ASSERT_EQ(c.project.internet_networks.any.size(), 1u);
  ASSERT_EQ(c.project.internet_networks.any[0].networks.size(), 1u);
  EXPECT_EQ(c.project.internet_networks.any[0].networks[0].name, "ext");

  EXPECT_TRUE(c.testing.log_request_body);
  EXPECT_TRUE(c.testing.log_request_headers);
  EXPECT_TRUE(c.testing.log_response_body);
  EXPECT_TRUE(c.testing.log_response_headers);
  EXPECT_TRUE(c.testing.log_sql_queries);
  EXPECT_TRUE(c.testing.insecure_tls);
  EXPECT_TRUE(c.testing.openstack_public_endpoint);
  EXPECT_EQ(c.testing.job_stop_wait, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.testing.registration_lease_term, std::chrono::seconds(4));

  // The C++ field carries a trailing underscore because namespace is a keyword, but the YAML key
  // is plain "namespace".
  EXPECT_EQ(c.metrics.namespace_, "zv");
  EXPECT_EQ(c.metrics.http.address, ":9090");
  EXPECT_EQ(c.metrics.http.timeouts.read.header, seconds(1));
  EXPECT_EQ(c.metrics.http.timeouts.read.request, seconds(2));
  EXPECT_EQ(c.metrics.http.timeouts.write, seconds(3));
  EXPECT_EQ(c.metrics.http.timeouts.idle, seconds(4));
  EXPECT_EQ(c.health.http.address, ":9091");
  EXPECT_EQ(c.health.http.timeouts.read.header, seconds(0));
  EXPECT_EQ(c.health.http.timeouts.read.request, seconds(-1));
  EXPECT_EQ(c.health.http.timeouts.write, minutes(1));
  EXPECT_EQ(c.health.http.timeouts.idle, hours(2));

  EXPECT_EQ(c.usage_collection_interval, minutes(5));
  // The cloud DNS domain is read through a getter that, like the build storage hosts, answers the
  // default when the field is empty.
  EXPECT_EQ(c.GetCloudDNSDomain(), "eu-2.cloud.example");
  EXPECT_EQ(Config().GetCloudDNSDomain(), kDefaultCloudDNSDomain);

  // The health time-outs as the server would get them: zero defaulted, negative unchanged.
  const auto t = c.health.http.timeouts.WithDefaults();
  // A zero header time-out (written as 0s in the file) comes back as 5s from WithDefaults.
  EXPECT_EQ(t.read.header, seconds(5));
  // The -1s request time-out passes through WithDefaults untouched; only a zero value is replaced.
  EXPECT_EQ(t.read.request, seconds(-1));
}

// What the file does not say stays at zero; nothing is defaulted while reading.
TEST(ConfigDecode, AbsentAndNullKeysStayZero) {
  // An empty text, a document holding only a comment, a null document, sections whose values are
  // null, and a file of unknown keys must all decode without error into the same zero record.
  const char* cases[] = {
      "",           "# only a comment\n",
      "~\n",        "database:\nlog:\n  level: ~\nva_deployment:\n  networks:\n    any: ~\n",
      "other: 1\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto decoded = Decode(yaml);
    ASSERT_OK(decoded);
    // Each of these fields lies in a different section, so a default filled in during decoding for
    // any of those sections would show up here.
    EXPECT_EQ(decoded->database.port, 0);
    EXPECT_TRUE(decoded->database.host.empty());
    EXPECT_TRUE(decoded->log.level.empty());
    EXPECT_TRUE(decoded->va_deployment.networks.any.empty());
    EXPECT_TRUE(decoded->project.internet_networks.any.empty());
    EXPECT_EQ(decoded->usage_collection_interval, Duration::zero());
    EXPECT_FALSE(decoded->testing.insecure_tls);
  }
}

// Scalars are converted by the type of the field, not by how YAML itself would type the value.
TEST(ConfigDecode, ScalarsOfOtherKinds) {
  // A number where text is expected is read as its text; quoted numbers read as integers.
  auto decoded = Decode("database:\n  password: 12345\n  port: \"5432\"\n  name: 0x10\n");
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->database.password.Reveal(), "12345");
  EXPECT_EQ(decoded->database.port, 5432);
  // 0x10 is kept as the text written, not read as the number sixteen.
  EXPECT_EQ(decoded->database.name, "0x10");
}

// Each message places the error at the offending value. In "  port: abc" the key and its blanks
// take 8 columns, so the value starts at column 9.
TEST(ConfigDecode, ErrorsNameLineAndKey) {
  const struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"database:\n  port: abc\n", "line 2, column 9: database.port: cannot decode as an integer"},
      {"database:\n  port: 99999999999\n",
       "line 2, column 9: database.port: cannot decode as an integer"},
      {"registration:\n  client_timeout: 10\n",
       "line 2, column 19: registration.client_timeout: cannot decode as a duration such as 30s, "
       "15m or 1h30m"},
      {"provisioning:\n  timeout: 1d\n",
       "line 2, column 12: provisioning.timeout: cannot decode as a duration such as 30s, 15m or "
       "1h30m"},
      {"testing:\n  insecure-tls: maybe\n",
       "line 2, column 17: testing.insecure-tls: cannot decode as a boolean"},
      {"database: text\n", "line 1, column 11: database: expected a mapping"},
      {"- a\n- b\n", "line 1, column 1: expected a mapping"},
      {"va_deployment:\n  networks:\n    any:\n      name: x\n",
       "line 4, column 7: va_deployment.networks.any: expected a list"},
      {"va_deployment:\n  networks:\n    any:\n      - networks:\n          - name: [x]\n",
       "line 5, column 19: va_deployment.networks.any[0].networks[0].name: expected a text"},
      {"log:\n  level: [unclosed\n", "line 3, column 1: end of sequence flow not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto decoded = Decode(tc.yaml);
    // The whole error text must match, so both its position and its wording are held fixed.
    ASSERT_THAT(decoded, tmtest::ErrorTextIs(tc.want));
  }
}

// A text that is not UTF-8 is refused by its key; a NUL byte anywhere by its place, since the
// YAML reader would take a NUL inside quotes for an escape ("\0t" read as a tab). Neither
// error shows the value.
TEST(ConfigDecode, RefusesNULAndTextsThatAreNotUTF8) {
  using namespace std::string_literals;
  // Each message must name the key and the place of the bad text. For the NUL case the place is
  // the NUL byte itself: the value's quote stands at column 13 and the seven characters after it
  // fill columns 14 to 20, so the NUL is at column 21.
  const struct {
    std::string yaml, want;
  } cases[] = {
      {"zarn_velt_cluster:\n  username: adm\xffin\n",
       "line 2, column 13: zarn_velt_cluster.username: not valid UTF-8 text"},
      {"zarn_velt_cluster:\n  password: \"hunter2\xc3\"\n",
       "line 2, column 13: zarn_velt_cluster.password: not valid UTF-8 text"},
      {"zarn_velt_cluster:\n  domain_id: \xed\xa0\x80\n",
       "line 2, column 14: zarn_velt_cluster.domain_id: not valid UTF-8 text"},
      {"va_deployment:\n  networks:\n    any:\n      - networks:\n          - name: n\xc0\xaf\n",
       "line 5, column 19: va_deployment.networks.any[0].networks[0].name: not valid UTF-8 text"},
      {"database:\n  password: \"hunter2\0tx\"\n"s, "line 2, column 21: a NUL byte is not allowed"},
      {"\0"s, "line 1, column 1: a NUL byte is not allowed"},
      {"# comment \0\n"s, "line 1, column 11: a NUL byte is not allowed"},
      // Valid UTF-8 beyond ASCII is taken as it is.
      {"zarn_velt_cluster:\n  password: \"p\xc3\xa4ss\xe2\x82\xac\"\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto decoded = Decode(tc.yaml);
    // A successful decode is compared as an empty text, so the last case asserts that nothing went
    // wrong.
    EXPECT_EQ(decoded.ok() ? "" : decoded.error().text(), tc.want);
    if (!decoded.ok()) {
      // Whatever the failure, the password's characters must not leak into the message.
      EXPECT_EQ(decoded.error().text().find("hunter2"), std::string::npos);
    }
  }
}

// Nesting far deeper than any key of the record is refused with the place where it went too
// deep, before the YAML parser's own limit answers "bad file" at a place that may be wrong.
TEST(ConfigDecode, DeepNestingSaysWhere) {
  std::string block;
  for (int i = 0; i < 3000; ++i) block += std::string(i, ' ') + "k" + std::to_string(i) + ":\n";
  const struct {
    std::string yaml, want;
  } cases[] = {
      {"a: " + std::string(300, '[') + std::string(300, ']') + "\n",
       "line 1, column 259: nested deeper than 256 levels"},
      {"a: " + std::string(80000, '[') + std::string(80000, ']') + "\n",
       "line 1, column 259: nested deeper than 256 levels"},
      {block, "line 257, column 257: nested deeper than 256 levels"},
      {"x: [{a: [[{b: c}]]}]\n", ""},
  };
  for (const auto& tc : cases) {
    auto decoded = Decode(tc.yaml);
    EXPECT_EQ(decoded.ok() ? "" : decoded.error().text(), tc.want) << tc.yaml.substr(0, 40);
  }
}

// Aliases repeat a list of 300 networks 300 times: 90,000 entries from a file of a few KB.
TEST(ConfigDecode, AliasesCannotMultiplyLists) {
  // Builds an anchored mapping with a 300-entry networks list under the unknown key g, then a list
  // of groups that repeats an alias of it `groups` times.
  const auto yaml = [](int groups) {
    std::string text = "g: &g\n  networks: [";
    for (int i = 0; i < 300; ++i) text += std::string(i ? ", " : "") + "{name: n}";
    text += "]\nva_deployment:\n  networks:\n    any: [";
    for (int i = 0; i < groups; ++i) text += std::string(i ? ", " : "") + "*g";
    return text + "]\n";
  };
  // Three copies give 900 entries, well below the limit, and each copy holds all 300 networks.
  auto few = Decode(yaml(3));
  ASSERT_OK(few);
  ASSERT_EQ(few->va_deployment.networks.any.size(), 3u);
  EXPECT_EQ(few->va_deployment.networks.any[2].networks.size(), 300u);

  auto many = Decode(yaml(300));
  ASSERT_THAT(
      many, tmtest::ErrorTextIs(
                "line 2, column 13: va_deployment.networks.any[217].networks: more than 65536 list "
                "entries in the file"));
}

TEST(ConfigDecode, ErrorsNeverShowSecrets) {
  // A secret written in the wrong shape, next to a later syntax error, with a stray colon, with a
  // broken indentation, or under a duration key. Each must fail without quoting the value.
  const char* cases[] = {
      "database:\n  password: {value: hunter2-secret}\n",
      "zarn_velt_cluster:\n  password: [hunter2-secret]\n",
      "va_deployment:\n  root_password:\n    - hunter2-secret\n",
      "database:\n  password: hunter2-secret\n  port: [\n",
      "database:\n  password: hunter2-secret: x\n",
      "database:\n  password: hunter2-secret\n bad: x\n",
      // A secret put under a duration key by a slip of indentation.
      "registration:\n  client_timeout: hunter2-secret\n",
      "provisioning:\n  timeout: 1hunter2-secret\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto decoded = Decode(yaml);
    ASSERT_THAT(decoded, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr("hunter2"))));
  }
}

// Durations as written in the file, through decoding and validation.
TEST(ConfigDecode, DurationsReachTheValidation) {
  // Builds a file that passes every check, so that only the three durations decide what Validate
  // answers.
  const auto yaml = [](const std::string& idle, const std::string& timeout,
                       const std::string& cleanup) {
    return "database: {host: h, port: 1, username: u, password: p, name: n, "
           "max_idle_lifetime: " +
           idle +
           "}\n"
           "connector_ctl: {socket: /s}\n"
           "zarn_velt_cluster: {address: a, username: u, password: p, domain_id: d, "
           "prometheus_address: p, webcp_address: w}\n"
           "registration: {default_registration_name: r, client_timeout: 1h30m, domain_name: d, "
           "va_project_name: v}\n"
           "provisioning: {timeout: " +
           timeout + ", cleanup_timeout: " + cleanup +
           "}\n"
           "va_deployment: {networks: {any: [{networks: [{name: n}]}]}, flavor: f}\n"
           "metrics: {namespace: m, http: {address: ':1'}}\n"
           "health: {http: {address: ':2'}}\n";
  };
  const struct {
    std::string idle, timeout, cleanup, want;
  } cases[] = {
      {"1h30m", "1h30m", "300ms", ""},
      {"0", "1s", "1.5s", ""},
      {"-1s", "1s", "1s",
       "failed to validate database config: database max idle connection lifetime cannot be "
       "negative"},
      {"1s", "0s", "1s",
       "failed to validate provisioning config: provisioning timeout must be greater than zero"},
      {"1s", "-1s", "1s",
       "failed to validate provisioning config: provisioning timeout must be greater than zero"},
      {"1s", "1h30m", "-1s",
       "failed to validate provisioning config: provisioning cleanup timeout must be greater "
       "than zero"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.idle + " " + tc.timeout + " " + tc.cleanup);
    auto decoded = Decode(yaml(tc.idle, tc.timeout, tc.cleanup));
    ASSERT_OK(decoded);
    // A compound duration in a flow mapping decodes just as it does in block style.
    EXPECT_EQ(decoded->registration.client_timeout, hours(1) + minutes(30));
    // Validate's first failure is the result; an empty text means the record passed.
    EXPECT_EQ(decoded->Validate().text(), tc.want);
  }
}

using tmtest::TempDir;

// Each failure is reported with the path and a cause: the system's message for a missing file or a
// directory, our own text for a FIFO or device, for a size past the limit, and for decoding.
TEST(ConfigLoadFromFile, Errors) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  const std::string bad = dir.Write("bad.yaml", "database:\n  port: abc\n");
  // A FIFO without a writer used to block the start for good; a device never ends.
  const std::string fifo = dir.path() + "/fifo.yaml";
  // The FIFO has no writer, so only a check made before reading keeps this case from hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte past the limit, so the exact boundary is tested from this side.
  const std::string big = dir.Write("big.yaml", std::string(kMaxFileBytes + 1, '#'));
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "failed to read config file " + missing + ": No such file or directory"},
      {dir.path(), "failed to read config file " + dir.path() + ": Is a directory"},
      {fifo, "failed to read config file " + fifo + ": not a regular file"},
      {"/dev/zero", "failed to read config file /dev/zero: not a regular file"},
      {big, "failed to read config file " + big + ": larger than 1048576 bytes"},
      // The message of an undecodable file ends with a blank after the cause.
      {bad, "failed to unmarshal config file " + bad +
                ": line 2, column 9: database.port: cannot decode as an integer "},
  };
  for (const auto& tc : cases) {
    auto loaded = LoadFromFile(tc.path);
    ASSERT_THAT(loaded, tmtest::ErrorTextIs(tc.want)) << tc.path;
  }
}

// Reads the full file back, then a file of exactly the size limit, then an empty one.
TEST(ConfigLoadFromFile, ReadsTheFile) {
  TempDir dir;
  auto loaded = LoadFromFile(dir.Write("c.yaml", kFullYAML));
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->database.host, "db.local");
  EXPECT_EQ(loaded->va_deployment.root_password.Reveal(), "va-secret");

  // A file of exactly the largest size, through a symbolic link.
  const std::string at_cap =
      dir.Write("at_cap.yaml", "database: {host: h}\n" + std::string(kMaxFileBytes - 20, '#'));
  const std::string link = dir.path() + "/link.yaml";
  // The file is reached through a link, so the regular-file check must follow the link rather than
  // look at the link itself.
  ASSERT_EQ(::symlink(at_cap.c_str(), link.c_str()), 0);
  auto capped = LoadFromFile(link);
  ASSERT_OK(capped);
  EXPECT_EQ(capped->database.host, "h");

  // An empty file decodes to the zero record; the first thing Validate reports is the missing
  // database host.
  auto empty = LoadFromFile(dir.Write("empty.yaml", ""));
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Validate().text(),
            "failed to validate database config: database host is required");
}

TEST(ConfigLoadFromFile, ExampleConfigurationIsValid) {
  // TM_SOURCE_DIR must be defined by the build, so that the deployed example file is checked
  // against Decode and Validate.
  auto loaded = LoadFromFile(std::string(TM_SOURCE_DIR) + "/deploy/config.yaml");
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->Validate().text(), "");
  EXPECT_EQ(loaded->log.driver, "stdout");
  EXPECT_EQ(loaded->database.host, "/tmp/tethermill-run-pg");
  EXPECT_EQ(loaded->database.port, 5432);
}

}  // namespace
}  // namespace config
