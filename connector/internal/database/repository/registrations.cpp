/*
 * Reads and writes rows of the registrations table, keyed by uuid, through sqlb with QueryOne,
 * QueryAll and Exec, plus a few fixed SQL statements run on the Executor directly. Client secrets
 * are encrypted with keys_ before they are bound, and rows are scanned with the same keys and a
 * SecretColumns choice. The code-flow writers also require the row to still hold the status the
 * flow left it in, so a flow that was failed or moved on elsewhere gets kRegistrationTakenOver.
 * RenewFlowLease extends flow_expires_at, and FailDeadFlows fails pending or configuring rows past
 * it.
 */
#include "connector/internal/database/repository/registrations.h"

#include <fmt/format.h>

#include "connector/internal/database/repository/statement.h"
#include "connector/internal/database/sentinels.h"
#include "pkg/strx/strx.h"

namespace repository {

namespace {

using database::Param;
using database::Registration;

constexpr char kRegistrationsTable[] = "registrations";
// The same message serves every list query when a row fails to scan.
constexpr char kScanFailed[] = "failed to scan registration row";

// Joins the statuses' text names with strx::List, for error messages only.
std::string StatusList(const std::vector<database::RegistrationStatus>& statuses) {
  std::vector<std::string> names;
  names.reserve(statuses.size());
  for (const auto& s : statuses) names.push_back(s.str());
  return strx::List(names);
}

// Binds any value with a str() method by its text, so the SQL compares against the stored names.
Param Enum(const auto& e) { return Param::Text(e.str()); }

}  // namespace

// Each call makes a new scanning function that holds this, so keys_ is read at scan time. The
// caller owns plan and must keep it alive until the query ends, and every row's scan gets that
// same plan.
auto Registrations::Scanner(database::SecretColumns secrets, database::ColumnPlan* plan) const {
  return [this, secrets, plan](const database::Row& row) {
    return database::ScanRegistration(row, keys_, secrets, plan);
  };
}

core::Error Registrations::Create(const core::Context& ctx, database::Executor& ex,
                                  const Registration& reg) {
  // Inserts only these columns; client credentials, OIDC settings and partner fields are written
  // by later updates.
  auto q = sqlb::Insert(kRegistrationsTable)
               .Set("uuid", Param::Uuid(reg.uuid))
               .Set("registered_name", Param::Text(reg.registered_name))
               .Set("datacenter_url", Param::Text(reg.datacenter_url))
               .Set("admin_panel_url", Param::OptText(reg.admin_panel_url))
               .Set("self_service_panel_url", Param::OptText(reg.self_service_panel_url))
               .Set("registration_type", Enum(reg.type))
               .Set("status", Enum(reg.status))
               .Set("health", Enum(reg.health))
               .Build();
  return Exec(ctx, ex, q,
              Steps{Format("failed to build insert registration query for uuid {}", reg.uuid),
                    Format("failed to execute insert registration query for uuid {}", reg.uuid)})
      .error();
}

core::Error Registrations::DeleteByUUID(const core::Context& ctx, database::Executor& ex,
                                        const uuidx::UUID& uuid) {
  auto q = sqlb::Delete(kRegistrationsTable).Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Build();
  // Returns kRegistrationNotFound when no row had the uuid, so a second delete of the same uuid
  // fails.
  return Exec(ctx, ex, q,
              Steps{Format("failed to build delete registration query for uuid {}", uuid),
                    Format("failed to execute delete registration query for uuid {}", uuid),
                    database::kRegistrationNotFound})
      .error();
}

core::Result<Registration> Registrations::GetByUUID(const core::Context& ctx,
                                                    database::Executor& ex,
                                                    const uuidx::UUID& uuid) {
  // A plain read that takes no row lock.
  return getByUUID(ctx, ex, uuid, false);
}

core::Result<Registration> Registrations::GetByUUIDForUpdate(const core::Context& ctx,
                                                             database::Executor& ex,
                                                             const uuidx::UUID& uuid) {
  return getByUUID(ctx, ex, uuid, true);
}

// lock adds FOR UPDATE, which in PostgreSQL holds the row lock until the end of the transaction
// the statement runs in.
core::Result<Registration> Registrations::getByUUID(const core::Context& ctx,
                                                    database::Executor& ex, const uuidx::UUID& uuid,
                                                    bool lock) {
  sqlb::Select select("*");
  select.From(kRegistrationsTable).Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Limit(1);
  if (lock) select.ForUpdate();
  return QueryOne(
      ctx, ex, select.Build(),
      Steps{Format("failed to build get registration by uuid query for uuid {}", uuid),
            Format("failed to get registration by {}", uuid), database::kRegistrationNotFound},
      Scanner());
}

core::Result<Registration> Registrations::GetByUUIDAndRegistrationType(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const database::RegistrationType& type) {
  // An empty type is refused before any query is built.
  if (type.empty()) return core::New("registration type can't be empty");
  auto q = sqlb::Select("*")
               .From(kRegistrationsTable)
               .Where(sqlb::And({sqlb::Eq("uuid", Param::Uuid(uuid)),
                                 sqlb::Eq("registration_type", Enum(type))}))
               .Limit(1)
               .Build();
  return QueryOne(
      ctx, ex, q,
      Steps{Format("failed to build get registration by uuid {} and type {}", uuid, type),
            Format("failed to get registration by {} and type {}", uuid, type),
            database::kRegistrationNotFound},
      Scanner());
}

core::Result<std::vector<Registration>> Registrations::List(const core::Context& ctx,
                                                            database::Executor& ex) {
  // Defaults to SecretColumns::kDecrypt.
  return List(ctx, ex, database::SecretColumns::kDecrypt);
}

core::Result<std::vector<Registration>> Registrations::List(const core::Context& ctx,
                                                            database::Executor& ex,
                                                            database::SecretColumns secrets) {
  // Newest first. The ColumnPlan lives in this frame for the whole of QueryAll and is shared by
  // every row's scan.
  auto q = sqlb::Select("*").From(kRegistrationsTable).OrderBy("created_at DESC").Build();
  database::ColumnPlan plan;
  return QueryAll(ctx, ex, q,
                  Steps{"failed to build list registrations query", "failed to list registrations"},
                  kScanFailed, Scanner(secrets, &plan));
}

core::Result<std::vector<Registration>> Registrations::ListByRegistrationType(
    const core::Context& ctx, database::Executor& ex, const database::RegistrationType& type) {
  if (type.empty()) return core::New("registration type can't be empty");
  auto q = sqlb::Select("*")
               .From(kRegistrationsTable)
               .Where(sqlb::Eq("registration_type", Enum(type)))
               .OrderBy("created_at DESC")
               .Build();
  database::ColumnPlan plan;
  return QueryAll(ctx, ex, q,
                  Steps{Format("failed to build list registrations by registration type query "
                               "for registration type {}",
                               type),
                        Format("failed to list registrations by registration type {}", type)},
                  kScanFailed, Scanner(database::SecretColumns::kDecrypt, &plan));
}

core::Result<std::vector<Registration>> Registrations::ListByStatus(
    const core::Context& ctx, database::Executor& ex,
    const std::vector<database::RegistrationStatus>& statuses) {
  return ListByStatus(ctx, ex, statuses, database::SecretColumns::kDecrypt);
}

core::Result<std::vector<Registration>> Registrations::ListByStatus(
    const core::Context& ctx, database::Executor& ex,
    const std::vector<database::RegistrationStatus>& statuses, database::SecretColumns secrets) {
  // An empty list returns no rows without a query, since the IN list would have nothing to match.
  if (statuses.empty()) return std::vector<Registration>{};
  database::Params values;
  for (const auto& s : statuses) values.push_back(Enum(s));
  auto q = sqlb::Select("*")
               .From(kRegistrationsTable)
               .Where(sqlb::In("status", values))
               .OrderBy("created_at DESC")
               .Build();
  database::ColumnPlan plan;
  return QueryAll(
      ctx, ex, q,
      Steps{[&] {
              return fmt::format(
                  "failed to build list registrations by statuses query for statuses {}",
                  StatusList(statuses));
            },
            [&] {
              return fmt::format("failed to list registrations by statuses {}",
                                 StatusList(statuses));
            }},
      kScanFailed, Scanner(secrets, &plan));
}

namespace {

// A client the cloud made is stored only with its id and secret.
core::Error RefuseEmptyClient(const std::string& client_id, const core::Secret& client_secret) {
  // Checked before any encryption or SQL, so an empty id or secret never reaches a row.
  if (client_id.empty()) return core::New("client id can't be empty");
  if (client_secret.empty()) return core::New("client secret can't be empty");
  return {};
}

// An update of a row to the cloud's registration and the client the cloud made for the
// cluster, the client's secret stored encrypted.
core::Result<sqlb::Update> CloudClientUpdate(std::string_view key, const uuidx::UUID& rmx_uuid,
                                             const std::string& client_id,
                                             const core::Secret& client_secret) {
  // Encrypted with the client-secret key; a failure is returned before any SQL is built.
  auto secret = database::EncryptSecretParam(database::kClientSecretColumn,
                                             std::optional(client_secret), key);
  if (!secret.ok()) return secret.error();
  // Returned without a WHERE: each caller adds its own row condition and may add more columns
  // before Build.
  sqlb::Update update(kRegistrationsTable);
  update.Set("client_id", Param::Text(client_id))
      .Set("client_secret", *secret)
      .Set("rmx_registration_uuid", Param::Uuid(rmx_uuid))
      .Set("updated_at", sqlb::Raw("NOW()"));
  return update;
}

}  // namespace

core::Error Registrations::UpdateRMXRegistrationUUIDByUUID(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const uuidx::UUID& rmx_uuid, const std::string& client_id, const core::Secret& client_secret) {
  if (core::Error refused = RefuseEmptyClient(client_id, client_secret)) return refused;
  // Called at once below, so Exec receives either the query or the encryption error.
  auto build = [&]() -> core::Result<sqlb::Query> {
    auto update =
        CloudClientUpdate(keys_.client_secret.Reveal(), rmx_uuid, client_id, client_secret);
    if (!update.ok()) return update.error();
    return update->Where(sqlb::Eq("uuid", Param::Uuid(uuid))).Build();
  };
  // Only the uuid is matched and Steps has no not-found entry, so an unknown uuid updates nothing
  // and is not an error.
  return Exec(ctx, ex, build(),
              Steps{Format("failed to build update client credentials query for uuid {}", uuid),
                    Format("failed to update client credentials by {}", uuid)})
      .error();
}

namespace {

// UPDATE registrations SET <column> = value, updated_at = NOW() WHERE uuid; 0 rows is
// kRegistrationNotFound.
template <class B, class R>
core::Error UpdateColumn(const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
                         const std::string& column, Param value, const Steps<B, R>& steps) {
  // The column and updated_at change in one statement for the row with this uuid, and the caller's
  // Steps decide what zero rows means.
  auto q = sqlb::Update(kRegistrationsTable)
               .Set(column, std::move(value))
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
               .Build();
  return Exec(ctx, ex, q, steps).error();
}

}  // namespace

core::Error Registrations::UpdateHealthByID(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const database::RegistrationHealth& health) {
  // An unknown uuid gives kRegistrationNotFound, as it does for the status update below.
  return UpdateColumn(
      ctx, ex, uuid, "health", Enum(health),
      Steps{Format("failed to build update registration health query for uuid {}", uuid),
            Format("failed to update registration health by {}", uuid),
            database::kRegistrationNotFound});
}

core::Error Registrations::UpdateStatusByID(const core::Context& ctx, database::Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const database::RegistrationStatus& status) {
  return UpdateColumn(
      ctx, ex, uuid, "status", Enum(status),
      Steps{Format("failed to build update registration status query for uuid {}", uuid),
            Format("failed to update registration status by {}", uuid),
            database::kRegistrationNotFound});
}

core::Error Registrations::UpdateSelfServicePanelURLByUUID(const core::Context& ctx,
                                                           database::Executor& ex,
                                                           const uuidx::UUID& uuid,
                                                           const std::string& url) {
  // An empty URL clears the column.
  return UpdateColumn(
      ctx, ex, uuid, "self_service_panel_url", url.empty() ? Param::Null() : Param::Text(url),
      Steps{Format("failed to build update self_service_panel_url query for {}", uuid),
            Format("failed to update self_service_panel_url by {}", uuid),
            database::kRegistrationNotFound});
}

core::Error Registrations::UpdatePartnerInfoByUUID(const core::Context& ctx, database::Executor& ex,
                                                   const uuidx::UUID& uuid,
                                                   const uuidx::UUID& partner_uuid,
                                                   const std::string& partner_name) {
  // Steps has no not-found entry here, so an unknown uuid is a silent no-op, unlike the health and
  // status updates.
  auto q = sqlb::Update(kRegistrationsTable)
               .Set("partner_id", Param::Uuid(partner_uuid))
               .Set("partner_name", Param::Text(partner_name))
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
               .Build();
  return Exec(ctx, ex, q,
              Steps{Format("failed to build update partner info query for uuid {}", uuid),
                    Format("failed to update partner info by {}", uuid)})
      .error();
}

// Serves both the plain and the compare-and-set OIDC updates. An empty secret is passed as no
// value instead of being encrypted.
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
  // The expected id is bound as text and compared with Eq, so this form cannot require a NULL
  // idp_id; UpdateOIDCClientIfIDPID uses IS NOT DISTINCT FROM for that.
  if (expected_idp_id) {
    where = sqlb::And({where, sqlb::Eq("idp_id", Param::Text(*expected_idp_id))});
  }
  // self_service_panel_url is bound as text even when empty, so here an empty URL is stored as the
  // empty text, whereas UpdateSelfServicePanelURLByUUID clears the column.
  return sqlb::Update(kRegistrationsTable)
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
  // With no expected idp_id the row is matched by uuid alone, and zero rows become
  // kRegistrationNotFound.
  auto q = OIDCUpdate(uuid, std::nullopt, idp_id, dc_idp_id, self_service_panel_url, oidc_client_id,
                      oidc_client_secret);
  return Exec(ctx, ex, q,
              Steps{Format("failed to build update oidc query for uuid {}", uuid),
                    Format("failed to update oidc by {}", uuid), database::kRegistrationNotFound})
      .error();
}

core::Error Registrations::UpdateOIDCClientByUUID(const core::Context& ctx, database::Executor& ex,
                                                  const uuidx::UUID& uuid,
                                                  const std::string& oidc_client_id,
                                                  const core::Secret& oidc_client_secret) {
  // Uses the same secret handling as OIDCUpdate, but only the client id and secret change; idp_id,
  // dc_idp_id and the panel URL stay as they are.
  auto build = [&]() -> core::Result<sqlb::Query> {
    std::optional<core::Secret> secret;
    if (!oidc_client_secret.empty()) secret = oidc_client_secret;
    auto secret_param = database::EncryptSecretParam(database::kOIDCClientSecretColumn, secret,
                                                     keys_.oidc_client_secret.Reveal());
    if (!secret_param.ok()) return secret_param.error();
    return sqlb::Update(kRegistrationsTable)
        .Set("oidc_client_id", Param::Text(oidc_client_id))
        .Set("oidc_client_secret", *secret_param)
        .Set("updated_at", sqlb::Raw("NOW()"))
        .Where(sqlb::Eq("uuid", Param::Uuid(uuid)))
        .Build();
  };
  return Exec(ctx, ex, build(),
              Steps{Format("failed to build update oidc client query for uuid {}", uuid),
                    Format("failed to update oidc client by {}", uuid),
                    database::kRegistrationNotFound})
      .error();
}

core::Result<int64_t> Registrations::UpdateOIDCByUUIDIfIDPID(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const std::string& expected_idp_id, const std::string& idp_id, const std::string& dc_idp_id,
    const std::string& self_service_panel_url, const std::string& oidc_client_id,
    const core::Secret& oidc_client_secret) {
  auto q = OIDCUpdate(uuid, expected_idp_id, idp_id, dc_idp_id, self_service_panel_url,
                      oidc_client_id, oidc_client_secret);
  // Returns the affected row count instead of a not-found error. 0 means the row is gone or its
  // idp_id is no longer expected_idp_id, and the caller decides what follows.
  return Exec(ctx, ex, q,
              Steps{Format("failed to build CAS update oidc query for uuid {}", uuid),
                    Format("failed to CAS update oidc by {}", uuid)});
}

core::Result<int64_t> Registrations::UpdateOIDCClientIfIDPID(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const std::optional<std::string>& expected_idp_id, const std::string& idp_id,
    const std::string& oidc_client_id, const core::Secret& oidc_client_secret) {
  std::optional<core::Secret> secret;
  if (!oidc_client_secret.empty()) secret = oidc_client_secret;
  auto secret_param = database::EncryptSecretParam(database::kOIDCClientSecretColumn, secret,
                                                   keys_.oidc_client_secret.Reveal());
  // The encryption error is wrapped here directly, since no query exists yet to hand to Exec.
  if (!secret_param.ok()) {
    return core::Wrap(
        secret_param.error(),
        fmt::format("failed to build CAS update oidc client query for uuid {}", uuid.String()));
  }
  // NULL is a value here: a row whose idp_id was NULL when read matches only while it still is.
  // A row being deleted matches nothing: only its deletion acts on it.
  auto q = sqlb::Update(kRegistrationsTable)
               .Set("idp_id", Param::Text(idp_id))
               .Set("oidc_client_id", Param::Text(oidc_client_id))
               .Set("oidc_client_secret", *secret_param)
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(sqlb::And(
                   {sqlb::Eq("uuid", Param::Uuid(uuid)),
                    sqlb::Raw("idp_id IS NOT DISTINCT FROM ?", {Param::OptText(expected_idp_id)}),
                    sqlb::Raw("status <> 'unregistered'", {})}))
               .Build();
  // A nonzero count means the swap happened; 0 means idp_id moved on, the row is gone or it is
  // unregistered.
  return Exec(ctx, ex, q,
              Steps{Format("failed to build CAS update oidc client query for uuid {}", uuid),
                    Format("failed to CAS update oidc client by {}", uuid)});
}

core::Error Registrations::RenewFlowLease(const core::Context& ctx, database::Executor& ex,
                                          const uuidx::UUID& uuid, std::chrono::microseconds term) {
  // $2 is the term in microseconds times a one-microsecond interval. For example, a 30 s term
  // binds 30000000 and sets flow_expires_at to now() plus 30 seconds. Only pending or configuring
  // rows are renewed.
  constexpr char kRenewFlowLeaseSQL[] =
      "UPDATE registrations SET flow_expires_at = now() + $2::bigint * interval '1 microsecond' "
      "WHERE uuid = $1 AND status IN ('pending', 'configuring')";
  auto n = ex.Exec(ctx, kRenewFlowLeaseSQL, {Param::Uuid(uuid), Param::Int(term.count())});
  if (!n.ok()) {
    return core::Wrap(n.error(),
                      fmt::format("failed to renew the code flow lease of {}", uuid.String()));
  }
  // Zero rows means the row is gone or has left pending and configuring, for example because
  // FailDeadFlows failed it, so the flow learns it was taken over.
  if (*n == 0) {
    return core::Wrap(database::kRegistrationTakenOver,
                      fmt::format("failed to renew the code flow lease of {}", uuid.String()));
  }
  return {};
}

core::Result<std::string> Registrations::RegisteredTrustFingerprint(const core::Context& ctx,
                                                                    database::Executor& ex) {
  // "<url>\n<client id>\n" per row, in byte order of the URL and then the client id.
  constexpr char kTrustFingerprintSQL[] =
      "SELECT coalesce(string_agg(datacenter_url || chr(10) || coalesce(oidc_client_id, '') || "
      "chr(10), '' ORDER BY datacenter_url COLLATE \"C\", "
      "coalesce(oidc_client_id, '') COLLATE \"C\"), '') "
      "FROM registrations WHERE status = 'registered'";
  auto rows = ex.Query(ctx, kTrustFingerprintSQL, {});
  if (!rows.ok()) {
    return core::Wrap(rows.error(), "failed to read the registered issuers and clients");
  }
  // Guards the single-row shape the aggregate promises.
  if (rows->size() != 1) return core::New("failed to read the registered issuers and clients");
  return std::string((*rows)[0].Value(0).value_or(""));
}

core::Result<std::vector<database::DeadFlow>> Registrations::FailDeadFlows(const core::Context& ctx,
                                                                           database::Executor& ex) {
  // The rows are locked as they are chosen, so that a flow's renewal either comes first (and
  // its row is not chosen) or finds the row failed.
  constexpr char kFailDeadFlowsSQL[] =
      "WITH dead AS (SELECT uuid, status FROM registrations "
      "WHERE status IN ('pending', 'configuring') "
      "AND (flow_expires_at IS NULL OR flow_expires_at <= now()) FOR UPDATE) "
      "UPDATE registrations r SET status = 'failed', health = 'unhealthy', updated_at = NOW() "
      "FROM dead WHERE r.uuid = dead.uuid RETURNING r.uuid::text, dead.status::text";
  auto rows = ex.Query(ctx, kFailDeadFlowsSQL, {});
  if (!rows.ok()) return core::Wrap(rows.error(), "failed to mark dead code flows failed");
  std::vector<database::DeadFlow> out;
  for (int i = 0; i < rows->size(); ++i) {
    const database::Row row = (*rows)[i];
    // Each returned uuid is parsed back from text, and one that fails to parse ends the call with
    // an error.
    auto uuid = uuidx::UUID::Parse(std::string(row.Value(0).value_or("")));
    if (!uuid) return core::New("failed to scan a dead code flow's registration uuid");
    out.push_back({*uuid, std::string(row.Value(1).value_or(""))});
  }
  return out;
}

namespace {

// The row of a code flow, while it is still in the status the flow left it in.
sqlb::Expr FlowRow(const uuidx::UUID& uuid, const database::RegistrationStatus& from) {
  return sqlb::And({sqlb::Eq("uuid", Param::Uuid(uuid)), sqlb::Eq("status", Enum(from))});
}

// A flow's write that matched no row, in the words of what it was doing.
auto TakenOver(const uuidx::UUID& uuid, const database::RegistrationStatus& from) {
  // Produces, e.g., "registration X is no longer configuring"; core::Is still matches
  // kRegistrationTakenOver through the wrap.
  return core::Wrap(database::kRegistrationTakenOver,
                    fmt::format("registration {} is no longer {}", uuid.String(), from.str()));
}

}  // namespace

core::Error Registrations::AdvanceFlow(const core::Context& ctx, database::Executor& ex,
                                       const uuidx::UUID& uuid,
                                       const database::RegistrationStatus& from,
                                       const database::RegistrationStatus& to) {
  // A compare-and-set on status that moves from to to only while the row still holds from. Of two
  // writers racing on one flow, only one can match; the other gets TakenOver.
  auto q = sqlb::Update(kRegistrationsTable)
               .Set("status", Enum(to))
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(FlowRow(uuid, from))
               .Build();
  // Unlike UpdateStatusByID, which sets any status on the row, this write names the status it
  // expects to leave.
  return Exec(ctx, ex, q,
              Steps{Format("failed to build update registration status query for uuid {}", uuid),
                    Format("failed to update registration status by {}", uuid),
                    TakenOver(uuid, from)})
      .error();
}

core::Error Registrations::RecordFlowRegistration(
    const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
    const uuidx::UUID& rmx_uuid, const std::string& client_id, const core::Secret& client_secret,
    const uuidx::UUID& partner_uuid, const std::string& partner_name) {
  if (core::Error refused = RefuseEmptyClient(client_id, client_secret)) return refused;
  // The cloud registration is recorded only while the row is configuring.
  const database::RegistrationStatus& from = database::RegistrationStatus::kConfiguring;
  auto build = [&]() -> core::Result<sqlb::Query> {
    auto update =
        CloudClientUpdate(keys_.client_secret.Reveal(), rmx_uuid, client_id, client_secret);
    if (!update.ok()) return update.error();
    // Credentials, partner and the new status change in one statement, so a row never becomes
    // registered without its client.
    return update->Set("partner_id", Param::Uuid(partner_uuid))
        .Set("partner_name", Param::Text(partner_name))
        .Set("status", Enum(database::RegistrationStatus::kRegisteredNoSSO))
        .Where(FlowRow(uuid, from))
        .Build();
  };
  return Exec(ctx, ex, build(),
              Steps{Format("failed to build record cloud registration query for uuid {}", uuid),
                    Format("failed to record the cloud registration of {}", uuid),
                    TakenOver(uuid, from)})
      .error();
}

core::Error Registrations::FailFlow(const core::Context& ctx, database::Executor& ex,
                                    const uuidx::UUID& uuid,
                                    const database::RegistrationStatus& from) {
  // Failing also marks health unhealthy, as FailDeadFlows does.
  auto q = sqlb::Update(kRegistrationsTable)
               .Set("status", Enum(database::RegistrationStatus::kFailed))
               .Set("health", Enum(database::RegistrationHealth::kUnhealthy))
               .Set("updated_at", sqlb::Raw("NOW()"))
               .Where(FlowRow(uuid, from))
               .Build();
  // Zero rows means the row already moved on, failed or was removed, and is reported as taken
  // over.
  return Exec(ctx, ex, q,
              Steps{Format("failed to build fail registration query for uuid {}", uuid),
                    Format("failed to mark registration {} failed", uuid), TakenOver(uuid, from)})
      .error();
}

core::Error Registrations::FailFlowKeeping(const core::Context& ctx, database::Executor& ex,
                                           const uuidx::UUID& uuid,
                                           const database::RegistrationStatus& from,
                                           const uuidx::UUID& rmx_uuid,
                                           const std::string& client_id,
                                           const core::Secret& client_secret) {
  if (core::Error refused = RefuseEmptyClient(client_id, client_secret)) return refused;
  auto build = [&]() -> core::Result<sqlb::Query> {
    auto update =
        CloudClientUpdate(keys_.client_secret.Reveal(), rmx_uuid, client_id, client_secret);
    if (!update.ok()) return update.error();
    // Unlike FailFlow, the cloud client is stored in the same statement, so the failed row keeps
    // the client id, secret and rmx uuid.
    return update->Set("status", Enum(database::RegistrationStatus::kFailed))
        .Set("health", Enum(database::RegistrationHealth::kUnhealthy))
        .Where(FlowRow(uuid, from))
        .Build();
  };
  return Exec(ctx, ex, build(),
              Steps{Format("failed to build fail registration query for uuid {}", uuid),
                    Format("failed to mark registration {} failed", uuid), TakenOver(uuid, from)})
      .error();
}

}  // namespace repository
