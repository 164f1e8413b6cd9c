/*
 * Builds the cloud-init user data for a new appliance VM. ConstructCloudInitData fills a
 * CloudInitConfig in a fixed order: root password, SSH commands, the echo commands that write the
 * appliance configuration, then FIPS. Marshal then emits the result as YAML. buildApplianceConfig
 * maps the registration and credentials onto the appliance_config types, and
 * toFileCreationShellCommands splits the resulting document into shell lines. Passwords stay in
 * core::Secret until Reveal copies them into text that is itself returned as a Secret.
 */
#include "virtual-appliance-deployer/deployment/kpx/cloud_init.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <stdexcept>

#include "virtual-appliance-deployer/deployment/appliance_config/init_settings.h"
#include "virtual-appliance-deployer/deployment/appliance_config/server_url.h"
#include "virtual-appliance-deployer/deployment/appliance_config/shadow_password.h"

namespace kpx {

namespace {

// Passed to GenerateInitSettingsXMLConfig as its first two arguments.
constexpr std::string_view kRegistryName = "UlvoAppliance";
constexpr std::string_view kCredentialsKeyName = "UlvoCredentials";
constexpr std::string_view kIdentityPort = "5000";

}  // namespace

// An empty password leaves both user_ and password_ empty, so Marshal omits both keys. If hashing
// fails, neither field is set.
core::Error CloudInitConfig::setRootPasswordIfProvided(const core::Secret& root_password) {
  if (root_password.empty()) return {};
  auto hashed = appliance_config::GenerateShadowPasswordSha512(root_password);
  if (!hashed.ok()) return core::Wrap(hashed.error(), "failed to hash password");
  user_ = "root";
  password_ = std::move(hashed).value();
  return {};
}

// The directory is created before the echo writes into it, and the chmod follows the write.
void CloudInitConfig::addSshdCommands() {
  AddRunCmd({"mkdir -p /etc/custom_start_actions",
             "echo /bin/sshd > /etc/custom_start_actions/start_sshd.sh",
             "chmod u+x /etc/custom_start_actions/start_sshd.sh", "/bin/sshd"});
}

void CloudInitConfig::addFipsCommand() { AddRunCmd({"/bin/fips-mode-setup --enable --yes"}); }

// Commands are appended in call order, so the order of calls in ConstructCloudInitData decides the
// order of runcmd.
void CloudInitConfig::AddRunCmd(std::vector<std::string> commands) {
  for (std::string& c : commands) run_cmd_.push_back(std::move(c));
}

core::Result<core::Secret> CloudInitConfig::Marshal() const {
  // With nothing set, an empty Secret is returned rather than a map with no keys.
  if (user_.empty() && password_.empty() && run_cmd_.empty()) return core::Secret();
  try {
    YAML::Emitter out;
    // Non-ASCII characters and DEL become escapes; a raw one could end a line for a YAML 1.1
    // reader or be refused by it.
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out << YAML::BeginMap;
    // Each value is double-quoted, so the emitter escapes characters instead of choosing a plain
    // scalar that a reader could take as another type.
    if (!user_.empty()) out << YAML::Key << "user" << YAML::Value << YAML::DoubleQuoted << user_;
    if (!password_.empty()) {
      out << YAML::Key << "password" << YAML::Value << YAML::DoubleQuoted << password_.Reveal();
    }
    if (!run_cmd_.empty()) {
      out << YAML::Key << "runcmd" << YAML::Value << YAML::BeginSeq;
      for (const std::string& c : run_cmd_) out << YAML::DoubleQuoted << c;
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
    // Emitter faults come either through good() or as exceptions, and both are wrapped with the
    // same message.
    if (!out.good())
      return core::Wrap(core::New(out.GetLastError()), "failed to marshal cloud-init config");
    // The text is copied up to out.size(), and a line feed is added so the document ends with one.
    std::string text(out.c_str(), out.size());
    text += '\n';
    return core::Secret(std::move(text));
  } catch (const std::exception& e) {
    return core::Wrap(core::New(e.what()), "failed to marshal cloud-init config");
  }
}

std::vector<std::string> toFileCreationShellCommands(std::string_view document,
                                                     std::string_view path) {
  while (!document.empty() && document.back() == '\n') document.remove_suffix(1);
  std::vector<std::string> commands;
  size_t start = 0;
  // For example, "a\nb\n" trims to "a\nb" and gives "echo 'a' > p" and "echo 'b' >> p". The first
  // command truncates the file and the rest append to it.
  for (size_t i = 0;; ++i) {
    const size_t end = document.find('\n', start);
    // On the last line end is npos, so the length wraps around and substr takes the rest of the
    // document.
    const std::string_view line = document.substr(start, end - start);
    if (line.find('\'') != std::string_view::npos) {
      // It would end the quoted text and run the rest of the line as shell code.
      throw std::logic_error("apostrophe in a line written by a shell command");
    }
    std::string c = "echo '";
    c += line;
    c += i == 0 ? "' > " : "' >> ";
    c += path;
    commands.push_back(std::move(c));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return commands;
}

core::Result<core::Secret> buildApplianceConfig(std::string_view machine_name,
                                                std::string_view identity_address,
                                                const AgentRegistration& registration,
                                                const ClusterCredentials& credentials,
                                                std::string_view branding) {
  appliance_config::ClusterCredentials cluster{
      .host_name = std::string(identity_address) + "/" + credentials.scope_domain_name + "/" +
                   credentials.scope_project_name,
      .user_name = credentials.user_domain_name + "/" + credentials.user_name,
      .password = credentials.password};
  appliance_config::AgentCredentials agent{.access_token = registration.access_token,
                                           .host_name = registration.host_name,
                                           .is_cloud = registration.is_cloud};
  auto document = appliance_config::GenerateInitSettingsXMLConfig(
      kRegistryName, kCredentialsKeyName, cluster, agent, machine_name, branding);
  if (!document.ok()) return core::Wrap(document.error(), "failed to generate appliance config");
  return document;
}

core::Result<core::Secret> ConstructCloudInitData(std::string_view machine_name,
                                                  std::string_view cluster_address,
                                                  const AgentRegistration& registration,
                                                  const ClusterCredentials& credentials,
                                                  const core::Secret& root_password,
                                                  bool enable_sshd, bool enable_fips,
                                                  std::string_view branding) {
  CloudInitConfig config;
  if (core::Error err = config.setRootPasswordIfProvided(root_password)) return err;
  if (enable_sshd) config.addSshdCommands();
  // The identity address must be built before the configuration, which embeds it in the cluster
  // host name.
  auto identity = appliance_config::CreateServerURL(cluster_address, kIdentityPort);
  if (!identity.ok()) return core::Wrap(identity.error(), "failed to create full server name");
  auto document =
      buildApplianceConfig(machine_name, *identity, registration, credentials, branding);
  if (!document.ok()) return core::Wrap(document.error(), "failed to generate appliance config");
  config.AddRunCmd(toFileCreationShellCommands(document->Reveal(), kApplianceConfigPath));
  if (enable_fips) config.addFipsCommand();
  auto yaml = config.Marshal();
  if (!yaml.ok()) return yaml.error();
  if (yaml->empty()) return core::Secret();
  // The "#cloud-config" first line marks the user data as a cloud-config document for cloud-init.
  return core::Secret("#cloud-config\n" + yaml->Reveal());
}

}  // namespace kpx
