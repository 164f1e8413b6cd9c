/*
 * Keeps the connector's configuration in the single zv_config row. Queries are built with sqlb and
 * run through QueryOne and Exec, whose Steps supply the build and execute messages and, when
 * given, the error for an empty result. Get reads the whole row and treats it as missing until
 * domain_id is set, while the other getters each read one column through GetStringField. Writers
 * own groups of columns: each upsert inserts the row if it is absent and otherwise updates only
 * its group and updated_at, so writers of different groups can run in any order without undoing
 * each other.
 */
#include "connector/internal/database/repository/config_store.h"

#include <fmt/format.h>

#include <utility>

#include "connector/internal/database/json_columns.h"
#include "connector/internal/database/repository/statement.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/database/sqlb/builder.h"
#include "pkg/jsonrec/text.h"

namespace repository {

namespace {

using database::Param;

// Reads carry no key and take the first row with LIMIT 1, relying on the table holding at most one
// row.
constexpr char kConfigTable[] = "zv_config";
// Conflict target of every insert here; when the insert meets the existing row, only the columns
// in the DO UPDATE list change.
constexpr char kLock[] = "lock_row";

// Reads one text column of the row. A NULL reads as the empty text: default_storage_policy_id
// has no default, so a row first made by another upsert holds NULL there.
core::Result<std::string> GetStringField(const core::Context& ctx, database::Executor& ex,
                                         const char* column, const char* name) {
  // An empty table gives database::kConfigurationNotFound from the third Steps entry, and each
  // getter wraps it, e.g. "failed to get VA project id: configuration not found".
  return QueryOne(
      ctx, ex, sqlb::Select(column).From(kConfigTable).Limit(1).Build(),
      Steps{Format("failed to build query to get {}", name),
            Format("failed to execute query to get {}", name), database::kConfigurationNotFound},
      [](const database::Row& row) -> core::Result<std::string> {
        auto v = row.Value(0);
        return v ? std::string(*v) : std::string();
      });
}

}  // namespace

core::Result<database::ZarnVeltConfiguration> ZarnVeltConfigStore::Get(const core::Context& ctx,
                                                                       database::Executor& ex) {
  // default_storage_policy_id is coalesced in SQL because a row first made by another writer
  // leaves it NULL.
  auto q = sqlb::Select(
               "domain_id, domain_name, COALESCE(default_storage_policy_id, '') AS "
               "default_storage_policy_id, default_storage_policy_name, va_project_id, "
               "va_project_name, domain_admin_group_id, partner_group_ids, va_flavor_id, "
               "va_network_ids, created_at, updated_at")
               .From(kConfigTable)
               .Limit(1)
               .Build();
  // A row that fails to scan, such as one with malformed partner_group_ids JSON, is reported under
  // the execute message.
  auto cfg =
      QueryOne(ctx, ex, q,
               Steps{"failed to build query to get config", "failed to execute query to get config",
                     database::kConfigurationNotFound},
               database::ScanZarnVeltConfiguration);
  if (!cfg.ok()) return cfg;
  // The configuration exists only once the domain is known.
  if (cfg->domain_id.empty()) return database::kConfigurationNotFound;
  return cfg;
}

core::Result<std::string> ZarnVeltConfigStore::GetVAProjectID(const core::Context& ctx,
                                                              database::Executor& ex) {
  auto v = GetStringField(ctx, ex, "va_project_id", "VA project id");
  // The wrap keeps the underlying error, so core::Is still finds kConfigurationNotFound beneath
  // the message.
  if (!v.ok()) return core::Wrap(v.error(), "failed to get VA project id");
  return v;
}

core::Result<std::string> ZarnVeltConfigStore::GetDefaultStoragePolicyID(const core::Context& ctx,
                                                                         database::Executor& ex) {
  auto v = GetStringField(ctx, ex, "default_storage_policy_id", "default storage policy id");
  if (!v.ok()) return core::Wrap(v.error(), "failed to get default storage policy id");
  return v;
}

core::Result<std::string> ZarnVeltConfigStore::GetVAFlavorID(const core::Context& ctx,
                                                             database::Executor& ex) {
  auto v = GetStringField(ctx, ex, "va_flavor_id", "VA flavor id");
  if (!v.ok()) return core::Wrap(v.error(), "failed to get VA flavor id");
  return v;
}

core::Result<std::vector<std::string>> ZarnVeltConfigStore::GetVANetworkIDs(
    const core::Context& ctx, database::Executor& ex) {
  auto v = GetStringField(ctx, ex, "va_network_ids", "VA network ids");
  if (!v.ok()) return core::Wrap(v.error(), "failed to get VA network ids");
  // The column reads as the other JSON list columns do: empty text and JSON null are empty.
  database::StringsJSON ids;
  // Text that is not JSON fails here, after the query itself has succeeded.
  if (core::Error err = ids.Scan(*v)) return core::Wrap(err, "failed to unmarshal VA network ids");
  return std::move(ids.values);
}

core::Error ZarnVeltConfigStore::UpsertConfiguration(const core::Context& ctx,
                                                     database::Executor& ex,
                                                     const database::ZarnVeltConfiguration& cfg) {
  // EXCLUDED.<column> is the value the rejected insert carried, so the update writes the same
  // values the insert would have.
  auto excluded = [](const char* c) { return sqlb::Raw(fmt::format("EXCLUDED.{}", c)); };
  // Writes the domain, project and policy columns only, so va_flavor_id, va_network_ids and
  // partner_group_ids keep their values. created_at is absent from the update list and keeps the
  // first insert's time.
  auto q = sqlb::Insert(kConfigTable)
               .Set("domain_id", Param::Text(cfg.domain_id))
               .Set("domain_name", Param::Text(cfg.domain_name))
               .Set("default_storage_policy_id", Param::Text(cfg.default_storage_policy_id))
               .Set("default_storage_policy_name", Param::Text(cfg.default_storage_policy_name))
               .Set("va_project_id", Param::Text(cfg.va_project_id))
               .Set("va_project_name", Param::Text(cfg.va_project_name))
               .Set("domain_admin_group_id", Param::Text(cfg.domain_admin_group_id))
               .Set("created_at", sqlb::Raw("now()"))
               .Set("updated_at", sqlb::Raw("now()"))
               .OnConflictDoUpdate(
                   kLock, {{"domain_id", excluded("domain_id")},
                           {"domain_name", excluded("domain_name")},
                           {"va_project_id", excluded("va_project_id")},
                           {"va_project_name", excluded("va_project_name")},
                           {"default_storage_policy_id", excluded("default_storage_policy_id")},
                           {"default_storage_policy_name", excluded("default_storage_policy_name")},
                           {"domain_admin_group_id", excluded("domain_admin_group_id")},
                           {"updated_at", sqlb::Raw("now()")}})
               .Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build query to update configuration",
                    "failed to execute query to update configuration"})
      .error();
}

core::Error ZarnVeltConfigStore::UpsertColumns(const core::Context& ctx, database::Executor& ex,
                                               const database::ZarnVeltConfigColumns& cols) {
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"domain_id", &cols.domain_id},
      {"domain_name", &cols.domain_name},
      {"domain_admin_group_id", &cols.domain_admin_group_id},
      {"va_project_id", &cols.va_project_id},
      {"va_project_name", &cols.va_project_name},
      {"default_storage_policy_id", &cols.default_storage_policy_id},
      {"default_storage_policy_name", &cols.default_storage_policy_name}};
  auto q = sqlb::Insert(kConfigTable);
  std::vector<std::pair<std::string, sqlb::Value>> update;
  // Only engaged optionals are written, on both the insert and the update side. Example: with just
  // va_project_id and va_project_name set, the statement inserts those two plus the timestamps and
  // on conflict updates those two and updated_at, leaving the domain and policy columns as stored.
  for (const auto& [column, value] : columns) {
    if (!value->has_value()) continue;
    q.Set(column, Param::Text(**value));
    update.emplace_back(column, sqlb::Raw(fmt::format("EXCLUDED.{}", column)));
  }
  // Nothing to write means no statement and no row. The check comes before the timestamps are
  // added, which alone would still create a row.
  if (update.empty()) return {};
  update.emplace_back("updated_at", sqlb::Raw("now()"));
  q.Set("created_at", sqlb::Raw("now()")).Set("updated_at", sqlb::Raw("now()"));
  return Exec(ctx, ex, q.OnConflictDoUpdate(kLock, std::move(update)).Build(),
              Steps{"failed to build query to update configuration columns",
                    "failed to execute query to update configuration columns"})
      .error();
}

core::Error ZarnVeltConfigStore::UpdatePartnerGroupIDs(const core::Context& ctx,
                                                       database::Executor& ex,
                                                       const database::PartnerGroupsJSON& groups) {
  // The test shows an empty map stored as the empty text rather than as a JSON object.
  auto text = groups.ToParam();
  if (!text.ok()) return core::Wrap(text.error(), "failed to marshal partner_group_ids");
  // There is no WHERE and no insert: the one row changes if it exists. On an empty table zero rows
  // match, which this Steps does not treat as an error.
  auto q = sqlb::Update(kConfigTable)
               .Set("partner_group_ids", *text)
               .Set("updated_at", sqlb::Raw("now()"))
               .Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build update partner_group_ids query",
                    "failed to update partner_group_ids"})
      .error();
}

core::Error ZarnVeltConfigStore::UpdateDomainAdminGroupID(const core::Context& ctx,
                                                          database::Executor& ex,
                                                          const std::string& domain_id,
                                                          const std::string& group_id) {
  // Never inserts. The row changes only while it holds this domain_id, and zero matched rows, from
  // an empty table or another domain, give kConfigurationNotFound.
  auto q = sqlb::Update(kConfigTable)
               .Set("domain_admin_group_id", Param::Text(group_id))
               .Set("updated_at", sqlb::Raw("now()"))
               .Where(sqlb::Eq("domain_id", Param::Text(domain_id)))
               .Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build update domain_admin_group_id query",
                    "failed to update domain_admin_group_id", database::kConfigurationNotFound})
      .error();
}

core::Error ZarnVeltConfigStore::UpsertStoragePolicyID(const core::Context& ctx,
                                                       database::Executor& ex,
                                                       const std::string& id) {
  // Touches only default_storage_policy_id and the timestamps, so default_storage_policy_name is
  // left as it was.
  auto q = sqlb::Insert(kConfigTable)
               .Set("default_storage_policy_id", Param::Text(id))
               .Set("created_at", sqlb::Raw("now()"))
               .Set("updated_at", sqlb::Raw("now()"))
               .OnConflictDoUpdate(kLock, {{"default_storage_policy_id",
                                            sqlb::Raw("EXCLUDED.default_storage_policy_id")},
                                           {"updated_at", sqlb::Raw("now()")}})
               .Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build query to update default storage policy id",
                    "failed to execute query to update default storage policy id"})
      .error();
}

core::Error ZarnVeltConfigStore::UpsertVADeploymentConfig(
    const core::Context& ctx, database::Executor& ex, const std::string& flavor_id,
    const std::optional<std::vector<std::string>>& network_ids) {
  // An empty list is stored as "[]" and an absent one as "null", unlike the columns of
  // StringsJSON, which store both as the empty text.
  std::string networks = "null";
  // The test reads net-b, net-a back in the order given, so the encoded list keeps the caller's
  // order.
  if (network_ids) {
    auto text = jsonrec::EncodeText(*network_ids);
    if (!text.ok()) return core::Wrap(text.error(), "failed to marshal VA network ids");
    networks = std::move(*text);
  }
  // The update side repeats the parameters instead of using EXCLUDED, giving the same values. An
  // empty flavor_id is written too, replacing any earlier flavor.
  auto q = sqlb::Insert(kConfigTable)
               .Set("created_at", sqlb::Raw("now()"))
               .Set("updated_at", sqlb::Raw("now()"))
               .Set("va_flavor_id", Param::Text(flavor_id))
               .Set("va_network_ids", Param::Text(networks))
               .OnConflictDoUpdate(kLock, {{"updated_at", sqlb::Raw("now()")},
                                           {"va_flavor_id", Param::Text(flavor_id)},
                                           {"va_network_ids", Param::Text(networks)}})
               .Build();
  return Exec(ctx, ex, q,
              Steps{"failed to build query to update VA deployment config",
                    "failed to execute query to update VA deployment config"})
      .error();
}

}  // namespace repository
