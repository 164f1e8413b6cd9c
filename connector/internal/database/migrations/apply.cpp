#include "connector/internal/database/migrations/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <string>

#include "connector/internal/database/migrations/builtin.h"
#include "connector/internal/database/wait_notice.h"
#include "pkg/clocking/clock.h"
#include "pkg/ignoring/ignoring.h"

namespace migrations {

namespace {

using database::Param;
using MigrationPtr = std::shared_ptr<const database::Migration>;

// Runs one statement on the run's connection.
using RunFunc =
    std::function<core::Result<database::Rows>(std::string_view sql, const database::Params& args)>;

// Runners of processes started together against one database take turns: each holds this
// session-level advisory lock for its whole run, so the second one finds the first one's
// migrations recorded. The number is fixed ("tmmigrat" in ASCII).
constexpr int64_t kLockKey = 0x746d6d6967726174;

// The number at the start of an id ("0014_add_soft_deleted_status" -> 14).
long Number(const std::string& id) {
  long n = 0;
  std::from_chars(id.data(), id.data() + id.size(), n);
  return n;
}

core::Result<std::set<std::string>> AppliedIDs(const RunFunc& run) {
  auto created = run(fmt::format("CREATE TABLE IF NOT EXISTS {} (id TEXT NOT NULL PRIMARY KEY, "
                                 "applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
                                 kBookkeepingTable),
                     {});
  if (!created.ok()) {
    return core::Wrap(created.error(), "failed to create the migration bookkeeping table");
  }
  auto rows = run(fmt::format("SELECT id FROM {}", kBookkeepingTable), {});
  if (!rows.ok()) return core::Wrap(rows.error(), "failed to read applied migrations");
  std::set<std::string> ids;
  for (int i = 0; i < rows->size(); ++i) {
    auto v = (*rows)[i].Value(0);
    if (v) ids.emplace(*v);
  }
  return ids;
}

core::Error RunOne(const RunFunc& run, const MigrationPtr& m, Direction direction) {
  std::string text = direction == Direction::kUp ? m->UpSQL() : m->DownSQL();
  std::string record = direction == Direction::kUp
                           ? fmt::format("INSERT INTO {} (id) VALUES ($1)", kBookkeepingTable)
                           : fmt::format("DELETE FROM {} WHERE id = $1", kBookkeepingTable);
  database::Params args = {Param::Text(m->ID())};
  if (direction == Direction::kUp && m->NonTransactional()) {
    if (auto r = run(text, {}); !r.ok()) return r.error();
    return run(record, args).error();
  }
  // The text and its bookkeeping row commit together, or neither does. A failed transaction
  // is rolled back; should that fail too, the connection is not given back in it.
  if (auto r = run("BEGIN", {}); !r.ok()) return r.error();
  core::Error err;
  if (!text.empty()) err = run(text, {}).error();
  if (!err) err = run(record, args).error();
  if (!err) err = run("COMMIT", {}).error();
  if (err) ignoring::Drop(run("ROLLBACK", {}), "the step failed; that error is the one returned");
  return err;
}

core::Error ApplyLocked(const RunFunc& run, std::vector<MigrationPtr> list, Direction direction) {
  auto applied = AppliedIDs(run);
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
    if (core::Error err = RunOne(run, m, direction)) {
      return core::Wrap(err, fmt::format("migration {} failed", m->ID()));
    }
  }
  return {};
}

core::Error Apply(const core::Context& ctx, const std::shared_ptr<database::Pool>& pool,
                  std::vector<MigrationPtr> list, Direction direction) {
  // The whole run uses one connection: the one whose session holds the lock.
  // A lock held by another process is waited for (an operator may be migrating by hand), and
  // the wait is logged so that the start is not silent.
  auto locked = pool->Start(ctx, fmt::format("SELECT pg_try_advisory_lock({})", kLockKey), {});
  if (!locked.ok()) return core::Wrap(locked.error(), "failed to take the migration lock");
  database::PooledConn& conn = locked->conn;
  const RunFunc run = [&](std::string_view sql, const database::Params& args) {
    return conn->Exec(ctx, sql, args, pool->tracer());
  };
  if (locked->rows.size() != 1 || locked->rows[0].Value(0) != "t") {
    core::Error wait_err;
    {
      database::WaitNotice notice(ctx, *clocking::Real(),
                                  "waiting for the migration lock held by another process",
                                  std::chrono::seconds(0));
      auto waited = run(fmt::format("SELECT pg_advisory_lock({})", kLockKey), {});
      if (!waited.ok()) wait_err = waited.error();
    }
    if (wait_err) {
      conn.Discard();
      return core::Wrap(wait_err, "failed to take the migration lock");
    }
  }
  core::Error err = ApplyLocked(run, std::move(list), direction);
  // A session that may still hold the lock must not be lent to anyone: closing it ends the lock.
  if (!run(fmt::format("SELECT pg_advisory_unlock({})", kLockKey), {}).ok()) conn.Discard();
  return err;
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
