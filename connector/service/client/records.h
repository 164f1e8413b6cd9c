// The request and answer bodies of the Zarn Velt management service (ZVMS).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/secret.h"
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
  std::vector<Capability> capabilities;                   // "capabilities"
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

void to_json(nlohmann::ordered_json& j, const RegistrationSpec& s);
void to_json(nlohmann::ordered_json& j, const ClusterSpec& s);
void to_json(nlohmann::ordered_json& j, const UpdateClusterIDPArgs& a);
void to_json(nlohmann::ordered_json& j, const InfraProvisionRequest& r);
void to_json(nlohmann::ordered_json& j, const UsagesUpdateRequestItem& i);
void to_json(nlohmann::ordered_json& j, const UsagesUpdateRequest& r);

void from_json(const nlohmann::json& j, ClusterRegistration& r);
void from_json(const nlohmann::json& j, IDPClientCredentials& c);
void from_json(const nlohmann::json& j, RedeployVAResponse& r);
void from_json(const nlohmann::json& j, UsagesUpdateResponseItem& i);
void from_json(const nlohmann::json& j, UsagesUpdateResponse& r);

}  // namespace client
