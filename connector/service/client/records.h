// The request and answer bodies of the Zarn Velt management service (ZVMS).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/secret.h"
#include "pkg/jsonrec/field.h"
#include "pkg/korvane/domain_error/domain_error.h"
#include "pkg/uuidx/uuid.h"

namespace client {

using RegistrationType = std::string;
using Capability = std::string;
using InfraID = std::string;

// POST /registrations; every field is always written.
struct RegistrationSpec {
  std::string cluster_name;                // "cluster_name"
  RegistrationType registration_type;      // "registration_type"
  std::vector<Capability> capabilities;    // "capabilities"
  std::string admin_management_panel_url;  // "admin_management_panel_url"

  // "cluster_name is required", "registration_type is required" or
  // "admin_management_panel_url is required", for the first of them that is empty.
  core::Error Validate() const;
};

struct ClusterRegistration {
  std::string id;              // "id"
  uuidx::UUID partner_id;      // "partner_id"
  std::string partner_name;    // "partner_name"
  std::string client_id;       // "client_id"
  core::Secret client_secret;  // "client_secret"
};

// PATCH /registrations/<id>; the optional fields are left out when absent.
struct ClusterSpec {
  std::vector<Capability> capabilities;                   // "capabilities", left out when empty
  std::optional<std::string> cluster_name;                // "cluster_name"
  std::optional<std::string> admin_management_panel_url;  // "admin_management_panel_url"
};

struct UpdateClusterIDPArgs {
  std::string self_service_portal_url;  // "self_service_portal_url"
  std::string formatted_sso_url;        // "formatted_sso_url", left out when empty
};

struct IDPClientCredentials {
  std::string issuer_url;      // "idp_url"
  std::string client_id;       // "idp_client_id"
  core::Secret client_secret;  // "idp_client_secret"
};

struct InfraProvisionRequest {
  std::string tenant_uuid;  // "tenant_uuid"
};

struct RedeployVAResponse {
  InfraID infra_id;                           // "infra_id"
  std::string status;                         // "status"
  std::optional<std::string> last_task_uuid;  // "last_task_uuid"
};

struct UsagesUpdateRequestItem {
  std::string tenant_id;    // "tenant_id"
  std::string infra_id;     // "infra_id"
  std::string usage_type;   // "usage_type"
  int64_t usage_value = 0;  // "usage_value"
  friend bool operator==(const UsagesUpdateRequestItem&, const UsagesUpdateRequestItem&) = default;
};

struct UsagesUpdateRequest {
  std::vector<UsagesUpdateRequestItem> items;  // "items"
};

struct UsagesUpdateResponseItem {
  std::string tenant_id;                           // "tenant_id"
  std::string offering_item;                       // "offering_item"
  std::optional<domain_error::DomainError> error;  // "error"
};

struct UsagesUpdateResponse {
  std::vector<UsagesUpdateResponseItem> items;  // "items"
};

// The JSON of the bodies. A missing or null value leaves the member's default.
constexpr auto JsonFields(jsonrec::Tag<RegistrationSpec>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("cluster_name", &RegistrationSpec::cluster_name),
      Optional("registration_type", &RegistrationSpec::registration_type),
      Optional("capabilities", &RegistrationSpec::capabilities),
      Optional("admin_management_panel_url", &RegistrationSpec::admin_management_panel_url));
}

constexpr auto JsonFields(jsonrec::Tag<ClusterRegistration>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &ClusterRegistration::id),
                         Optional("partner_id", &ClusterRegistration::partner_id),
                         Optional("partner_name", &ClusterRegistration::partner_name),
                         Optional("client_id", &ClusterRegistration::client_id),
                         Optional("client_secret", &ClusterRegistration::client_secret));
}

constexpr auto JsonFields(jsonrec::Tag<ClusterSpec>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      // An update of URLs alone leaves the capabilities as ZVMS has them: an empty list is not
      // sent, since ZVMS would take it as "no capabilities".
      jsonrec::OmitEmpty("capabilities", &ClusterSpec::capabilities),
      Optional("cluster_name", &ClusterSpec::cluster_name),
      Optional("admin_management_panel_url", &ClusterSpec::admin_management_panel_url));
}

constexpr auto JsonFields(jsonrec::Tag<UpdateClusterIDPArgs>) {
  return jsonrec::Fields(
      jsonrec::Optional("self_service_portal_url", &UpdateClusterIDPArgs::self_service_portal_url),
      jsonrec::OmitEmpty("formatted_sso_url", &UpdateClusterIDPArgs::formatted_sso_url));
}

constexpr auto JsonFields(jsonrec::Tag<IDPClientCredentials>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("idp_url", &IDPClientCredentials::issuer_url),
                         Optional("idp_client_id", &IDPClientCredentials::client_id),
                         Optional("idp_client_secret", &IDPClientCredentials::client_secret));
}

constexpr auto JsonFields(jsonrec::Tag<InfraProvisionRequest>) {
  return jsonrec::Fields(jsonrec::Optional("tenant_uuid", &InfraProvisionRequest::tenant_uuid));
}

constexpr auto JsonFields(jsonrec::Tag<RedeployVAResponse>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("infra_id", &RedeployVAResponse::infra_id),
                         Optional("status", &RedeployVAResponse::status),
                         Optional("last_task_uuid", &RedeployVAResponse::last_task_uuid));
}

constexpr auto JsonFields(jsonrec::Tag<UsagesUpdateRequestItem>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("tenant_id", &UsagesUpdateRequestItem::tenant_id),
                         Optional("infra_id", &UsagesUpdateRequestItem::infra_id),
                         Optional("usage_type", &UsagesUpdateRequestItem::usage_type),
                         Optional("usage_value", &UsagesUpdateRequestItem::usage_value));
}

constexpr auto JsonFields(jsonrec::Tag<UsagesUpdateRequest>) {
  return jsonrec::Fields(jsonrec::Optional("items", &UsagesUpdateRequest::items));
}

constexpr auto JsonFields(jsonrec::Tag<UsagesUpdateResponseItem>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("tenant_id", &UsagesUpdateResponseItem::tenant_id),
                         Optional("offering_item", &UsagesUpdateResponseItem::offering_item),
                         Optional("error", &UsagesUpdateResponseItem::error));
}

constexpr auto JsonFields(jsonrec::Tag<UsagesUpdateResponse>) {
  return jsonrec::Fields(jsonrec::Optional("items", &UsagesUpdateResponse::items));
}

}  // namespace client
