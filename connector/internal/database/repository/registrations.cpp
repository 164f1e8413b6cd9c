#include "connector/internal/database/repository/registrations.h"

#include <fmt/format.h>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/sentinels.h"
#include "pkg/strx/strx.h"

namespace repository {

namespace {

using database::Param;
using database::Registration;

constexpr char kTable[] = "registrations";

std::string StatusList(const std::vector<database::RegistrationStatus>& statuses) {
  std::vector<std::string> names;
  names.reserve(statuses.size());
  for (const auto& s : statuses) names.push_back(s.str());
  return strx::List(names);
}

Param Enum(const auto& e) { return Param::Text(e.str()); }

}  // namespace

core::Result<Registration> Registrations::GetOne(const core::Context& ctx, database::Executor& ex,
                                                 const sqlb::Query& q,
                                                 const std::string& read_msg) {
  auto row = ex.QueryRow(ctx, q.sql, q.args);
  if (!row.ok()) {
    if (core::Is(row.error(), database::kNoRows)) return database::kRegistrationNotFound;
    return core::Wrap(row.error(), read_msg);
  }
  auto reg = database::ScanRegistration(*row, keys_);
  if (!reg.ok()) return core::Wrap(reg.error(), read_msg);
  return reg;
}

core::Result<std::vector<Registration>> Registrations::ListRows(const core::Context& ctx,
                                                                database::Executor& ex,
                                                                const sqlb::Query& q,
                                                                const std::string& read_msg) {
  auto rows = ex.Query(ctx, q.sql, q.args);
  if (!rows.ok()) return core::Wrap(rows.error(), read_msg);
  std::vector<Registration> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto reg = database::ScanRegistration((*rows)[i], keys_);
    if (!reg.ok()) return core::Wrap(reg.error(), "failed to scan registration row");
    out.push_back(std::move(*reg));
  }
  return out;
}

core::Error Registrations::Create(const core::Context& ctx, database::Executor& ex,
                                  const Registration& reg) {
  std::string id = reg.uuid.String();
  auto q = sqlb::Insert(kTable)
               .Set("uuid", Param::Uuid(reg.uuid))
               .Set("registered_name", Param::Text(reg.registered_name))
               .Set("datacenter_url", Param::Text(reg.datacenter_url))
               .Set("admin_panel_url", Param::OptText(reg.admin_panel_url))
               .Set("self_service_panel_url", Param::OptText(reg.self_service_panel_url))
               .Set("registration_type", Enum(reg.type))
               .Set("status", Enum(reg.status))
               .Set("health", Enum(reg.health))
               .Build();
  if (!q.ok()) {
    return core::Wrap(q.error(),
                      fmt::format("failed to build insert registration query for uuid {}", id));
  }
  auto r = ex.Exec(ctx, q->sql, q->args);
  return core::Wrap(r.error(),
                    fmt::format("failed to execute insert registration query for uuid {}", id));
}

core::Error Registrations::DeleteByUUID(const core::Context& ctx, database::Executor& ex,
                                        const uuidx::UUID& uuid) {
  std::string id = uuid.String();
  auto q = sqlb::Delete(kTable).Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Build();
  if (!q.ok()) {
    return core::Wrap(q.error(),
                      fmt::format("failed to build delete registration query for uuid {}", id));
  }
  auto r = ex.Exec(ctx, q->sql, q->args);
  if (!r.ok()) {
    return core::Wrap(r.error(),
                      fmt::format("failed to execute delete registration query for uuid {}", id));
  }
  if (*r == 0) return database::kRegistrationNotFound;
  return {};
}

core::Result<Registration> Registrations::GetByUUID(const core::Context& ctx,
                                                    database::Executor& ex,
                                                    const uuidx::UUID& uuid) {
  std::string id = uuid.String();
  auto q =
      sqlb::Select("*").From(kTable).Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Limit(1).Build();
  if (!q.ok()) {
    return core::Wrap(
        q.error(), fmt::format("failed to build get registration by uuid query for uuid {}", id));
  }
  return GetOne(ctx, ex, *q, fmt::format("failed to get registration by {}", id));
}

core::Result<Registration> Registrations::GetByUUIDAndRegistrationType(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const database::RegistrationType& type) {
  if (type.empty()) return core::New("registration type can't be empty");
  std::string id = uuid.String();
  auto q = sqlb::Select("*")
               .From(kTable)
               .Where(sqlb::And({sqlb::Eq("uuid", Param::Uuid(uuid)),
                                 sqlb::Eq("registration_type", Enum(type))}))
               .Limit(1)
               .Build();
  if (!q.ok()) {
    return core::Wrap(
        q.error(),
        fmt::format("failed to build get registration by uuid {} and type {}", id, type.str()));
  }
  return GetOne(ctx, ex, *q,
                fmt::format("failed to get registration by {} and type {}", id, type.str()));
}

core::Result<std::vector<Registration>> Registrations::List(const core::Context& ctx,
                                                            database::Executor& ex) {
  auto q = sqlb::Select("*").From(kTable).OrderBy("created_at DESC").Build();
  if (!q.ok()) return core::Wrap(q.error(), "failed to build list registrations query");
  return ListRows(ctx, ex, *q, "failed to list registrations");
}

core::Result<std::vector<Registration>> Registrations::ListByRegistrationType(
    const core::Context& ctx, database::Executor& ex, const database::RegistrationType& type) {
  if (type.empty()) return core::New("registration type can't be empty");
  auto q = sqlb::Select("*")
               .From(kTable)
               .Where(sqlb::Eq("registration_type", Enum(type)))
               .OrderBy("created_at DESC")
               .Build();
  if (!q.ok()) {
    return core::Wrap(q.error(), fmt::format("failed to build list registrations by registration "
                                             "type query for registration type {}",
                                             type.str()));
  }
  return ListRows(ctx, ex, *q,
                  fmt::format("failed to list registrations by registration type {}", type.str()));
}

core::Result<std::vector<Registration>> Registrations::ListByStatus(
    const core::Context& ctx, database::Executor& ex,
    const std::vector<database::RegistrationStatus>& statuses) {
  if (statuses.empty()) return std::vector<Registration>{};
  database::Params values;
  for (const auto& s : statuses) values.push_back(Enum(s));
  std::string list = StatusList(statuses);
  auto q = sqlb::Select("*")
               .From(kTable)
               .Where(sqlb::In("status", values))
               .OrderBy("created_at DESC")
               .Build();
  if (!q.ok()) {
    return core::Wrap(q.error(), fmt::format("failed to build list registrations by statuses "
                                             "query for statuses {}",
                                             list));
  }
  return ListRows(ctx, ex, *q, fmt::format("failed to list registrations by statuses {}", list));
}

core::Error Registrations::UpdateRMXRegistrationUUIDByUUID(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const uuidx::UUID& rmx_uuid, const std::string& client_id, const core::Secret& client_secret) {
  if (client_id.empty()) return core::New("client id can't be empty");
  if (client_secret.empty()) return core::New("client secret can't be empty");
  std::string id = uuid.String();
  auto build = [&]() -> core::Result<sqlb::Query> {
    auto secret = database::EncryptSecretParam(
        database::kClientSecretColumn, std::optional(client_secret), keys_.client_secret.Reveal());
    if (!secret.ok()) return secret.error();
    return sqlb::Update(kTable)
        .Set("client_id", Param::Text(client_id))
        .Set("client_secret", *secret)
        .Set("rmx_registration_uuid", Param::Uuid(rmx_uuid))
        .Set("updated_at", sqlb::Raw("NOW()"))
        .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
        .Build();
  };
  auto q = build();
  if (!q.ok()) {
    return core::Wrap(
        q.error(), fmt::format("failed to build update client credentials query for uuid {}", id));
  }
  auto r = ex.Exec(ctx, q->sql, q->args);
  return core::Wrap(r.error(), fmt::format("failed to update client credentials by {}", id));
}

namespace {

// UPDATE registrations SET <column> = value, updated_at = NOW() WHERE uuid; 0 rows is
// kRegistrationNotFound.
core::Error UpdateColumn(const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
                         const std::string& column, Param value, const std::string& build_msg,
                         const std::string& exec_msg) {
  auto q = sqlb::Update(kTable)
               .Set(column, std::move(value))
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
               .Build();
  if (!q.ok()) return core::Wrap(q.error(), build_msg);
  auto r = ex.Exec(ctx, q->sql, q->args);
  if (!r.ok()) return core::Wrap(r.error(), exec_msg);
  if (*r == 0) return database::kRegistrationNotFound;
  return {};
}

}  // namespace

core::Error Registrations::UpdateHealthByID(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const database::RegistrationHealth& health) {
  std::string id = uuid.String();
  return UpdateColumn(
      ctx, ex, uuid, "health", Enum(health),
      fmt::format("failed to build update registration health query for uuid {}", id),
      fmt::format("failed to update registration health by {}", id));
}

core::Error Registrations::UpdateStatusByID(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const database::RegistrationStatus& status) {
  std::string id = uuid.String();
  return UpdateColumn(
      ctx, ex, uuid, "status", Enum(status),
      fmt::format("failed to build update registration status query for uuid {}", id),
      fmt::format("failed to update registration status by {}", id));
}

core::Error Registrations::UpdateSelfServicePanelURLByUUID(const core::Context& ctx,
                                                           database::Executor& ex,
                                                           const uuidx::UUID& uuid,
                                                           const std::string& url) {
  std::string id = uuid.String();
  // An empty URL clears the column.
  return UpdateColumn(ctx, ex, uuid, "self_service_panel_url",
                      url.empty() ? Param::Null() : Param::Text(url),
                      fmt::format("failed to build update self_service_panel_url query for {}", id),
                      fmt::format("failed to update self_service_panel_url by {}", id));
}

core::Error Registrations::UpdatePartnerInfoByUUID(const core::Context& ctx, database::Executor& ex,
                                                   const uuidx::UUID& uuid,
                                                   const uuidx::UUID& partner_uuid,
                                                   const std::string& partner_name) {
  std::string id = uuid.String();
  auto q = sqlb::Update(kTable)
               .Set("partner_id", Param::Uuid(partner_uuid))
               .Set("partner_name", Param::Text(partner_name))
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
               .Build();
  if (!q.ok()) {
    return core::Wrap(q.error(),
                      fmt::format("failed to build update partner info query for uuid {}", id));
  }
  auto r = ex.Exec(ctx, q->sql, q->args);
  return core::Wrap(r.error(), fmt::format("failed to update partner info by {}", id));
}

core::Result<sqlb::Query> Registrations::OIDCUpdate(
    const uuidx::UUID& uuid, const std::optional<std::string>& expected_idp_id,
    const std::string& idp_id, const std::string& dc_idp_id,
    const std::string& self_service_panel_url, const std::string& oidc_client_id,
    const core::Secret& oidc_client_secret) {
  std::optional<core::Secret> secret;
  if (!oidc_client_secret.empty()) secret = oidc_client_secret;
  auto secret_param = database::EncryptSecretParam(database::kOIDCClientSecretColumn, secret,
                                                   keys_.oidc_client_secret.Reveal());
  if (!secret_param.ok()) return secret_param.error();
  sqlb::Expr where = sqlb::Eq("uuid", Param::Uuid(uuid));
  if (expected_idp_id) {
    where = sqlb::And({where, sqlb::Eq("idp_id", Param::Text(*expected_idp_id))});
  }
  return sqlb::Update(kTable)
      .Set("idp_id", Param::Text(idp_id))
      .Set("dc_idp_id", Param::Text(dc_idp_id))
      .Set("self_service_panel_url", Param::Text(self_service_panel_url))
      .Set("oidc_client_id", Param::Text(oidc_client_id))
      .Set("oidc_client_secret", *secret_param)
      .Set("updated_at", sqlb::Raw("NOW()"))
      .Where(std::move(where))
      .Build();
}

core::Error Registrations::UpdateOIDCByUUID(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid, const std::string& idp_id,
                                            const std::string& dc_idp_id,
                                            const std::string& self_service_panel_url,
                                            const std::string& oidc_client_id,
                                            const core::Secret& oidc_client_secret) {
  std::string id = uuid.String();
  auto q = OIDCUpdate(uuid, std::nullopt, idp_id, dc_idp_id, self_service_panel_url, oidc_client_id,
                      oidc_client_secret);
  if (!q.ok()) {
    return core::Wrap(q.error(), fmt::format("failed to build update oidc query for uuid {}", id));
  }
  auto r = ex.Exec(ctx, q->sql, q->args);
  if (!r.ok()) return core::Wrap(r.error(), fmt::format("failed to update oidc by {}", id));
  if (*r == 0) return database::kRegistrationNotFound;
  return {};
}

core::Result<int64_t> Registrations::UpdateOIDCByUUIDIfIDPID(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const std::string& expected_idp_id, const std::string& idp_id, const std::string& dc_idp_id,
    const std::string& self_service_panel_url, const std::string& oidc_client_id,
    const core::Secret& oidc_client_secret) {
  std::string id = uuid.String();
  auto q = OIDCUpdate(uuid, expected_idp_id, idp_id, dc_idp_id, self_service_panel_url,
                      oidc_client_id, oidc_client_secret);
  if (!q.ok()) {
    return core::Wrap(q.error(),
                      fmt::format("failed to build CAS update oidc query for uuid {}", id));
  }
  auto r = ex.Exec(ctx, q->sql, q->args);
  if (!r.ok()) return core::Wrap(r.error(), fmt::format("failed to CAS update oidc by {}", id));
  return *r;
}

}  // namespace repository
