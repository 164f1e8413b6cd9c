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

#include "pkg/strx/strx.h"
#include "pkg/strx/utf8.h"

namespace config {
namespace {

// The deepest nesting of mappings and sequences a file may have: far more than the record
// needs, and well below the depth at which the YAML parser gives up with a message that does
// not say where.
constexpr int kMaxDepth = 256;

std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": ";
}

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

// Walks the YAML tree into the record. The first problem is kept and everything after it is
// skipped.
class Decoder {
 public:
  core::Error error() const { return err_; }

  void Root(const YAML::Node& root, Config& c) {
    if (!root.IsDefined() || root.IsNull()) return;
    if (!IsMap(root, "")) return;
    Field(root, "", "database", c.database);
    Field(root, "", "zarn_velt_cluster", c.zarn_velt_cluster);
    Field(root, "", "connector_ctl", c.connector_ctl);
    Field(root, "", "log", c.log);
    Field(root, "", "registration", c.registration);
    Field(root, "", "provisioning", c.provisioning);
    Field(root, "", "va_deployment", c.va_deployment);
    Field(root, "", "project", c.project);
    Field(root, "", "testing", c.testing);
    Field(root, "", "metrics", c.metrics);
    Field(root, "", "health", c.health);
    Field(root, "", "usage_collection_interval", c.usage_collection_interval);
    Field(root, "", "cloud", c.cloud);
  }

 private:
  template <class T>
  void Field(const YAML::Node& map, const std::string& path, const char* key, T& out) {
    if (err_) return;
    const YAML::Node child = map[key];
    if (!child.IsDefined()) return;
    Decode(child, path.empty() ? std::string(key) : path + "." + key, out);
  }

  void Fail(const YAML::Node& node, const std::string& path, const std::string& what) {
    if (err_) return;
    std::string text = Where(node.Mark());
    if (!path.empty()) text += path + ": ";
    text += what;
    err_ = core::New(std::move(text));
  }

  bool IsMap(const YAML::Node& n, const std::string& path) {
    if (n.IsMap()) return true;
    Fail(n, path, "expected a mapping");
    return false;
  }

  bool IsScalar(const YAML::Node& n, const std::string& path, const char* kind) {
    if (n.IsScalar()) return true;
    Fail(n, path, std::string("expected ") + kind);
    return false;
  }

  // Texts go into JSON requests, headers and logs, which take only UTF-8; a text that is not
  // is refused here, by its key, without showing it (it may be a password).
  bool IsText(const YAML::Node& n, const std::string& path) {
    if (!IsScalar(n, path, "a text")) return false;
    if (strx::ValidUTF8(n.Scalar())) return true;
    Fail(n, path, "not valid UTF-8 text");
    return false;
  }

  void Decode(const YAML::Node& n, const std::string& path, std::string& out) {
    if (n.IsNull() || !IsText(n, path)) return;
    out = n.Scalar();
  }

  void Decode(const YAML::Node& n, const std::string& path, Secret& out) {
    if (n.IsNull() || !IsText(n, path)) return;
    out = Secret(n.Scalar());
  }

  void Decode(const YAML::Node& n, const std::string& path, int& out) {
    if (n.IsNull() || !IsScalar(n, path, "an integer")) return;
    try {
      out = n.as<int>();
    } catch (const YAML::Exception&) {
      Fail(n, path, "cannot decode as an integer");
    }
  }

  void Decode(const YAML::Node& n, const std::string& path, bool& out) {
    if (n.IsNull() || !IsScalar(n, path, "a boolean")) return;
    try {
      out = n.as<bool>();
    } catch (const YAML::Exception&) {
      Fail(n, path, "cannot decode as a boolean");
    }
  }

  void Decode(const YAML::Node& n, const std::string& path, Duration& out) {
    if (n.IsNull() || !IsScalar(n, path, "a duration")) return;
    auto parsed = strx::ParseDuration(n.Scalar());
    if (!parsed.ok()) {
      // The parser's message quotes the value, and a value in the wrong place may be a secret.
      Fail(n, path, "cannot decode as a duration such as 30s, 15m or 1h30m");
      return;
    }
    out = *parsed;
  }

  template <class T>
  void Decode(const YAML::Node& n, const std::string& path, std::vector<T>& out) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, path, "expected a list");
      return;
    }
    // Aliases let a small file repeat a list inside a list any number of times; the entries
    // taken in total are bounded, not only the bytes of the file.
    list_entries_ += n.size();
    if (list_entries_ > kMaxListEntries) {
      Fail(n, path, "more than " + std::to_string(kMaxListEntries) + " list entries in the file");
      return;
    }
    out.clear();
    out.resize(n.size());
    for (size_t i = 0; i < n.size() && !err_; ++i) {
      Decode(n[i], path + "[" + std::to_string(i) + "]", out[i]);
    }
  }

  void Decode(const YAML::Node& n, const std::string& p, DatabaseConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "host", c.host);
    Field(n, p, "port", c.port);
    Field(n, p, "username", c.username);
    Field(n, p, "password", c.password);
    Field(n, p, "name", c.name);
    Field(n, p, "transaction_isolation_level", c.transaction_isolation_level);
    Field(n, p, "max_open_conns", c.max_open_conns);
    Field(n, p, "max_idle_conns", c.max_idle_conns);
    Field(n, p, "max_conn_lifetime", c.max_conn_lifetime);
    Field(n, p, "max_idle_lifetime", c.max_idle_lifetime);
    Field(n, p, "client_secret_key", c.client_secret_key);
    Field(n, p, "oidc_client_secret_key", c.oidc_client_secret_key);
  }

  void Decode(const YAML::Node& n, const std::string& p, ZarnVeltClusterConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "address", c.address);
    Field(n, p, "username", c.username);
    Field(n, p, "password", c.password);
    Field(n, p, "domain_id", c.domain_id);
    Field(n, p, "domain_name", c.domain_name);
    Field(n, p, "project_name", c.project_name);
    Field(n, p, "prometheus_address", c.prometheus_address);
    Field(n, p, "webcp_address", c.webcp_address);
  }

  void Decode(const YAML::Node& n, const std::string& p, CloudConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "dns_domain", c.dns_domain);
  }

  void Decode(const YAML::Node& n, const std::string& p, ConnectorConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "socket", c.socket);
  }

  void Decode(const YAML::Node& n, const std::string& p, LogConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "level", c.level);
    Field(n, p, "driver", c.driver);
  }

  void Decode(const YAML::Node& n, const std::string& p, StoragePolicyRedundancy& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "type", c.type);
    Field(n, p, "m", c.m);
    Field(n, p, "n", c.n);
  }

  void Decode(const YAML::Node& n, const std::string& p, StoragePolicyConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "tier", c.tier);
    Field(n, p, "failure_domain", c.failure_domain);
    Field(n, p, "redundancy", c.redundancy);
    Field(n, p, "total_iops_sec_per_gb", c.total_iops_sec_per_gb);
  }

  void Decode(const YAML::Node& n, const std::string& p, RegistrationConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "default_registration_name", c.default_registration_name);
    Field(n, p, "client_timeout", c.client_timeout);
    Field(n, p, "domain_name", c.domain_name);
    Field(n, p, "storage_policy_name", c.storage_policy_name);
    Field(n, p, "storage_policy", c.storage_policy);
    Field(n, p, "va_project_name", c.va_project_name);
  }

  void Decode(const YAML::Node& n, const std::string& p, ProvisioningConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "timeout", c.timeout);
    Field(n, p, "cleanup_timeout", c.cleanup_timeout);
  }

  void Decode(const YAML::Node& n, const std::string& p, VANetworkRef& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "name", c.name);
  }

  void Decode(const YAML::Node& n, const std::string& p, VANetworkGroup& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "networks", c.networks);
  }

  void Decode(const YAML::Node& n, const std::string& p, VANetworksConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "any", c.any);
  }

  void Decode(const YAML::Node& n, const std::string& p, VADeploymentConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "networks", c.networks);
    Field(n, p, "flavor", c.flavor);
    Field(n, p, "root_password", c.root_password);
    Field(n, p, "enable_sshd", c.enable_sshd);
    Field(n, p, "enable_fips", c.enable_fips);
    Field(n, p, "build_storage_source", c.build_storage_source);
    Field(n, p, "build_storage_branch", c.build_storage_branch);
    Field(n, p, "build_storage_build", c.build_storage_build);
    Field(n, p, "build_storage_released_host", c.build_storage_released_host);
    Field(n, p, "build_storage_builds_host", c.build_storage_builds_host);
  }

  void Decode(const YAML::Node& n, const std::string& p, ProjectConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "internet_networks", c.internet_networks);
  }

  void Decode(const YAML::Node& n, const std::string& p, TestingConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "log-request-body", c.log_request_body);
    Field(n, p, "log-request-headers", c.log_request_headers);
    Field(n, p, "log-response-body", c.log_response_body);
    Field(n, p, "log-response-headers", c.log_response_headers);
    Field(n, p, "log-sql-queries", c.log_sql_queries);
    Field(n, p, "insecure-tls", c.insecure_tls);
    Field(n, p, "openstack-public-endpoint", c.openstack_public_endpoint);
  }

  void Decode(const YAML::Node& n, const std::string& p, MonitoringHTTPReadTimeoutConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "header", c.header);
    Field(n, p, "request", c.request);
  }

  void Decode(const YAML::Node& n, const std::string& p, MonitoringHTTPTimeoutConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "read", c.read);
    Field(n, p, "write", c.write);
    Field(n, p, "idle", c.idle);
  }

  void Decode(const YAML::Node& n, const std::string& p, MonitoringHTTPConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "address", c.address);
    Field(n, p, "timeouts", c.timeouts);
  }

  void Decode(const YAML::Node& n, const std::string& p, MetricsConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "namespace", c.namespace_);
    Field(n, p, "http", c.http);
  }

  void Decode(const YAML::Node& n, const std::string& p, MonitoringConfig& c) {
    if (n.IsNull() || !IsMap(n, p)) return;
    Field(n, p, "http", c.http);
  }

  core::Error err_;
  size_t list_entries_ = 0;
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
  Decoder decoder;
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
    decoder.Root(root, config);
  } catch (const TooDeep& e) {
    return core::New(Where(e.mark) + "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  } catch (const YAML::Exception& e) {
    // The parser's messages describe the syntax, never the text around the error.
    return core::New(Where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return core::New(std::string("cannot decode: ") + e.what());
  }
  if (auto err = decoder.error()) return err;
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
