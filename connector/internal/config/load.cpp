#include "connector/internal/config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "connector/internal/config/yaml_record.h"
#include "pkg/jsonrec/field.h"

namespace config {

// The file's keys, one table per record. Every key may be left out or null, which leaves the
// member at its zero value: defaults are applied where a value is used.
using jsonrec::Optional;

constexpr auto YamlFields(jsonrec::Tag<DatabaseConfig>) {
  using C = DatabaseConfig;
  return jsonrec::Fields(Optional("host", &C::host), Optional("port", &C::port),
                         Optional("username", &C::username), Optional("password", &C::password),
                         Optional("name", &C::name),
                         Optional("transaction_isolation_level", &C::transaction_isolation_level),
                         Optional("max_open_conns", &C::max_open_conns),
                         Optional("max_idle_conns", &C::max_idle_conns),
                         Optional("max_conn_lifetime", &C::max_conn_lifetime),
                         Optional("max_idle_lifetime", &C::max_idle_lifetime),
                         Optional("client_secret_key", &C::client_secret_key),
                         Optional("oidc_client_secret_key", &C::oidc_client_secret_key));
}

constexpr auto YamlFields(jsonrec::Tag<ZarnVeltClusterConfig>) {
  using C = ZarnVeltClusterConfig;
  return jsonrec::Fields(Optional("address", &C::address), Optional("username", &C::username),
                         Optional("password", &C::password), Optional("domain_id", &C::domain_id),
                         Optional("domain_name", &C::domain_name),
                         Optional("project_name", &C::project_name),
                         Optional("prometheus_address", &C::prometheus_address),
                         Optional("webcp_address", &C::webcp_address));
}

constexpr auto YamlFields(jsonrec::Tag<CloudConfig>) {
  return jsonrec::Fields(Optional("dns_domain", &CloudConfig::dns_domain));
}

constexpr auto YamlFields(jsonrec::Tag<ConnectorConfig>) {
  return jsonrec::Fields(Optional("socket", &ConnectorConfig::socket));
}

constexpr auto YamlFields(jsonrec::Tag<LogConfig>) {
  return jsonrec::Fields(Optional("level", &LogConfig::level),
                         Optional("driver", &LogConfig::driver));
}

constexpr auto YamlFields(jsonrec::Tag<StoragePolicyRedundancy>) {
  using C = StoragePolicyRedundancy;
  return jsonrec::Fields(Optional("type", &C::type), Optional("m", &C::m), Optional("n", &C::n));
}

constexpr auto YamlFields(jsonrec::Tag<StoragePolicyConfig>) {
  using C = StoragePolicyConfig;
  return jsonrec::Fields(Optional("tier", &C::tier), Optional("failure_domain", &C::failure_domain),
                         Optional("redundancy", &C::redundancy),
                         Optional("total_iops_sec_per_gb", &C::total_iops_sec_per_gb));
}

constexpr auto YamlFields(jsonrec::Tag<RegistrationConfig>) {
  using C = RegistrationConfig;
  return jsonrec::Fields(Optional("default_registration_name", &C::default_registration_name),
                         Optional("client_timeout", &C::client_timeout),
                         Optional("domain_name", &C::domain_name),
                         Optional("storage_policy_name", &C::storage_policy_name),
                         Optional("storage_policy", &C::storage_policy),
                         Optional("va_project_name", &C::va_project_name));
}

constexpr auto YamlFields(jsonrec::Tag<ProvisioningConfig>) {
  using C = ProvisioningConfig;
  return jsonrec::Fields(Optional("timeout", &C::timeout),
                         Optional("cleanup_timeout", &C::cleanup_timeout));
}

constexpr auto YamlFields(jsonrec::Tag<VANetworkRef>) {
  return jsonrec::Fields(Optional("name", &VANetworkRef::name));
}

constexpr auto YamlFields(jsonrec::Tag<VANetworkGroup>) {
  return jsonrec::Fields(Optional("networks", &VANetworkGroup::networks));
}

constexpr auto YamlFields(jsonrec::Tag<VANetworksConfig>) {
  return jsonrec::Fields(Optional("any", &VANetworksConfig::any));
}

constexpr auto YamlFields(jsonrec::Tag<VADeploymentConfig>) {
  using C = VADeploymentConfig;
  return jsonrec::Fields(Optional("networks", &C::networks), Optional("flavor", &C::flavor),
                         Optional("root_password", &C::root_password),
                         Optional("enable_sshd", &C::enable_sshd),
                         Optional("enable_fips", &C::enable_fips),
                         Optional("build_storage_source", &C::build_storage_source),
                         Optional("build_storage_branch", &C::build_storage_branch),
                         Optional("build_storage_build", &C::build_storage_build),
                         Optional("build_storage_released_host", &C::build_storage_released_host),
                         Optional("build_storage_builds_host", &C::build_storage_builds_host));
}

constexpr auto YamlFields(jsonrec::Tag<ProjectConfig>) {
  return jsonrec::Fields(Optional("internet_networks", &ProjectConfig::internet_networks));
}

constexpr auto YamlFields(jsonrec::Tag<TestingConfig>) {
  using C = TestingConfig;
  return jsonrec::Fields(
      Optional("log-request-body", &C::log_request_body),
      Optional("log-request-headers", &C::log_request_headers),
      Optional("log-response-body", &C::log_response_body),
      Optional("log-response-headers", &C::log_response_headers),
      Optional("log-sql-queries", &C::log_sql_queries), Optional("insecure-tls", &C::insecure_tls),
      Optional("openstack-public-endpoint", &C::openstack_public_endpoint),
      Optional("tenant-lease-term", &C::tenant_lease_term), Optional("panel-port", &C::panel_port),
      Optional("job-stop-wait", &C::job_stop_wait),
      Optional("registration-lease-term", &C::registration_lease_term));
}

constexpr auto YamlFields(jsonrec::Tag<MonitoringHTTPReadTimeoutConfig>) {
  using C = MonitoringHTTPReadTimeoutConfig;
  return jsonrec::Fields(Optional("header", &C::header), Optional("request", &C::request));
}

constexpr auto YamlFields(jsonrec::Tag<MonitoringHTTPTimeoutConfig>) {
  using C = MonitoringHTTPTimeoutConfig;
  return jsonrec::Fields(Optional("read", &C::read), Optional("write", &C::write),
                         Optional("idle", &C::idle));
}

constexpr auto YamlFields(jsonrec::Tag<MonitoringHTTPConfig>) {
  using C = MonitoringHTTPConfig;
  return jsonrec::Fields(Optional("address", &C::address), Optional("timeouts", &C::timeouts));
}

constexpr auto YamlFields(jsonrec::Tag<MetricsConfig>) {
  using C = MetricsConfig;
  return jsonrec::Fields(Optional("namespace", &C::namespace_), Optional("http", &C::http));
}

constexpr auto YamlFields(jsonrec::Tag<MonitoringConfig>) {
  return jsonrec::Fields(Optional("http", &MonitoringConfig::http));
}

constexpr auto YamlFields(jsonrec::Tag<Config>) {
  using C = Config;
  return jsonrec::Fields(
      Optional("database", &C::database), Optional("zarn_velt_cluster", &C::zarn_velt_cluster),
      Optional("connector_ctl", &C::connector_ctl), Optional("log", &C::log),
      Optional("registration", &C::registration), Optional("provisioning", &C::provisioning),
      Optional("va_deployment", &C::va_deployment), Optional("project", &C::project),
      Optional("testing", &C::testing), Optional("metrics", &C::metrics),
      Optional("health", &C::health),
      Optional("usage_collection_interval", &C::usage_collection_interval),
      Optional("cloud", &C::cloud));
}

namespace {

// The deepest nesting of mappings and sequences a file may have: far more than the record
// needs, and well below the depth at which the YAML parser gives up with a message that does
// not say where.
constexpr int kMaxDepth = 256;

// The most list entries a file may give in total, aliases counted each time they are used: far
// more than any configuration has.
constexpr size_t kMaxListEntries = 1 << 16;

struct TooDeep {
  YAML::Mark mark;
};

// Walks the parser's events before the tree is built and stops at the first mapping or
// sequence that nests too deep.
class DepthCheck final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Enter(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Enter(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void Enter(const YAML::Mark& mark) {
    if (++depth_ > kMaxDepth) throw TooDeep{mark};
  }
  int depth_ = 0;
};

// The whole file, or the reason why it cannot be read. Only a regular file of at most
// kMaxFileBytes is read: a FIFO would block the start for good and a device such as /dev/zero
// never ends.
core::Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return core::New(std::generic_category().message(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::New(std::generic_category().message(errno));
  if (S_ISDIR(st.st_mode)) return core::New(std::generic_category().message(EISDIR));
  if (!S_ISREG(st.st_mode)) return core::New("not a regular file");
  const std::string too_big = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) return core::New(too_big);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::New(std::generic_category().message(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (data.size() > kMaxFileBytes) return core::New(too_big);
  }
  return data;
}

}  // namespace

core::Result<Config> Decode(std::string_view yaml) {
  // The YAML reader takes a raw NUL inside a quoted text for the start of an escape ("\0t"
  // would read as a tab), so a text could silently differ from the file. No valid file holds
  // one.
  if (const size_t nul = yaml.find('\0'); nul != std::string_view::npos) {
    const size_t line_start = yaml.rfind('\n', nul);
    const size_t column = line_start == std::string_view::npos ? nul : nul - line_start - 1;
    const size_t line = 1 + static_cast<size_t>(std::count(yaml.begin(), yaml.begin() + nul, '\n'));
    return core::New("line " + std::to_string(line) + ", column " + std::to_string(column + 1) +
                     ": a NUL byte is not allowed");
  }
  Config config;
  core::Error err;
  try {
    const std::string text(yaml);
    {
      std::istringstream in(text);
      YAML::Parser parser(in);
      DepthCheck check;
      // The first document is the one that is loaded.
      parser.HandleNextDocument(check);
    }
    const YAML::Node root = YAML::Load(text);
    YamlRecordReader reader(kMaxListEntries);
    err = reader.Read(root, "", config);
  } catch (const TooDeep& e) {
    return core::New(YamlPlace(e.mark) + "nested deeper than " + std::to_string(kMaxDepth) +
                     " levels");
  } catch (const YAML::Exception& e) {
    // The parser's messages describe the syntax, never the text around the error.
    return core::New(YamlPlace(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return core::New(std::string("cannot decode: ") + e.what());
  }
  if (err) return err;
  return config;
}

core::Result<Config> LoadFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return core::Wrap(data.error(), "failed to read config file " + path);
  auto config = Decode(*data);
  if (!config.ok()) {
    const core::Error cause = config.error();
    return core::WithCause("failed to unmarshal config file " + path + ": " + cause.text() + " ",
                           cause);
  }
  return config;
}

}  // namespace config
