// HistoryRepo: which reconcilers the boot run has already applied. It only saves work at
// boot; it never stops a reconciler from running again by hand.
//
// One row per reconciler name in reconcile_history: applied_at (the last successful boot
// run), summary (the JSON of the last non-empty result) and incomplete (that run left work for
// later). A row counts as applied only while incomplete is false.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/database/database.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace reconcile {

class HistoryRepo {
 public:
  virtual ~HistoryRepo() = default;
  // True only when a row for `name` exists and is not incomplete. Error: "read
  // reconcile_history for "<name>": <cause>".
  virtual core::Result<bool> IsApplied(const core::Context& ctx, const std::string& name) = 0;
  // Records a successful run. An empty summary keeps the one stored before. Error: "write
  // reconcile_history for "<name>": <cause>".
  virtual core::Error MarkApplied(const core::Context& ctx, const std::string& name,
                                  const std::string& summary, bool incomplete) = 0;
};

// The history in the database's reconcile_history table; each read and write is a
// transaction of its own.
std::shared_ptr<HistoryRepo> NewHistoryRepo(std::shared_ptr<database::Database> db);

}  // namespace reconcile
