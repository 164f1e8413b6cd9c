/*
 * Reads and writes one reconcile_history row per reconciler name through the database handle that
 * historyRepo shares. IsApplied reads that name's incomplete flag, and MarkApplied upserts its
 * name, summary and flag. Each call runs in a transaction of its own and wraps any failure with
 * the reconciler's quoted name. NewHistoryRepo is the only way to get the class out of its
 * anonymous namespace.
 */
#include "connector/internal/reconcile/history.h"

#include <fmt/format.h>

#include <utility>

#include "connector/internal/database/errors.h"
#include "pkg/strx/strx.h"

namespace reconcile {
namespace {

constexpr char kIsAppliedSQL[] = "SELECT incomplete FROM reconcile_history WHERE name = $1";

// A new row takes applied_at from its default; a NULL summary keeps the one stored before.
constexpr char kMarkAppliedSQL[] =
    "INSERT INTO reconcile_history (name, summary, incomplete) VALUES ($1, $2, $3) "
    "ON CONFLICT (name) DO UPDATE SET applied_at = NOW(), "
    "summary = COALESCE(EXCLUDED.summary, reconcile_history.summary), "
    "incomplete = EXCLUDED.incomplete";

class historyRepo final : public HistoryRepo {
 public:
  explicit historyRepo(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  core::Result<bool> IsApplied(const core::Context& ctx, const std::string& name) override {
    bool applied = false;
    core::Error err = db_->WithTx(ctx, [&](const core::Context& tx_ctx, database::Executor& ex) {
      auto row = ex.QueryRow(tx_ctx, kIsAppliedSQL, {database::Param::Text(name)});
      if (!row.ok()) {
        // A missing row means the reconciler never ran. kNoRows therefore becomes success, with
        // applied left false.
        if (core::Is(row.error(), database::kNoRows)) return core::Error();
        return row.error();
      }
      auto incomplete = row->Value(0);
      // A NULL flag is reported as an error rather than read as either state.
      if (!incomplete) return core::New("incomplete is NULL");
      // The flag arrives as text, so only the form "f" counts as applied. Any other value, such as
      // "t", leaves applied false.
      applied = *incomplete == "f";
      return core::Error();
    });
    if (err)
      return core::Wrap(err, fmt::format("read reconcile_history for {}", strx::Quote(name)));
    return applied;
  }

  core::Error MarkApplied(const core::Context& ctx, const std::string& name,
                          const std::string& summary, bool incomplete) override {
    // An empty summary is sent as NULL, which is what lets the upsert's COALESCE keep the stored
    // summary. An empty string is therefore never stored.
    database::Params args{
        database::Param::Text(name),
        summary.empty() ? database::Param::Null() : database::Param::Text(summary),
        database::Param::Bool(incomplete)};
    core::Error err = db_->WithTx(ctx, [&](const core::Context& tx_ctx, database::Executor& ex) {
      return ex.Exec(tx_ctx, kMarkAppliedSQL, args).error();
    });
    if (err) {
      return core::Wrap(err, fmt::format("write reconcile_history for {}", strx::Quote(name)));
    }
    return {};
  }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace

std::shared_ptr<HistoryRepo> NewHistoryRepo(std::shared_ptr<database::Database> db) {
  return std::make_shared<historyRepo>(std::move(db));
}

}  // namespace reconcile
