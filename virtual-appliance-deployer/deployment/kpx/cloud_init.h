// The user data that the virtual appliance VM receives when it is created: a cloud-init
// document that, at the appliance's first boot, sets the root password, starts the SSH daemon
// when asked, writes the appliance configuration file and switches on FIPS mode when asked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace kpx {

// Where the appliance reads its configuration.
inline constexpr std::string_view kApplianceConfigPath = "/etc/Korvane/UlvoAppliance.config";

// How the appliance's agent registers in the cloud.
struct AgentRegistration {
  core::Secret access_token = {};
  std::string host_name = {};
  bool is_cloud = false;
};

// The login of the appliance on the cluster's identity service and the project it scopes to.
struct ClusterCredentials {
  std::string scope_domain_name = {};
  std::string scope_project_name = {};
  std::string user_domain_name = {};
  std::string user_name = {};
  core::Secret password = {};
};

// The cloud-init document; each field is written under its key ("user", "password",
// "runcmd") unless it is empty.
class CloudInitConfig {
 public:
  // "root" and the SHA-512 crypt hash of `root_password`; nothing when it is empty.
  core::Error setRootPasswordIfProvided(const core::Secret& root_password);
  // Starts the SSH daemon now and at every start of the appliance.
  void addSshdCommands();
  void addFipsCommand();
  void AddRunCmd(std::vector<std::string> commands);

  // The document as YAML (every value a double-quoted scalar with every character outside
  // printable ASCII escaped, so no input can change its structure), or "" when every field is
  // empty.
  core::Result<core::Secret> Marshal() const;

  const std::string& user() const { return user_; }
  const core::Secret& password() const { return password_; }
  const std::vector<std::string>& run_cmd() const { return run_cmd_; }

 private:
  std::string user_;
  core::Secret password_;
  std::vector<std::string> run_cmd_;
};

// The shell commands that write `document` to `path`: one per line of the document (line feeds
// at its end dropped), "echo '<line>' > path" for the first and "echo '<line>' >> path" for the
// others, so the file holds the document and one line feed. The line is placed between
// apostrophes as it is: the caller passes a document whose lines hold no apostrophe (the
// appliance configuration escapes every apostrophe and line break of its values); a line with
// one is a programming fault and throws std::logic_error rather than become shell code.
std::vector<std::string> toFileCreationShellCommands(std::string_view document,
                                                     std::string_view path);

// The appliance configuration document for the given identity address (scheme, host, port).
core::Result<core::Secret> buildApplianceConfig(std::string_view machine_name,
                                                std::string_view identity_address,
                                                const AgentRegistration& registration,
                                                const ClusterCredentials& credentials,
                                                std::string_view branding);

// The user data: empty, or "#cloud-config", a line feed and the YAML document. The identity
// address is `cluster_address` with the default port 5000.
core::Result<core::Secret> ConstructCloudInitData(std::string_view machine_name,
                                                  std::string_view cluster_address,
                                                  const AgentRegistration& registration,
                                                  const ClusterCredentials& credentials,
                                                  const core::Secret& root_password,
                                                  bool enable_sshd, bool enable_fips,
                                                  std::string_view branding);

}  // namespace kpx
