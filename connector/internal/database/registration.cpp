#include "connector/internal/database/registration.h"

#include "connector/internal/database/row_reader.h"

namespace database {

namespace {

template <class E>
void ReadEnum(RowReader& r, std::string_view column, E& out) {
  std::string v;
  r.Text(column, v);
  out = E(std::move(v));
}

}  // namespace

core::Result<Registration> ScanRegistration(const Row& row, const SecretKeys& keys) {
  Registration reg;
  RowReader r(row, "database.Registration");
  r.Int64("id", reg.ID);
  r.Uuid("uuid", reg.UUID);
  r.Text("registered_name", reg.RegisteredName);
  r.Text("datacenter_url", reg.DatacenterURL);
  r.OptText("admin_panel_url", reg.AdminPanelURL);
  r.OptText("self_service_panel_url", reg.SelfServicePanelURL);
  r.OptText("client_id", reg.ClientID);
  r.Custom("client_secret", [&](std::optional<std::string_view> v) -> core::Error {
    auto s = DecryptSecretValue(kClientSecretColumn, v, keys.client_secret.Reveal());
    if (!s.ok()) return s.error();
    reg.ClientSecret.value = std::move(*s);
    return {};
  });
  r.OptText("idp_id", reg.IDPID);
  r.OptText("dc_idp_id", reg.DCIDPID);
  r.OptText("oidc_client_id", reg.OIDCClientID);
  r.Custom("oidc_client_secret", [&](std::optional<std::string_view> v) -> core::Error {
    auto s = DecryptSecretValue(kOIDCClientSecretColumn, v, keys.oidc_client_secret.Reveal());
    if (!s.ok()) return s.error();
    reg.OIDCClientSecret.value = std::move(*s);
    return {};
  });
  r.Uuid("rmx_registration_uuid", reg.RMXRegistrationUUID);
  ReadEnum(r, "registration_type", reg.Type);
  r.Uuid("partner_id", reg.PartnerID);
  r.OptText("partner_name", reg.PartnerName);
  ReadEnum(r, "status", reg.Status);
  ReadEnum(r, "health", reg.Health);
  r.Time("created_at", reg.CreatedAt);
  r.Time("updated_at", reg.UpdatedAt);
  if (core::Error e = r.Finish()) return e;
  return reg;
}

}  // namespace database
