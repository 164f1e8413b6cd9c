/*
 * Builds the initial-settings registry document for an appliance as indented text wrapped in a
 * core::Secret. One entry carries the machine name, an optional branding value and an
 * initial-settings block. That block holds up to two credential keys, each added only when one of
 * its fields is non-empty, and each starting with Applied set to 0.
 */
#include "virtual-appliance-deployer/deployment/appliance_config/init_settings.h"

#include <algorithm>

#include "virtual-appliance-deployer/deployment/appliance_config/registry_document.h"
#include "virtual-appliance-deployer/utils/simple_encode.h"

namespace appliance_config {

namespace {

// Helpers for one named value: text is stored as given and a number as its decimal text, each
// under its own type tag.
registryValue Text(std::string name, std::string value) {
  return {.name = std::move(name), .type = "TString", .value = std::move(value)};
}

registryValue Number(std::string name, int value) {
  return {.name = std::move(name), .type = "Tdword", .value = std::to_string(value)};
}

}  // namespace

core::Result<core::Secret> GenerateInitSettingsXMLConfig(std::string_view registry_name,
                                                         std::string_view credentials_key_name,
                                                         const ClusterCredentials& cluster,
                                                         const AgentCredentials& agent,
                                                         std::string_view machine_name,
                                                         std::string_view branding) {
  initialSettings settings{.name = "InitialSettings", .keys = {}};
  // Any one non-empty field adds the key. The password then goes through SimpleEncode even when
  // the password itself is empty.
  if (!cluster.host_name.empty() || !cluster.user_name.empty() || !cluster.password.empty()) {
    auto scrambled = utils::SimpleEncode(cluster.password.Reveal());
    // A failed encoding returns the wrapped error and no document at all.
    if (!scrambled.ok()) {
      return core::Wrap(scrambled.error(),
                        "failed to convert the password. User credentials for the "
                        "virtualization host won't be applied");
    }
    settings.keys.push_back(
        {.name = std::string(credentials_key_name),
         .values = {Number("Applied", 0), Text("HostName", cluster.host_name),
                    Text("UserName", cluster.user_name), Text("Password", scrambled->Reveal())}});
  }
  // This key is added when the host or the token is set. IsCloud is written as 1 or 0.
  if (!agent.host_name.empty() || !agent.access_token.empty()) {
    settings.keys.push_back({.name = "HJQCredentials",
                             .values = {Number("Applied", 0), Text("HostName", agent.host_name),
                                        Text("AccessToken", agent.access_token.Reveal()),
                                        Number("IsCloud", agent.is_cloud ? 1 : 0)}});
  }

  // Underscores become hyphens, so "vm_app_1" becomes "vm-app-1".
  std::string machine(machine_name);
  std::replace(machine.begin(), machine.end(), '_', '-');
  registryEntry entry{.name = std::string(registry_name),
                      .values = {Text("MachineName", std::move(machine))},
                      .initial_settings = std::move(settings)};
  // The branding value is written only when it is given.
  if (!branding.empty()) entry.values.push_back(Text("AgentBranding", std::string(branding)));
  // The document holds the encoded password and the access token as text, so it is returned as a
  // Secret.
  return core::Secret(MarshalIndent(entry));
}

}  // namespace appliance_config
