// The request bodies of the control API. Unknown keys are ignored; a missing key gives the
// empty value.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/jsonrec/field.h"

namespace api {

struct RegisterRequest {
  std::string registration_name;
  std::string datacenter_url;
  std::string admin_panel_url;  // accepted, not used
  std::string self_service_panel_url;

  // The datacenter URL must be an http or https URL with a host and without user information
  // (validateURL); the self-service panel URL, when given, must have no user information
  // either: "self-service panel url must not contain user information".
  core::Error Validate() const;
};

struct UpdateRegistrationRequest {
  std::string self_service_panel_url;

  // Accepts every value.
  core::Error Validate() const { return {}; }
};

struct UpdateConfigurationRequest {
  std::string storage_policy_id;
  std::string va_flavor;
  std::vector<std::string> va_networks;
};

struct RedeployVARequest {
  std::string registration_id;
  std::string tenant_uuid;
};

// The first failing check: "datacenter url cannot be empty", "datacenter url is not a valid
// URL", "datacenter url must have http or https scheme", "datacenter url must have a host",
// "datacenter url has an invalid port: port <p> is not within 1 to 65535", "datacenter url
// must not contain user information" (a user, with or without a password).
core::Error validateURL(const std::string& text);

// The same checks of another URL, whose errors start with `what` ("self-service panel url").
core::Error ValidateWebURL(const std::string& text, const std::string& what);

// Texts of outside input are bounded; a URL or a name is far shorter.
inline constexpr std::size_t kMaxTextLen = 4096;
inline constexpr std::size_t kMaxNetworks = 256;

constexpr auto JsonFields(jsonrec::Tag<RegisterRequest>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("registration_name", &RegisterRequest::registration_name).MaxLen(kMaxTextLen),
      Optional("datacenter_url", &RegisterRequest::datacenter_url).MaxLen(kMaxTextLen),
      Optional("admin_panel_url", &RegisterRequest::admin_panel_url).MaxLen(kMaxTextLen),
      Optional("self_service_panel_url", &RegisterRequest::self_service_panel_url)
          .MaxLen(kMaxTextLen));
}

constexpr auto JsonFields(jsonrec::Tag<UpdateRegistrationRequest>) {
  return jsonrec::Fields(jsonrec::Optional("self_service_panel_url",
                                           &UpdateRegistrationRequest::self_service_panel_url)
                             .MaxLen(kMaxTextLen));
}

constexpr auto JsonFields(jsonrec::Tag<UpdateConfigurationRequest>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("storage_policy_id", &UpdateConfigurationRequest::storage_policy_id)
          .MaxLen(kMaxTextLen),
      Optional("va_flavor", &UpdateConfigurationRequest::va_flavor).MaxLen(kMaxTextLen),
      Optional("va_networks", &UpdateConfigurationRequest::va_networks)
          .MaxItems(kMaxNetworks)
          .MaxLen(kMaxTextLen));
}

constexpr auto JsonFields(jsonrec::Tag<RedeployVARequest>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("registration_id", &RedeployVARequest::registration_id).MaxLen(kMaxTextLen),
      Optional("tenant_uuid", &RedeployVARequest::tenant_uuid).MaxLen(kMaxTextLen));
}

}  // namespace api
