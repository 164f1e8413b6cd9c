#include "connector/internal/database/migrations/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "connector/internal/database/migrations/builtin.h"
#include "connector/internal/database/row_reader.h"
#include "connector/internal/database/tx.h"

namespace migrations {

namespace {

using database::Param;
using MigrationPtr = std::shared_ptr<const database::Migration>;

// The number at the start of an id ("0014_add_soft_deleted_status" -> 14).
long Number(const std::string& id) {
  long n = 0;
  std::from_chars(id.data(), id.data() + id.size(), n);
  return n;
}

core::Result<std::set<std::string>> AppliedIDs(const core::Context& ctx, database::Pool& pool) {
  auto created =
      pool.Exec(ctx,
                fmt::format("CREATE TABLE IF NOT EXISTS {} (id TEXT NOT NULL PRIMARY KEY, "
                            "applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
                            kBookkeepingTable),
                {});
  if (!created.ok()) {
    return core::Wrap(created.error(), "failed to create the migration bookkeeping table");
  }
  auto rows = pool.Query(ctx, fmt::format("SELECT id FROM {}", kBookkeepingTable), {});
  if (!rows.ok()) return core::Wrap(rows.error(), "failed to read applied migrations");
  std::set<std::string> ids;
  for (int i = 0; i < rows->size(); ++i) {
    auto v = (*rows)[i].Value(0);
    if (v) ids.emplace(*v);
  }
  return ids;
}

core::Error RunOne(const core::Context& ctx, const std::shared_ptr<database::Pool>& pool,
                   const MigrationPtr& m, Direction direction) {
  std::string text = direction == Direction::kUp ? m->UpSQL() : m->DownSQL();
  std::string record = direction == Direction::kUp
                           ? fmt::format("INSERT INTO {} (id) VALUES ($1)", kBookkeepingTable)
                           : fmt::format("DELETE FROM {} WHERE id = $1", kBookkeepingTable);
  database::Params args = {Param::Text(m->ID())};
  if (direction == Direction::kUp && m->NonTransactional()) {
    if (auto r = pool->Exec(ctx, text, {}); !r.ok()) return r.error();
    return pool->Exec(ctx, record, args).error();
  }
  // The text and its bookkeeping row commit together, or neither does.
  database::TxManager tm(pool, std::nullopt);
  return tm.WithTx(ctx, [&](const core::Context& c, database::Executor& ex) -> core::Error {
    if (!text.empty()) {
      if (auto r = ex.Exec(c, text, {}); !r.ok()) return r.error();
    }
    return ex.Exec(c, record, args).error();
  });
}

core::Error Apply(const core::Context& ctx, const std::shared_ptr<database::Pool>& pool,
                  std::vector<MigrationPtr> list, Direction direction) {
  auto applied = AppliedIDs(ctx, *pool);
  if (!applied.ok()) return applied.error();
  std::set<std::string> known;
  for (const auto& m : list) known.insert(m->ID());
  for (const auto& id : *applied) {
    if (!known.contains(id)) return core::New(fmt::format("unknown migration in database: {}", id));
  }
  std::stable_sort(list.begin(), list.end(), [](const MigrationPtr& a, const MigrationPtr& b) {
    return Number(a->ID()) < Number(b->ID());
  });
  if (direction == Direction::kDown) std::reverse(list.begin(), list.end());
  for (const auto& m : list) {
    bool is_applied = applied->contains(m->ID());
    if (is_applied == (direction == Direction::kUp)) continue;
    if (core::Error err = RunOne(ctx, pool, m, direction)) {
      return core::Wrap(err, fmt::format("migration {} failed", m->ID()));
    }
  }
  return {};
}

}  // namespace

core::Error ApplyMigrationList(const core::Context& ctx,
                               const std::shared_ptr<database::Pool>& pool,
                               const std::vector<MigrationPtr>& list, Direction direction) {
  return core::Wrap(Apply(ctx, pool, list, direction), "failed to apply migrations");
}

core::Error ApplyMigrations(const core::Context& ctx, const std::shared_ptr<database::Pool>& pool,
                            Direction direction) {
  return ApplyMigrationList(ctx, pool, BuiltIn(), direction);
}

}  // namespace migrations
