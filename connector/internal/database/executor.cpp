/*
 * Builds the single-row read on Query: its error passes through, no rows becomes kNoRows, rows
 * past the first are dropped.
 */
#include "connector/internal/database/executor.h"

#include "connector/internal/database/errors.h"

namespace database {

core::Result<Row> Executor::QueryRow(const core::Context& ctx, std::string_view sql,
                                     const Params& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) return kNoRows;
  return (*rows)[0];
}

}  // namespace database
