/*
 * Defines the registration model's refusal errors and converts store rows into Registration
 * values, turning nil UUIDs into absent values and rebuilding each enum from its text. On top of
 * Registration it derives two views: the trust fingerprint, which matches what the table computes
 * for its registered rows, and the InfraInfo an agent unit needs, with absent values flattened to
 * empty ones.
 */
#include "connector/internal/logic/registration.h"

#include <algorithm>
#include <utility>

namespace logic {

const core::Error kRegistrationNotFound = core::New("registration not found");
const core::Error kRegistrationInCodeFlow =
    core::New("another registration is pending or being configured");
const core::Error kDatacenterRegistered = core::New("this datacenter is registered already");
const core::Error kPrimaryBeingDeleted =
    core::New("the primary registration is being deleted; register again once it is gone");
const core::Error kDatacenterBeingDeleted = core::New(
    "the registration of this datacenter is being deleted (status unregistered); register again "
    "once it is gone");
const core::Error kRegistrationBeingDeleted =
    core::New("registration is being deleted (status unregistered)");

// Keeps kRegistrationBeingDeleted as the cause, so core::Is still matches it while the text names
// the uuid; callers may prefix it, as in "failed to update registration: registration <uuid> is
// being deleted …".
core::Error BeingDeleted(const uuidx::UUID& uuid) {
  return core::WithCause(
      "registration " + uuid.String() + " is being deleted (status unregistered)",
      kRegistrationBeingDeleted);
}

namespace {

// The fields of `row`, copied from a row that is kept and moved out of one that is not.
template <class Row>
Registration Convert(Row&& row) {
  // Calling std::forward more than once is harmless here, because each call moves a different
  // member. The id, uuid, enums and timestamps read alongside are never moved from.
  Registration r;
  r.id = row.id;
  r.uuid = row.uuid;
  r.registered_name = std::forward<Row>(row).registered_name;
  r.datacenter_url = std::forward<Row>(row).datacenter_url;
  r.client_id = std::forward<Row>(row).client_id;
  r.client_secret = std::forward<Row>(row).client_secret.value;
  // A nil RMX UUID becomes an absent value, not a nil one.
  if (!row.rmx_registration_uuid.IsNil()) r.rmx_registration_uuid = row.rmx_registration_uuid;
  r.idp_id = std::forward<Row>(row).idp_id;
  r.dc_idp_id = std::forward<Row>(row).dc_idp_id;
  r.oidc_client_id = std::forward<Row>(row).oidc_client_id;
  r.oidc_client_secret = std::forward<Row>(row).oidc_client_secret.value;
  r.admin_panel_url = std::forward<Row>(row).admin_panel_url;
  r.self_service_panel_url = std::forward<Row>(row).self_service_panel_url;
  // Each enum is rebuilt from the store enum's text, so the logic value holds the same string.
  r.type = RegistrationType(row.type.str());
  // A nil partner UUID becomes absent; otherwise it is stored as canonical text.
  if (!row.partner_id.IsNil()) r.partner_id = row.partner_id.String();
  r.partner_name = std::forward<Row>(row).partner_name;
  r.status = RegistrationStatus(row.status.str());
  r.health = HealthStatus(row.health.str());
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  return r;
}

}  // namespace

Registration FromDatabase(const database::Registration& row) { return Convert(row); }

Registration FromDatabase(database::Registration&& row) { return Convert(std::move(row)); }

std::string TrustFingerprintOf(const std::vector<Registration>& registered) {
  std::vector<std::pair<std::string, std::string>> trusted;
  trusted.reserve(registered.size());
  for (const Registration& r : registered) {
    trusted.emplace_back(r.datacenter_url, r.oidc_client_id.value_or(""));
  }
  std::sort(trusted.begin(), trusted.end());  // std::string compares bytes, as COLLATE "C"
  std::string out;
  for (const auto& [url, client] : trusted) out += url + "\n" + client + "\n";
  return out;
}

InfraInfo MakeInfraInfo(const Registration& reg, const database::ZarnVeltConfiguration& cfg) {
  InfraInfo i;
  i.id = reg.id;
  i.infra_id = reg.uuid;
  // An absent RMX UUID becomes "", and an absent secret becomes a default core::Secret.
  i.rmx_infra_id = reg.rmx_registration_uuid ? reg.rmx_registration_uuid->String() : "";
  i.datacenter_url = reg.datacenter_url;
  i.client_id = reg.client_id.value_or("");
  i.client_secret = reg.client_secret.value_or(core::Secret());
  i.partner_id = reg.partner_id.value_or("");
  i.domain_id = cfg.domain_id;
  i.domain_name = cfg.domain_name;
  i.default_storage_policy_id = cfg.default_storage_policy_id;
  i.va_flavor_id = cfg.va_flavor_id;
  i.va_network_ids = cfg.va_network_ids.values;
  i.va_project_id = cfg.va_project_id;
  i.va_project_name = cfg.va_project_name;
  i.type = reg.type;
  return i;
}

}  // namespace logic
