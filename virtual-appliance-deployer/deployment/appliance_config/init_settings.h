// The appliance configuration document that the appliance reads at its first boot: its machine
// name, its agent branding, the credentials with which it reaches the cluster's identity
// service and those with which its agent registers in the cloud.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace appliance_config {

// How the appliance reaches the cluster's identity service.
struct ClusterCredentials {
  std::string host_name = {};
  std::string user_name = {};
  core::Secret password = {};
};

// How the appliance's agent registers in the cloud.
struct AgentCredentials {
  core::Secret access_token = {};
  std::string host_name = {};
  bool is_cloud = false;
};

// The document (see registry_document.h for its form) under the root `registry_name`:
// "MachineName" (every "_" written as "-"), "AgentBranding" unless `branding` is empty, and the
// key "InitialSettings" with the key `credentials_key_name` (when any cluster credential is
// set; the password scrambled by utils::SimpleEncode, so an empty password fails) and the key
// "HJQCredentials" (when the agent's host name or token is set). The document carries the
// token and the scrambled password, so it is a secret.
core::Result<core::Secret> GenerateInitSettingsXMLConfig(std::string_view registry_name,
                                                         std::string_view credentials_key_name,
                                                         const ClusterCredentials& cluster,
                                                         const AgentCredentials& agent,
                                                         std::string_view machine_name,
                                                         std::string_view branding);

}  // namespace appliance_config
