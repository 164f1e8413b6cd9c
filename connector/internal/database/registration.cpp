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

// A secret column, decrypted with `key` into `out` or left sealed (and `out` absent).
template <class S>
void ReadSecret(RowReader& r, const SecretColumn& col, const core::Secret& key,
                SecretColumns secrets, S& out) {
  if (secrets == SecretColumns::kLeftSealed) return r.Skip(col.column_name);
  r.Custom(col.column_name, [&](std::optional<std::string_view> v) -> core::Error {
    auto s = DecryptSecretValue(col, v, key.Reveal());
    if (!s.ok()) return s.error();
    out.value = std::move(*s);
    return {};
  });
}

}  // namespace

core::Result<Registration> ScanRegistration(const Row& row, const SecretKeys& keys,
                                            SecretColumns secrets, ColumnPlan* plan) {
  Registration reg;
  RowReader r(row, "database.Registration", plan);
  // In the table's column order (the migrations added the OIDC, identity-provider and flow-lease
  // columns last): the reader finds each column where it looks first, without a search by name.
  r.Int64("id", reg.id);
  r.Uuid("uuid", reg.uuid);
  r.Text("registered_name", reg.registered_name);
  r.Text("datacenter_url", reg.datacenter_url);
  r.OptText("admin_panel_url", reg.admin_panel_url);
  r.OptText("self_service_panel_url", reg.self_service_panel_url);
  r.OptText("client_id", reg.client_id);
  ReadSecret(r, kClientSecretColumn, keys.client_secret, secrets, reg.client_secret);
  ReadEnum(r, "registration_type", reg.type);
  r.Uuid("rmx_registration_uuid", reg.rmx_registration_uuid);
  ReadEnum(r, "status", reg.status);
  ReadEnum(r, "health", reg.health);
  r.Uuid("partner_id", reg.partner_id);
  r.OptText("partner_name", reg.partner_name);
  r.Time("created_at", reg.created_at);
  r.Time("updated_at", reg.updated_at);
  r.OptText("oidc_client_id", reg.oidc_client_id);
  ReadSecret(r, kOIDCClientSecretColumn, keys.oidc_client_secret, secrets, reg.oidc_client_secret);
  r.OptText("idp_id", reg.idp_id);
  r.OptText("dc_idp_id", reg.dc_idp_id);
  r.OptTime("flow_expires_at", reg.flow_expires_at);
  if (core::Error e = r.Finish()) return e;
  return reg;
}

}  // namespace database
