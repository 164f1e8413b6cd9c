#include "connector/service/client/records.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace client {

using json_converter::ReadField;
using OJ = nlohmann::ordered_json;

core::Error RegistrationSpec::Validate() const {
  if (cluster_name.empty()) return core::New("cluster_name is required");
  if (registration_type.empty()) return core::New("registration_type is required");
  if (admin_management_panel_url.empty()) {
    return core::New("admin_management_panel_url is required");
  }
  return {};
}

void to_json(OJ& j, const RegistrationSpec& s) {
  j = OJ{{"cluster_name", s.cluster_name},
         {"registration_type", s.registration_type},
         {"capabilities", s.capabilities},
         {"admin_management_panel_url", s.admin_management_panel_url}};
}

void to_json(OJ& j, const ClusterSpec& s) {
  j = OJ{{"capabilities", s.capabilities}};
  if (s.cluster_name) j["cluster_name"] = *s.cluster_name;
  if (s.admin_management_panel_url) {
    j["admin_management_panel_url"] = *s.admin_management_panel_url;
  }
}

void to_json(OJ& j, const UpdateClusterIDPArgs& a) {
  j = OJ{{"self_service_portal_url", a.self_service_portal_url}};
  if (!a.formatted_sso_url.empty()) j["formatted_sso_url"] = a.formatted_sso_url;
}

void to_json(OJ& j, const InfraProvisionRequest& r) { j = OJ{{"tenant_uuid", r.tenant_uuid}}; }

void to_json(OJ& j, const UsagesUpdateRequestItem& i) {
  j = OJ{{"tenant_id", i.tenant_id},
         {"infra_id", i.infra_id},
         {"usage_type", i.usage_type},
         {"usage_value", i.usage_value}};
}

void to_json(OJ& j, const UsagesUpdateRequest& r) {
  OJ items = OJ::array();
  for (const auto& i : r.items) items.push_back(i);
  j = OJ{{"items", std::move(items)}};
}

void from_json(const nlohmann::json& j, ClusterRegistration& r) {
  json_converter::ExpectObject(j, "a cluster registration");
  ReadField(j, "id", r.id);
  ReadField(j, "partner_id", r.partner_id);
  ReadField(j, "partner_name", r.partner_name);
  ReadField(j, "client_id", r.client_id);
  ReadField(j, "client_secret", r.client_secret);
}

void from_json(const nlohmann::json& j, IDPClientCredentials& c) {
  json_converter::ExpectObject(j, "IdP client credentials");
  ReadField(j, "idp_url", c.issuer_url);
  ReadField(j, "idp_client_id", c.client_id);
  ReadField(j, "idp_client_secret", c.client_secret);
}

void from_json(const nlohmann::json& j, RedeployVAResponse& r) {
  json_converter::ExpectObject(j, "a redeploy answer");
  ReadField(j, "infra_id", r.infra_id);
  ReadField(j, "status", r.status);
  ReadField(j, "last_task_uuid", r.last_task_uuid);
}

void from_json(const nlohmann::json& j, UsagesUpdateResponseItem& i) {
  json_converter::ExpectObject(j, "a usage answer item");
  ReadField(j, "tenant_id", i.tenant_id);
  ReadField(j, "offering_item", i.offering_item);
  ReadField(j, "error", i.error);
}

void from_json(const nlohmann::json& j, UsagesUpdateResponse& r) {
  json_converter::ExpectObject(j, "a usage answer");
  ReadField(j, "items", r.items);
}

}  // namespace client
